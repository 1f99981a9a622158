#include "lock/file_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "lock/lock_descriptors.h"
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

TEST_F(FileLocksTest, TheLockOwnerIsWhatTheKernelOffers) {
  const char* refused = std::getenv("TAMSOR_TEST_REFUSE_OFD_LOCKS");
  const bool process = refused != nullptr && refused[0] == '1';
  EXPECT_EQ(locks_->lock_owner(), process ? LockOwner::Process : LockOwner::OpenFile);
  EXPECT_EQ(lock_descriptor_listed(locks_->lock_fd()), !process);
}

// Whether another process finds a lock on the byte: a child that tries a
// classic record lock on it, which conflicts with either kind of lock.
bool held_elsewhere(const std::string& path, uint64_t offset) {
  const pid_t checker = ::fork();
  if (checker == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = 1;
    if (fd < 0) ::_exit(2);
    if (::fcntl(fd, F_SETLK, &fl) == 0) ::_exit(0);
    ::_exit(errno == EAGAIN || errno == EACCES ? 1 : 2);
  }
  int status = 0;
  ::waitpid(checker, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A holder of the writer byte forks a child that lives on, and is killed: the
// child holds no copy of the locks' descriptor (/dev/null, close-on-exec,
// stands in its place), so the writer byte is free once the holder is gone.
TEST(LockDescriptorsTest, AForkedChildHoldsNoCopyOfALockDescriptor) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto locks = FileLocks::create(open_scratch(path));
    if (locks->try_lock(kWriterByte, true) != true) ::_exit(3);
    const int fd = locks->lock_fd();
    if (::fork() == 0) {
      ::close(release[1]);
      struct stat seen{}, null{};
      const bool replaced = ::fstat(fd, &seen) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(seen.st_mode) &&
                            seen.st_rdev == null.st_rdev && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      const bool ok = locks->lock_owner() == LockOwner::Process || (replaced && !lock_descriptor_listed(fd));
      (void)!::write(report[1], ok ? "y" : "n", 1);
      char c;
      (void)!::read(release[0], &c, 1);  // lives on until the test ends
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  char seen = 0;
  ASSERT_EQ(::read(report[0], &seen, 1), 1);
  ::close(report[0]);
  EXPECT_EQ(seen, 'y') << "the child's copy of the locks' descriptor is still the file";
  ASSERT_TRUE(held_elsewhere(path, kWriterByte));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(held_elsewhere(path, kWriterByte)) << "the child kept the killed holder's lock";
  ::close(release[1]);  // the child ends
}

// A child made without the fork handlers keeps copies of every descriptor;
// the owner lets every byte go before it closes, so the child keeps none.
TEST(LockDescriptorsTest, EveryByteIsUnlockedBeforeTheDescriptorsClose) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto locks = FileLocks::create(open_scratch(path));
  ASSERT_EQ(locks->try_lock(kWriterByte, true), true);
  ASSERT_EQ(locks->try_lock(kOpenByte, false), true);
  {
    auto readers = locks->lock_readers();
    ASSERT_TRUE(locks->take_reader(readers, 4, std::nullopt));
  }
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t bare = pid_t(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (bare == 0) {
    ::close(release[1]);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  locks.reset();
  for (uint64_t offset : {kWriterByte, kOpenByte, kReaderBytesStart + 4}) {
    EXPECT_FALSE(held_elsewhere(path, offset)) << "byte " << offset << " outlived its owner in the bare child";
  }
  ::close(release[1]);
  ::waitpid(bare, nullptr, 0);
}

// Where every slot of the list is taken, a lock descriptor is used unlisted
// and a forked child keeps its copy of it, out of the child handler's reach:
// the owner's close still leaves every byte free for another process at once.
TEST(LockDescriptorsTest, AnUnlistedDescriptorKeptByAForkedChildHoldsNoByteAfterTheClose) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  // Every free slot taken by one stand-in, given back when the test ends.
  struct ListFilled {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    size_t taken = 0;
    ~ListFilled() {
      for (; taken > 0; --taken) close_lock_descriptor(fd, false);
      ::close(fd);
    }
  } filled;
  ASSERT_GE(filled.fd, 0);
  while (list_lock_descriptor(filled.fd)) ++filled.taken;
  auto locks = FileLocks::create(open_scratch(path));
  ASSERT_FALSE(lock_descriptor_listed(locks->lock_fd()));
  ASSERT_EQ(locks->try_lock(kWriterByte, true), true);
  ASSERT_EQ(locks->try_lock(kOpenByte, false), true);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    char c;
    (void)!::read(release[0], &c, 1);  // lives on until the test ends
    ::_exit(0);
  }
  ::close(release[0]);
  locks.reset();
  for (uint64_t offset : {kWriterByte, kOpenByte}) {
    EXPECT_FALSE(held_elsewhere(path, offset)) << "byte " << offset << " outlived its owner in the forked child";
  }
  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
}

// Another descriptor of the file, opened and closed by anyone in the
// process, leaves the locks as they were; the process's record locks (where
// the kernel has no others) are all gone, which the commit checks for.
TEST(LockDescriptorsTest, AnotherDescriptorOfTheFileClosedKeepsEveryLock) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto locks = FileLocks::create(open_scratch(path));
  ASSERT_EQ(locks->try_lock(kWriterByte, true), true);
  ASSERT_EQ(locks->try_lock(kOpenByte, false), true);
  ::close(::open(path.c_str(), O_RDONLY));
  const bool kept = locks->lock_owner() == LockOwner::OpenFile;
  EXPECT_EQ(held_elsewhere(path, kWriterByte), kept);
  EXPECT_EQ(held_elsewhere(path, kOpenByte), kept);
}

}  // namespace
}  // namespace tamsor
