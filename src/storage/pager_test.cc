/*
 * Tests the pager over an in-memory file for three cipher kinds, and over a real file with eight
 * threads. The parameterised tests write through the pager, then damage, shorten or tear the file
 * behind it or make its calls fail, and check both the result and the exact error text. Call
 * counts taken before and after show that out-of-range requests are refused without reaching the
 * file.
 */
#include "storage/pager.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "support/memory_file.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

using testing::FileCall;
using testing::MemoryFile;

constexpr uint64_t kPage = 4096;

// Each test gets a new file and pager. The pager works on a handle from mem_->open(), and mem_
// stays at hand to inspect contents, count calls and inject failures.
class PagerTest : public ::testing::TestWithParam<CipherKind> {
 protected:
  void SetUp() override {
    mem_ = MemoryFile::make();
    SecretKey key(ByteView(std::vector<uint8_t>(32, 3)));
    pager_ = std::make_unique<Pager>("/db/file", *PageSeal::make(GetParam(), key), mem_->open(), kPage);
  }

  // Byte i holds i * 13 + seed modulo 256, so byte 100 with seed 1 is 21. As 4096 * 13 is a
  // multiple of 256, all pages of one call are alike, and differing tags cannot come from their
  // content. The nonce area at the front of each page is left zero for sealing to fill.
  std::vector<uint8_t> pages(size_t n, uint8_t seed) {
    std::vector<uint8_t> buf(n * kPage, 0);
    for (size_t i = kPageNonceSize; i < buf.size(); ++i) buf[i] = uint8_t(i * 13 + seed);
    for (size_t p = 0; p < n; ++p) std::fill_n(buf.data() + p * kPage, kPageNonceSize, 0);
    return buf;
  }

  // The ASSERT leaves this helper but not the calling test, which goes on to its next line.
  void expect_corrupted(const Error& e, const std::string& detail) {
    ASSERT_TRUE(e.is<err::Corrupted>()) << e.text();
    EXPECT_EQ(e.text(), "`/db/file` is damaged: " + detail);
  }

  std::shared_ptr<MemoryFile> mem_;
  std::unique_ptr<Pager> pager_;
};

TEST_P(PagerTest, WriteRunThenReadRunAndNodePages) {
  ASSERT_TRUE(pager_->set_page_count(1));
  auto original = pages(4, 1);
  // write_run seals in place, so the plain pages are kept apart for the comparison below.
  auto buf = original;
  auto tags = pager_->write_run(1, buf);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 4u);
  // Page 0 comes from set_page_count, pages 1 to 4 from the run.
  EXPECT_EQ(*pager_->len(), 5 * kPage);

  // Each page of an encrypted run is sealed under a nonce of its own.
  if (GetParam() != CipherKind::None) {
    const auto image = mem_->contents();
    std::set<std::vector<uint8_t>> nonces;
    for (size_t p = 1; p <= 4; ++p) {
      nonces.emplace(image.begin() + ptrdiff_t(p * kPage), image.begin() + ptrdiff_t(p * kPage + kPageNonceSize));
    }
    EXPECT_EQ(nonces.size(), 4u) << "pages of one run share a nonce";
  }

  auto run = pager_->read_run(1, 4);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->tags, *tags);
  for (size_t i = 0; i < 4 * kPage; ++i) {
    // Sealing writes the nonce at the front and the tag at the end, so just the bytes between them
    // must come back unchanged.
    if (i % kPage < kPageNonceSize || i % kPage >= kPage - kPageTagSize) continue;
    ASSERT_EQ(run->pages[i], original[i]) << i;
  }
  // Page 3 is the third page of a run that began at page 1, hence tag 2 here and offset 2 * kPage
  // below.
  auto node = pager_->read_node_page(3, (*tags)[2]);
  ASSERT_TRUE(node);
  EXPECT_TRUE(std::equal(node->begin() + 24, node->end() - 16, original.begin() + 2 * kPage + 24));

  // A page that opens but is not the one the reference names.
  auto other = pager_->read_node_page(3, (*tags)[1]);
  ASSERT_FALSE(other);
  expect_corrupted(other.error(), "page 3 fails its check");
}

TEST_P(PagerTest, DamagedThirdPageOfARunIsNamed) {
  auto buf = pages(4, 2);
  ASSERT_TRUE(pager_->write_run(10, buf));
  auto image = mem_->contents();
  image[12 * kPage + 1000] ^= 0x40;
  // write_at does not seal, so the flipped bit reaches the file under the old tag. Page 12 is the
  // third page of the run from 10, and the error must name it rather than the run's first page.
  ASSERT_TRUE(pager_->write_at(ByteView(image.data() + 12 * kPage, kPage), 12 * kPage));
  auto run = pager_->read_run(10, 4);
  ASSERT_FALSE(run);
  expect_corrupted(run.error(), "page 12 fails its check");
}

TEST_P(PagerTest, ReadsPastTheEndAndPastAnyFile) {
  ASSERT_TRUE(pager_->write_run(0, *std::make_unique<std::vector<uint8_t>>(pages(1, 3))));
  ASSERT_TRUE(mem_->open()->set_len(kPage + kPage / 2));  // one and a half pages
  auto run = pager_->read_run(0, 2);
  ASSERT_FALSE(run);
  expect_corrupted(run.error(), "a read from page 0 on runs past the end of the file");

  std::vector<uint8_t> buf(kPage);
  // Page 2^50 would start at byte 2^62, exactly where the largest file ends, so not one byte fits.
  auto past = pager_->read_pages_at(PageNo(1) << 50, buf);
  ASSERT_FALSE(past);
  expect_corrupted(past.error(), "page 1125899906842624 lies past any file");
  // Offsets from 2^63 on must not reach the system as negative numbers.
  const uint64_t reads_before = mem_->calls(FileCall::Read);
  // 2^51 pages of 4096 bytes make 2^63, the first offset that would turn negative. 2^52 + 1 would
  // wrap to 4096 and quietly read page 1 if the product were taken unchecked.
  for (PageNo page : {(uint64_t(1) << 51), (uint64_t(1) << 52) + 1, UINT64_MAX / kPage, UINT64_MAX}) {
    auto r = pager_->read_pages_at(page, buf);
    ASSERT_FALSE(r);
    expect_corrupted(r.error(), std::format("page {} lies past any file", page));
    auto node = pager_->read_node_page(page, PageTag{});
    ASSERT_FALSE(node);
    expect_corrupted(node.error(), std::format("page {} lies past any file", page));
  }
  EXPECT_EQ(mem_->calls(FileCall::Read), reads_before);
  // The last page of the largest file is still a place to read from.
  auto last = pager_->read_pages_at((uint64_t(1) << 62) / kPage - 1, buf);
  ASSERT_FALSE(last);
  expect_corrupted(last.error(), "a read from page 1125899906842623 on runs past the end of the file");

  auto write = pager_->write_run(uint64_t(1) << 62, buf);
  ASSERT_FALSE(write);
  expect_corrupted(write.error(), "page 4611686018427387904 lies past any file");

  // 2^40 pages are 2^52 bytes, which is within the largest file, so it is the length check that
  // must refuse them before a buffer is taken.
  auto huge = pager_->read_run(5, uint64_t(1) << 40);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is<err::Corrupted>());
  auto long_run = pager_->read_run(0, 100000);  // checked against the length first
  ASSERT_FALSE(long_run);
  expect_corrupted(long_run.error(), "a read from page 0 on runs past the end of the file");
}

TEST_P(PagerTest, SetPageCountBounds) {
  const uint64_t truncates_before = mem_->calls(FileCall::Truncate);
  // UINT64_MAX / kPage + 1 is 2^52, whose byte count wraps to 0: unchecked, it would empty the
  // file.
  for (uint64_t n : {UINT64_MAX, (uint64_t(1) << 52) + 1, UINT64_MAX / kPage + 1}) {
    auto r = pager_->set_page_count(n);
    ASSERT_FALSE(r);
    expect_corrupted(r.error(), std::format("{} pages exceed any file", n));
  }
  EXPECT_EQ(mem_->calls(FileCall::Truncate), truncates_before);
  ASSERT_TRUE(pager_->set_page_count(3));
  EXPECT_EQ(*pager_->len(), 3 * kPage);
}

TEST_P(PagerTest, ReadHead) {
  ASSERT_TRUE(pager_->write_at(std::vector<uint8_t>(100, 7), 0));
  auto head = pager_->read_head(64);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::vector<uint8_t>(64, 7));
  // The file holds 100 bytes. Unlike a page read, read_head reports a short file as an I/O error
  // and not as damage.
  auto too_long = pager_->read_head(2048);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "I/O error on `/db/file`: failed to fill whole buffer");
}

TEST_P(PagerTest, IoErrorsNameThePath) {
  auto buf = pages(2, 4);
  mem_->fail_call(FileCall::Write, 1, ENOSPC);
  auto w = pager_->write_run(1, buf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "I/O error on `/db/file`: " + IoError::from_errno(ENOSPC).text());

  // The failed run had already sealed buf, so plain pages are built anew.
  buf = pages(2, 4);
  ASSERT_TRUE(pager_->write_run(1, buf));
  mem_->fail_call(FileCall::Read, 1, EIO);
  auto r = pager_->read_run(1, 2);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<err::Io>());
  EXPECT_EQ(r.error().as<err::Io>()->io.os_errno(), EIO);
  EXPECT_EQ(r.error().as<err::Io>()->path, "/db/file");

  mem_->fail_call(FileCall::Truncate, 1, EFBIG);
  EXPECT_TRUE(pager_->set_page_count(9).error().is<err::Io>());
  mem_->fail_call(FileCall::Size, 1, EIO);
  EXPECT_TRUE(pager_->len().error().is<err::Io>());
}

TEST_P(PagerTest, InterruptedAndShortTransfersAreInvisible) {
  mem_->interrupt_every_call(true);
  mem_->limit_transfers(1000);
  auto original = pages(3, 5);
  auto buf = original;
  auto tags = pager_->write_run(2, buf);
  ASSERT_TRUE(tags);
  auto run = pager_->read_run(2, 3);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->tags, *tags);
  EXPECT_TRUE(std::equal(run->pages.begin() + 24, run->pages.begin() + 4000, original.begin() + 24));
  ASSERT_TRUE(pager_->set_page_count(2));
  EXPECT_EQ(*pager_->len(), 2 * kPage);
}

TEST_P(PagerTest, SealPageDoesNoIo) {
  auto buf = pages(1, 6);
  auto tag = pager_->seal_page(8, buf);
  ASSERT_TRUE(tag);
  EXPECT_EQ(mem_->calls(FileCall::Write), 0u);
  EXPECT_EQ(page_tag(buf), *tag);
  EXPECT_TRUE(pager_->seal().open(8, buf).opened);
  EXPECT_EQ(pager_->page_error(8, "the entry count is wrong").text(),
            "`/db/file` is damaged: page 8: the entry count is wrong");
}

// GoogleTest expands the suite at start-up, so the TEST_P cases defined further down run under
// these ciphers too.
INSTANTIATE_TEST_SUITE_P(Ciphers, PagerTest,
                         ::testing::Values(CipherKind::None, CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm));

// A page torn by a crash (some of its 512-byte sectors new, some old) never
// opens: the torn state is caught by the check, whichever sectors made it.
TEST_P(PagerTest, TornPagesFailTheirCheck) {
  auto first = pages(1, 1);
  auto first_tags = pager_->write_run(3, first);
  ASSERT_TRUE(first_tags);
  // Makes the first version durable, so that the pending pieces counted below belong to the second
  // write alone.
  ASSERT_TRUE(mem_->open()->sync());
  auto second = pages(1, 2);
  auto second_tags = pager_->write_run(3, second);
  ASSERT_TRUE(second_tags);
  const size_t pieces = mem_->pending_pieces();
  ASSERT_EQ(pieces, kPage / MemoryFile::kSectorSize);
  // Bit i of keep says whether sector i of the second write survives. 3 keeps sectors 0 and 1 new
  // and the other six old; 0x7f loses just the last sector, 0xfe just the first.
  for (size_t keep : {size_t(1), size_t(3), size_t(0x7f), size_t(0xfe)}) {
    auto image = mem_->crash_image([&](size_t i) { return ((keep >> i) & 1) != 0; });
    Pager torn("/db/file", *PageSeal::make(GetParam(), SecretKey(ByteView(std::vector<uint8_t>(32, 3)))),
               MemoryFile::make(image)->open(), kPage);
    // The mixture must match neither version, so it is read under both tags.
    for (const auto* tags : {&*first_tags, &*second_tags}) {
      auto r = torn.read_node_page(3, (*tags)[0]);
      ASSERT_FALSE(r) << keep;
      expect_corrupted(r.error(), "page 3 fails its check");
    }
  }
  // All sectors or none: one of the two versions, whole.
  auto none = mem_->crash_image([](size_t) { return false; });
  Pager old_pager("/db/file", *PageSeal::make(GetParam(), SecretKey(ByteView(std::vector<uint8_t>(32, 3)))),
                  MemoryFile::make(none)->open(), kPage);
  EXPECT_TRUE(old_pager.read_node_page(3, (*first_tags)[0]));
}

TEST_P(PagerTest, BuffersThatAreNotWholePagesAreRefused) {
  std::vector<uint8_t> half(kPage / 2);
  EXPECT_TRUE(pager_->seal_page(1, half).error().is<err::Internal>());
  std::vector<uint8_t> odd(kPage + 1);
  // write_run has no length test of its own; this refusal comes from the seal it calls.
  EXPECT_TRUE(pager_->write_run(1, odd).error().is<err::Internal>());
  EXPECT_FALSE(pager_->seal().open(1, MutableByteView(odd.data(), 20)).opened);
}

// One pager over a real file serves many threads at once: every read and
// write names its offset, so nothing is shared but the descriptor.
TEST(PagerThreads, ConcurrentRunsOnARealFile) {
  testing::ScratchDir dir;
  int fd = ::open(dir.file("db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SecretKey key(ByteView(std::vector<uint8_t>(32, 9)));
  Pager pager(dir.file("db"), *PageSeal::make(CipherKind::XChaCha20Poly1305, key), DbFile::from_fd(fd), kPage);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread and round has three pages to itself: thread 0 ends with pages 58 to 60 and
        // thread 1 starts at 61. With overlapping runs, a thread could read back another's pages
        // and count a false failure.
        PageNo first = PageNo(1 + (t * 20 + round) * 3);
        std::vector<uint8_t> run(3 * kPage, uint8_t(t * 31 + round));
        auto tags = pager.write_run(first, run);
        if (!tags) {
          ++failures;
          continue;
        }
        auto back = pager.read_run(first, 3);
        if (!back || back->tags != *tags || back->pages[100] != uint8_t(t * 31 + round)) ++failures;
        if (!pager.read_node_page(first + 1, (*tags)[1])) ++failures;
      }
    });
  }
  // The threads use pager and failures by reference, so they must end before those locals go away
  // and before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tamsor
