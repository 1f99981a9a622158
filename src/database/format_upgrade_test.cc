/*
 * Runs the in-place upgrade and the checksum repair on an in-memory file that keeps written bytes
 * apart from synced ones. The first test decodes what a crash could leave just before each sync,
 * the second carries a half-finished upgrade through a restart into the repair, and the third
 * makes a write fail. They start from the same format-5 page and judge the outcome by decoding the
 * header again.
 */
#include "database/format_upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/memory_file.h"

namespace tamsor {
namespace {

Header format5_header() {
  Header h;
  h.format_version = 5;
  h.page_size = 4096;
  // The bytes run 1, 8, 15 and so on up to 106, distinct and none zero, so a shifted or cleared
  // identifier cannot compare equal.
  for (size_t i = 0; i < 16; ++i) h.file_id[i] = static_cast<uint8_t>(i * 7 + 1);
  h.cipher = CipherKind::XChaCha20Poly1305;
  return h;
}

std::vector<uint8_t> format5_page() {
  std::vector<uint8_t> page(4096, 0);
  auto block = format5_header().encode();
  std::copy(block.begin(), block.end(), page.begin());
  page[64] = 0;  // a selector, to show that nothing past the header moves
  // A marker outside both header places, 0 to 63 and 128 to 191, so a write that strays onto it
  // shows.
  page[600] = 0x5A;
  return page;
}

Pager pager_of(const std::shared_ptr<StorageFile>& file, std::string path = "db") {
  return Pager(std::move(path), PageSeal::checksum(), file, 4096);
}

// The decoded header of an image, which must be the file's own at 5 or 6.
void expect_opens_as_five_or_six(const std::vector<uint8_t>& image) {
  auto h = Header::decode(image);
  ASSERT_TRUE(h) << "the image does not decode";
  EXPECT_TRUE(h->format_version == 5 || h->format_version == 6);
  EXPECT_EQ(h->page_size, 4096u);
  EXPECT_EQ(h->file_id, format5_header().file_id);
  EXPECT_EQ(h->cipher, CipherKind::XChaCha20Poly1305);
  EXPECT_EQ(image[600], 0x5A);
}

TEST(FormatUpgrade, OpensAsFiveOrSixAtEveryCrashPoint) {
  auto memory = testing::MemoryFile::make(format5_page());
  const Pager pager = pager_of(memory->open());
  int syncs = 0;
  // Checks first and syncs last: the writes must still be pending when the crash images are drawn,
  // and durable before the upgrade takes its next step.
  auto sync = [&]() -> Status {
    // Every subset of the writes since the last sync may be what a crash
    // leaves, each write torn at sector boundaries.
    size_t pieces = memory->pending_pieces();
    // Bit i keeps piece i, so two pieces give masks 0 to 3: neither, the first, the second, both.
    for (uint64_t mask = 0; mask < (uint64_t{1} << pieces); ++mask) {
      expect_opens_as_five_or_six(memory->crash_image([&](size_t i) { return (mask >> i) & 1; }));
    }
    ++syncs;
    return pager.sync();
  };
  ASSERT_TRUE(upgrade_header_in_place(pager, format5_header(), sync));
  // One sync each for the copy, the version byte and the checksum; a missing one would leave two
  // steps free to reach the disk in either order.
  EXPECT_EQ(syncs, 3);

  auto image = memory->contents();
  auto h = Header::decode(image);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format_version, 6u);
  EXPECT_FALSE(h->from_copy);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 64, image.begin() + 128));
  EXPECT_EQ(load_u32_le(image.data() + 8), 6u);
  EXPECT_EQ(image.size(), 4096u);
}

TEST(FormatUpgrade, AnUpgradeCutAfterTheVersionOpensThroughTheCopyAndIsRepaired) {
  auto memory = testing::MemoryFile::make(format5_page());
  const Pager pager = pager_of(memory->open());
  int syncs = 0;
  // Fail the third sync: the version byte is durable, the checksum is not.
  auto sync = [&]() -> Status {
    // Returns before pager.sync() is reached, so the checksum is written but stays pending, and
    // durable_image() below lacks it.
    if (++syncs == 3) return fail(Error::sync_failed("db"));
    return pager.sync();
  };
  auto r = upgrade_header_in_place(pager, format5_header(), sync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::SyncFailed);

  auto crashed = memory->durable_image();
  auto h = Header::decode(crashed);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format_version, 6u);
  EXPECT_TRUE(h->from_copy);

  auto restarted = testing::MemoryFile::make(crashed);
  const Pager again = pager_of(restarted->open());
  int repair_syncs = 0;
  // The first 48 bytes already match the rebuilt block and only the checksum differs, so the
  // repair writes 16 bytes and syncs once.
  ASSERT_TRUE(repair_header_checksum(again, crashed, *h, [&]() -> Status {
    ++repair_syncs;
    return again.sync();
  }));
  EXPECT_EQ(repair_syncs, 1);
  auto repaired = Header::decode(restarted->contents());
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(repaired->from_copy);
  EXPECT_EQ(repaired->format_version, 6u);

  // A sound header is left alone: no write, no sync.
  uint64_t writes = restarted->calls(testing::FileCall::Write);
  ASSERT_TRUE(repair_header_checksum(again, restarted->contents(), *repaired, [&]() -> Status {
    ADD_FAILURE() << "a sound header was synced";
    return {};
  }));
  EXPECT_EQ(restarted->calls(testing::FileCall::Write), writes);
}

TEST(FormatUpgrade, AFailedWriteStopsTheUpgradeWithAnIoError) {
  auto memory = testing::MemoryFile::make(format5_page());
  const Pager pager = pager_of(memory->open(), "/x/db");
  memory->fail_call(testing::FileCall::Write, 1, EIO);
  auto r = upgrade_header_in_place(pager, format5_header(), [&] { return pager.sync(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_NE(r.error().text().find("`/x/db`"), std::string::npos);
  auto h = Header::decode(memory->contents());
  ASSERT_TRUE(h);
  // The upgrade returned at the failed write, so the version byte still holds its old value.
  EXPECT_EQ(h->format_version, 5u);
}

}  // namespace
}  // namespace tamsor
