#include "storage/db_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "support/memory_file.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

using testing::FileCall;
using testing::MemoryFile;

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
  return v;
}

TEST(DbFilePosix, RoundTripLengthAndEndOfFile) {
  testing::ScratchDir dir;
  int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto file = DbFile::from_fd(fd);
  EXPECT_NE(file->describe().find("DbFile"), std::string::npos);
  auto data = pattern(10000);
  ASSERT_TRUE(file->write_all_at(data, 100));
  ASSERT_TRUE(file->sync());
  EXPECT_EQ(*file->len(), 10100u);
  std::vector<uint8_t> back(10000);
  ASSERT_TRUE(file->read_exact_at(back, 100));
  EXPECT_EQ(back, data);

  std::vector<uint8_t> too_far(200);
  auto r = file->read_exact_at(too_far, 10000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().text(), "failed to fill whole buffer");

  ASSERT_TRUE(file->set_len(50));
  EXPECT_EQ(*file->len(), 50u);
  auto big = file->set_len(uint64_t(INT64_MAX) + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), IoKind::InvalidInput);

  std::vector<ByteView> slices;
  std::vector<std::vector<uint8_t>> parts;
  for (int i = 0; i < 2500; ++i) parts.push_back(pattern(size_t(i % 7 + 1), uint8_t(i)));
  for (auto& p : parts) slices.emplace_back(p);
  ASSERT_TRUE(file->write_all_vectored_at(slices, 3));
  std::vector<uint8_t> joined;
  for (auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  std::vector<uint8_t> got(joined.size());
  ASSERT_TRUE(file->read_exact_at(got, 3));
  EXPECT_EQ(got, joined);
}

struct VectoredCase {
  const char* name;
  bool interrupt;
  size_t max_transfer;
  bool no_pwritev;
};

class DbFileFaults : public ::testing::TestWithParam<VectoredCase> {};

TEST_P(DbFileFaults, VectoredWriteOf3000BuffersLandsInOrder) {
  const VectoredCase& c = GetParam();
  auto mem = MemoryFile::make();
  auto file = mem->open();
  mem->interrupt_every_call(c.interrupt);
  mem->limit_transfers(c.max_transfer);
  mem->remove_vectored_write(c.no_pwritev);

  std::vector<std::vector<uint8_t>> parts;
  std::vector<ByteView> slices;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 3000; ++i) parts.push_back(pattern(size_t(i % 5 + 1), uint8_t(i)));
  for (auto& p : parts) {
    slices.emplace_back(p);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  auto slices_before = slices;
  ASSERT_TRUE(file->write_all_vectored_at(slices, 64));
  // The caller's list is untouched.
  for (size_t i = 0; i < slices.size(); ++i) {
    ASSERT_EQ(slices[i].data(), slices_before[i].data());
    ASSERT_EQ(slices[i].size(), slices_before[i].size());
  }

  auto contents = mem->contents();
  ASSERT_EQ(contents.size(), 64 + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), contents.begin() + 64));
  if (c.no_pwritev) {
    EXPECT_EQ(mem->calls(FileCall::WriteVectored), 1u);
    EXPECT_GE(mem->calls(FileCall::Write), 1u);
  } else {
    EXPECT_GE(mem->calls(FileCall::WriteVectored), 3u);
    EXPECT_EQ(mem->calls(FileCall::Write), 0u);
  }

  // Reads see the same bytes through the same faults.
  std::vector<uint8_t> back(expected.size());
  ASSERT_TRUE(file->read_exact_at(back, 64));
  EXPECT_EQ(back, expected);
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->set_len(10));
  EXPECT_EQ(*file->len(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Faults, DbFileFaults,
                         ::testing::Values(VectoredCase{"clean", false, 0, false},
                                           VectoredCase{"interrupted", true, 0, false},
                                           VectoredCase{"short", false, 333, false},
                                           VectoredCase{"short_interrupted", true, 7, false},
                                           VectoredCase{"no_pwritev", false, 0, true},
                                           VectoredCase{"no_pwritev_short_interrupted", true, 100, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DbFileFaultsTest, ErrorsPassThroughWithTheirNumbers) {
  auto mem = MemoryFile::make(pattern(4096));
  auto file = mem->open();
  std::vector<uint8_t> buf(100);

  mem->fail_call(FileCall::Read, 1, EIO);
  auto r = file->read_exact_at(buf, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno(), EIO);
  EXPECT_TRUE(file->read_exact_at(buf, 0));

  mem->fail_call(FileCall::Write, 1, ENOSPC);
  auto w = file->write_all_at(buf, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_errno(), ENOSPC);

  mem->fail_call(FileCall::Sync, 1, EIO);
  EXPECT_EQ(file->sync().error().os_errno(), EIO);

  mem->fail_call(FileCall::Truncate, 1, EFBIG);
  EXPECT_EQ(file->set_len(1).error().os_errno(), EFBIG);

  mem->fail_call(FileCall::Size, 1, EBADF);
  EXPECT_EQ(file->len().error().os_errno(), EBADF);
}

TEST(DbFileFaultsTest, WritesThatAcceptNothingFail) {
  auto mem = MemoryFile::make();
  auto file = mem->open();
  std::vector<uint8_t> buf(10, 1);
  mem->accept_nothing_on_write(1);
  auto w = file->write_all_at(buf, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoKind::WriteZero);
  EXPECT_EQ(w.error().text(), "failed to write whole buffer");

  mem->clear_faults();
  mem->accept_nothing_on_write(1);
  ByteView one(buf);
  auto v = file->write_all_vectored_at(std::span<const ByteView>(&one, 1), 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), IoKind::WriteZero);
  EXPECT_EQ(v.error().text(), "the file accepted no more bytes");
}

TEST(DbFileFaultsTest, ChosenCallsComeBackShortOrInterrupted) {
  auto mem = MemoryFile::make();
  auto file = mem->open();
  auto data = pattern(5000);
  mem->short_call(FileCall::Write, 1, 10);
  mem->short_call(FileCall::Write, 2, 1);
  mem->fail_call(FileCall::Write, 3, EINTR);
  ASSERT_TRUE(file->write_all_at(data, 7));
  EXPECT_EQ(mem->calls(FileCall::Write), 4u);
  mem->short_call(FileCall::Read, 1, 4999);
  mem->fail_call(FileCall::Read, 2, EINTR, 3);
  std::vector<uint8_t> back(5000);
  ASSERT_TRUE(file->read_exact_at(back, 7));
  EXPECT_EQ(back, data);
  EXPECT_EQ(mem->calls(FileCall::Read), 5u);
}

TEST(DbFileFaultsTest, EmptyVectoredWriteMakesNoCall) {
  auto mem = MemoryFile::make();
  auto file = mem->open();
  ASSERT_TRUE(file->write_all_vectored_at({}, 0));
  EXPECT_EQ(mem->calls(FileCall::WriteVectored), 0u);
  // Only empty slices: nothing to write is not a file that refuses bytes.
  const std::vector<ByteView> empties(5);
  ASSERT_TRUE(file->write_all_vectored_at(empties, 0));
  EXPECT_EQ(mem->calls(FileCall::WriteVectored), 0u);
  // Empty slices between others take no room.
  const auto a = pattern(3, 1), b = pattern(2, 9);
  const std::vector<ByteView> mixed = {ByteView(), ByteView(a), ByteView(), ByteView(b), ByteView()};
  ASSERT_TRUE(file->write_all_vectored_at(mixed, 4));
  std::vector<uint8_t> expected(4, 0);
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(mem->contents(), expected);
}

TEST(MemoryFileCrash, ImagesKeepTheDurableStateAndAnySubsetOfLaterSectors) {
  auto mem = MemoryFile::make();
  auto file = mem->open();
  ASSERT_TRUE(file->write_all_at(std::vector<uint8_t>(1024, 1), 0));
  ASSERT_TRUE(file->sync());
  // 1000 bytes from offset 300: sectors [300,512) [512,1024) [1024,1300).
  ASSERT_TRUE(file->write_all_at(std::vector<uint8_t>(1000, 2), 300));
  EXPECT_EQ(mem->pending_pieces(), 3u);

  EXPECT_EQ(mem->crash_image([](size_t) { return false; }), mem->durable_image());
  EXPECT_EQ(mem->crash_image([](size_t) { return true; }), mem->contents());

  auto middle_only = mem->crash_image([](size_t i) { return i == 1; });
  ASSERT_EQ(middle_only.size(), 1024u);
  EXPECT_EQ(middle_only[299], 1);
  EXPECT_EQ(middle_only[300], 1);  // first piece lost
  EXPECT_EQ(middle_only[512], 2);
  EXPECT_EQ(middle_only[1023], 2);

  auto last_only = mem->crash_image([](size_t i) { return i == 2; });
  ASSERT_EQ(last_only.size(), 1300u);
  EXPECT_EQ(last_only[600], 1);
  EXPECT_EQ(last_only[1100], 2);

  ASSERT_TRUE(file->sync());
  EXPECT_EQ(mem->pending_pieces(), 0u);
  EXPECT_EQ(mem->random_crash_image(3), mem->contents());
}

TEST(MemoryFileCrash, FailedSyncKeepsChangesPending) {
  auto mem = MemoryFile::make();
  auto file = mem->open();
  ASSERT_TRUE(file->write_all_at(std::vector<uint8_t>(512, 9), 0));
  mem->fail_call(FileCall::Sync, 1, EIO);
  ASSERT_FALSE(file->sync());
  EXPECT_EQ(mem->pending_pieces(), 1u);
  EXPECT_TRUE(mem->durable_image().empty());
  ASSERT_TRUE(file->set_len(100));
  EXPECT_EQ(mem->pending_pieces(), 2u);
  EXPECT_EQ(mem->crash_image([](size_t i) { return i == 1; }), std::vector<uint8_t>(100, 0));
}

}  // namespace
}  // namespace tamsor
