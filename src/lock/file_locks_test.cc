#include "lock/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace tamsor {
namespace {

LockFile open_scratch(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  return LockFile{fd, std::shared_ptr<const void>(nullptr, [fd](const void*) { close(fd); })};
}

class FileLocksTest : public ::testing::Test {
 protected:
  FileLocksTest() : locks_(FileLocks::create(open_scratch(dir_.file("db")))) {}

  void take(CommitId c) {
    auto readers = locks_->lock_readers();
    if (!locks_->join_reader(readers, c)) {
      ASSERT_TRUE(locks_->take_reader(readers, c, std::nullopt));
    }
  }

  testing::ScratchDir dir_;
  FileLocks::Ptr locks_;
};

TEST(LockBytes, ReaderBytesEndAtTheLargestFileOffset) {
  EXPECT_EQ(reader_byte(0x3fffffffffffffbf).value(), 0x7fffffffffffffffu);
  auto past = reader_byte(0x3fffffffffffffc0);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(past.error().text(), "a transaction id past the last one a file may use");
}

TEST_F(FileLocksTest, RangesPastTheLargestOffsetAreRefused) {
  auto probed = locks_->probe(uint64_t(1) << 63, 1);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().text(), "a lock range past the largest file offset");
  EXPECT_FALSE(locks_->probe(kReaderBytesStart, uint64_t(1) << 63));
  auto between = locks_->any_reader_between(1, 0x3fffffffffffffc0);
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error().text(), "a transaction id past the last one a file may use");
  EXPECT_EQ(locks_->any_reader_between(5, 6), false);  // nothing strictly between
  const CommitId groups[] = {0x3fffffffffffffc0};
  auto free = locks_->newest_free_group(groups);
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().kind, LockFailure::Kind::Io);
}

TEST_F(FileLocksTest, LockFailuresMapToTheirErrors) {
  struct Case {
    LockFailure failure;
    std::string_view code;
  } cases[] = {
      {LockFailure::busy(), "BUSY"},
      {LockFailure::from(IoError::from_errno(ENOLCK)), "UNSUPPORTED_FILE_SYSTEM"},
      {LockFailure::from(IoError::from_errno(ENOSYS)), "UNSUPPORTED_FILE_SYSTEM"},
      {LockFailure::from(IoError::from_errno(EOPNOTSUPP)), "UNSUPPORTED_FILE_SYSTEM"},
      {LockFailure::from(IoError::from_errno(EBADF)), "IO"},
  };
  for (const Case& c : cases) {
    Error e = lock_error_for_path("/x/db", c.failure);
    EXPECT_EQ(e.code_string(), c.code);
    EXPECT_NE(e.text().find("`/x/db`"), std::string::npos) << e.text();
  }
}

TEST_F(FileLocksTest, OwnLocksAreNeverReportedAndConvertInPlace) {
  ASSERT_EQ(locks_->try_lock(kOpenByte, true), true);
  ASSERT_EQ(locks_->try_lock(kOpenByte, false), true);  // exclusive to shared
  ASSERT_EQ(locks_->try_lock(kOpenByte, true), true);   // and back
  EXPECT_EQ(locks_->probe(kOpenByte, 64), false);
  EXPECT_TRUE(locks_->unlock(kOpenByte));
  EXPECT_TRUE(locks_->unlock(kOpenByte));  // not held: still fine
}

TEST_F(FileLocksTest, ReadersOfAHeldCommitMakeNoLockRequest) {
  take(4);
  const uint64_t before = locks_->requests_made();
  take(4);
  EXPECT_EQ(locks_->requests_made(), before);
  EXPECT_EQ(locks_->reader_entry(4)->count, 2u);
  EXPECT_FALSE(locks_->end_reader(4));
  EXPECT_TRUE(locks_->end_reader(4));
  EXPECT_TRUE(locks_->reader_entry(4)->released_at);
  EXPECT_FALSE(locks_->end_reader(4));  // already idle
  EXPECT_FALSE(locks_->end_reader(99));
  take(4);  // an idle entry is joined again without a request
  EXPECT_EQ(locks_->requests_made(), before);
  EXPECT_FALSE(locks_->reader_entry(4)->released_at);
}

TEST_F(FileLocksTest, ANewerCommitReleasesIdleOlderReaders) {
  take(3);
  take(5);
  ASSERT_TRUE(locks_->end_reader(3));
  take(8);
  EXPECT_FALSE(locks_->reader_entry(3));  // idle and older: released
  EXPECT_TRUE(locks_->reader_entry(5));   // still in use
  EXPECT_EQ(locks_->oldest_local_reader(), 5u);
}

TEST_F(FileLocksTest, SweepReleasesOnlyEntriesIdleBeforeTheCutoff) {
  ManualClock clock;
  take(1);
  take(2);
  take(3);
  ASSERT_TRUE(locks_->end_reader(1));
  clock.advance(10ms);
  const MonoTime second_idle = mono_now();
  ASSERT_TRUE(locks_->end_reader(2));
  clock.advance(15ms);
  auto next = locks_->sweep_readers(mono_now() - 20ms);
  EXPECT_FALSE(locks_->reader_entry(1));
  ASSERT_TRUE(locks_->reader_entry(2));
  EXPECT_EQ(next, second_idle);
  EXPECT_EQ(locks_->sweep_readers(std::nullopt), std::nullopt);  // every idle one
  EXPECT_FALSE(locks_->reader_entry(2));
  EXPECT_TRUE(locks_->reader_entry(3));  // in use
}

}  // namespace
}  // namespace tamsor
