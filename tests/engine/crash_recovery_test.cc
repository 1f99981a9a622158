// Recovery on hand-made crash states: which record it takes, what it
// rewrites, and what it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>

#include "database/new_database.h"
#include "database/open_file.h"
#include "support/memory_file.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/recovery.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

// Builds in-memory database files in the state a crash could leave and checks which commit an open
// recovers. The fixture writes commits 2 and 3 through a real instance and hands back a copy of
// the bytes, which each test then opens as is or edits first. The tests rely on the header layout:
// the selector byte at offset 64 and three 512-byte record slots from offset 512. The recovered
// commit shows in the value read back, the selector and the slots.
ByteView B(std::string_view s) { return as_bytes(s); }

class RecoveryTest : public ::testing::Test {
 protected:
  OpenOptions options() {
    OpenOptions o;
    // A day outlasts the test, so the delay cannot run out and make a deferred commit durable
    // behind its back.
    o.deferred_delay = std::chrono::hours(24);
    return o;
  }
  FileLocks::Ptr locks() {
    int fd = ::open(dir_.file("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // The shared pointer holds null but still runs its deleter, so the descriptor closes when the
    // last copy goes.
    FileLocks::Ptr l = FileLocks::create(LockFile{fd, std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); })});
    EXPECT_TRUE(l->lock_on_open(std::chrono::seconds(1)));
    return l;
  }
  Result<std::shared_ptr<Instance>> open(const std::shared_ptr<testing::MemoryFile>& memory) {
    return open_instance(locks(), memory->open(), false, "mem", options(), nullptr);
  }
  // A file whose commit 2 is immediate and commit 3 deferred (or immediate).
  std::shared_ptr<testing::MemoryFile> two_commits(bool second_deferred) {
    auto image = make_new_file_image("mem", options());
    auto memory = testing::MemoryFile::make(image->page);
    auto instance = open(memory);
    EXPECT_TRUE(instance);
    for (int round = 0; round < 2; ++round) {
      auto txn = WriteTxn::begin(*instance);
      // Both rounds write the same keys, so a value tells which commit was recovered.
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE((*txn)->put(B("t"), B(std::format("k{:03}", i)), B(std::format("round {}", round))));
      }
      EXPECT_TRUE(round == 1 && second_deferred ? WriteTxn::commit_deferred(std::move(*txn))
                                                : WriteTxn::commit(std::move(*txn)));
    }
    // Forget the deferred commit without making it durable, as a crash would.
    instance->get()->clear_deferred();
    // The contents are taken while the instance is still alive, so nothing its teardown writes to
    // the old file reaches the returned one.
    return testing::MemoryFile::make(memory->contents());
  }
  static PublishedState slots_of(const std::vector<uint8_t>& image) {
    return PublishedState::decode_slots(image, nullptr);
  }
  // The slot holding the record of `commit`, or nullopt if no decoded slot has it.
  static std::optional<size_t> slot_of(const std::vector<uint8_t>& image, CommitId commit) {
    auto s = slots_of(image);
    for (size_t i = 0; i < 3; ++i) {
      if (s.slots[i] && s.slots[i]->commit_id == commit) return i;
    }
    return std::nullopt;
  }
  // Gives "round 0" when commit 2 was recovered and "round 1" for commit 3.
  std::string read_value(const std::shared_ptr<Instance>& instance) {
    auto read = ReadTxn::begin(instance);
    auto v = (*read)->get(B("t"), B("k050"));
    return std::string((*v)->begin(), (*v)->end());
  }

  testing::ScratchDir dir_;
};

TEST_F(RecoveryTest, ACleanFileIsTrustedWithoutAWriteOrASync) {
  auto memory = two_commits(false);
  auto writes = memory->calls(testing::FileCall::Write), syncs = memory->calls(testing::FileCall::Sync);
  auto instance = open(memory);
  ASSERT_TRUE(instance) << instance.error().text();
  EXPECT_EQ(memory->calls(testing::FileCall::Write), writes);
  EXPECT_EQ(memory->calls(testing::FileCall::Sync), syncs);
  EXPECT_EQ((*instance)->synced.copy(), (SyncedSelector{(*instance)->published.copy().published_slot, 2}));
  EXPECT_EQ(read_value(*instance), "round 1");
}

TEST_F(RecoveryTest, ADeferredCommitWhosePagesArrivedIsVerifiedAndMadeDurable) {
  auto memory = two_commits(true);
  auto image = memory->contents();
  // Slot numbers end at 2, so a value above 3 has a bit set beyond the slot number.
  ASSERT_GT(image[64], 3) << "the commit should be deferred";
  auto syncs = memory->calls(testing::FileCall::Sync);
  auto instance = open(memory);
  ASSERT_TRUE(instance) << instance.error().text();
  // The selector is now the bare slot number, with the deferred mark gone.
  EXPECT_EQ(memory->contents()[64], slot_of(image, 3));
  EXPECT_EQ(memory->calls(testing::FileCall::Sync), syncs + 2);
  EXPECT_EQ(read_value(*instance), "round 1");
}

TEST_F(RecoveryTest, ATornDeferredCommitFallsBackToTheDurableOne) {
  auto memory = two_commits(true);
  auto image = memory->contents();
  const auto newer = slot_of(image, 3), older = slot_of(image, 2);
  ASSERT_TRUE(newer);
  ASSERT_TRUE(older);
  // Only the newer commit's catalog root is damaged; its header record stays intact, so the tear
  // shows only when the page itself is checked. For page 7 the bytes overwritten are 28772 to
  // 28871.
  const PageNo torn = slots_of(image).slots[*newer]->catalog_root.page;
  std::fill(image.data() + torn * 4096 + 100, image.data() + torn * 4096 + 200, 0xEE);
  auto crashed = testing::MemoryFile::make(image);
  auto instance = open(crashed);
  ASSERT_TRUE(instance) << instance.error().text();
  auto after = crashed->contents();
  EXPECT_EQ(after[64], *older);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(after[512 + 512 * *newer + i], 0) << "the torn record's slot is cleared";
  EXPECT_EQ(read_value(*instance), "round 0");
}

TEST_F(RecoveryTest, ALostSelectorWriteIsMadeGoodByVerifyingTheNewerRecord) {
  auto memory = two_commits(false);
  auto image = memory->contents();
  const auto older = slot_of(image, 2);
  ASSERT_TRUE(older);
  // Commit 3's record and pages are all present, but the selector still names commit 2, as if its
  // last write never arrived.
  image[64] = uint8_t(*older);
  auto crashed = testing::MemoryFile::make(image);
  auto instance = open(crashed);
  ASSERT_TRUE(instance) << instance.error().text();
  EXPECT_EQ(crashed->contents()[64], slot_of(image, 3));
  EXPECT_EQ(read_value(*instance), "round 1");
}

TEST_F(RecoveryTest, ARecordPastTheEndOfTheFileIsNoCandidate) {
  auto memory = two_commits(false);
  auto image = memory->contents();
  const auto newer = slot_of(image, 3);
  ASSERT_TRUE(newer);
  const uint64_t pages = slots_of(image).slots[*newer]->page_count;
  // Cuts off the last page the newer record counts: with a page count of 10, the file keeps 9
  // pages, or 36864 bytes.
  image.resize((pages - 1) * 4096);
  auto crashed = testing::MemoryFile::make(image);
  auto instance = open(crashed);
  ASSERT_TRUE(instance) << instance.error().text();
  EXPECT_EQ(read_value(*instance), "round 0");
  auto after = crashed->contents();
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(after[512 + 512 * *newer + i], 0);
}

TEST_F(RecoveryTest, RefusesHeadersNoCommitCanBeTakenFrom) {
  auto memory = two_commits(false);
  auto image = memory->contents();
  auto bad_selector = image;
  // 3 fits in the slot number's bits, but the slots are only 0 to 2.
  bad_selector[64] = 3;
  auto r = open(testing::MemoryFile::make(bad_selector));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "`mem` is damaged: the selector names a slot that does not exist");
  auto reserved = image;
  reserved[64] = 8;
  r = open(testing::MemoryFile::make(reserved));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "`mem` is damaged: the selector has a reserved bit set");
  auto no_records = image;
  // The loop below flips one bit in each record, at offsets 1008, 1520 and 2032, and leaves the
  // selector valid, so the refusal comes from the records alone.
  ASSERT_GE(no_records.size(), 4096u);
  // Bounds-checked: the optimiser cannot see the image's size here.
  for (size_t s = 0; s < 3; ++s) no_records.at(512 + 512 * s + 496) ^= 1;
  r = open(testing::MemoryFile::make(no_records));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "`mem` is damaged: no commit record in the header can be used");
}

}  // namespace
}  // namespace tamsor
