// File locks against another real process (the lock_holder helper).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <format>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/lock_holder_process.h"
#include "lock/file_locks.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

using testing::LockHolderProcess;
using testing::open_lock_file;

class LockProcessTest : public ::testing::Test {
 protected:
  LockProcessTest() : path_(dir_.file("db")) { locks_ = FileLocks::create(open_lock_file(path_)); }

  testing::ScratchDir dir_;
  std::string path_;
  FileLocks::Ptr locks_;
};

TEST_F(LockProcessTest, BusyAfterTheTimeoutWithItsExactText) {
  LockHolderProcess other(path_);
  ASSERT_EQ(other.lock(kGateByte, true), "ok");
  const MonoTime start = mono_now();
  auto opened = locks_->lock_on_open(50ms);
  ASSERT_FALSE(opened);
  EXPECT_GE(mono_now() - start, 50ms);
  Error e = lock_error_for_path(path_, opened.error());
  EXPECT_EQ(e.code_string(), "BUSY");
  EXPECT_EQ(e.text(), "`" + path_ +
                          "` stayed busy for longer than the busy timeout: another write "
                          "transaction held it, another process was recovering it, or salvage "
                          "needed it alone");
  EXPECT_FALSE(locks_->gate_held());
  EXPECT_FALSE(locks_->open_held());
}

TEST_F(LockProcessTest, ZeroBusyTimeoutMakesExactlyOneTry) {
  LockHolderProcess other(path_);
  ASSERT_EQ(other.lock(kGateByte, true), "ok");
  uint64_t before = locks_->requests_made();
  EXPECT_FALSE(locks_->lock_on_open(0s));
  EXPECT_EQ(locks_->requests_made() - before, 1u);

  ASSERT_EQ(other.lock(kWriterByte, true), "ok");
  before = locks_->requests_made();
  auto writer = locks_->lock_writer(deadline_after(0s));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind, LockFailure::Kind::Busy);
  // One look at the pending-writer byte and one try of the writer byte.
  EXPECT_EQ(locks_->requests_made() - before, 2u);
}

TEST_F(LockProcessTest, AWriterThatGetsTheByteAtOnceLeavesThePendingByteAlone) {
  LockHolderProcess other(path_);
  uint64_t before = locks_->requests_made();
  ASSERT_TRUE(locks_->lock_writer(deadline_after(1s)));
  EXPECT_EQ(locks_->requests_made() - before, 2u);  // probe + writer byte
  EXPECT_EQ(other.lock(kWriterByte, true), "held");
  EXPECT_EQ(other.probe(kPendingWriterByte), "no");
}

TEST_F(LockProcessTest, AHeldPendingWriterByteIsRespected) {
  LockHolderProcess other(path_);
  ASSERT_EQ(other.lock(kPendingWriterByte, true), "ok");
  // The writer byte itself is free, yet the writer must not take it.
  auto writer = locks_->lock_writer(deadline_after(60ms));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind, LockFailure::Kind::Busy);
  EXPECT_EQ(other.lock(kWriterByte, true), "ok");
  ASSERT_EQ(other.unlock(kWriterByte), "ok");
  ASSERT_EQ(other.unlock(kPendingWriterByte), "ok");
  EXPECT_TRUE(locks_->lock_writer(deadline_after(1s)));
}

TEST_F(LockProcessTest, AWaitingWriterClaimsThePendingByteAndIsServedNext) {
  LockHolderProcess other(path_);
  ASSERT_EQ(other.lock(kWriterByte, true), "ok");
  std::atomic<bool> done{false};
  LockStatus result;
  std::thread waiter([&] {
    // It waits until the byte comes free, which the test brings about.
    result = locks_->lock_writer(deadline_after(2 * testing::kEventually));
    done = true;
  });
  // After 20 ms of waiting the pending-writer byte is ours.
  EXPECT_TRUE(testing::eventually([&] { return other.probe(kPendingWriterByte) == "yes"; }));
  // Another writer of the helper's process now keeps off the writer byte.
  ASSERT_EQ(other.unlock(kWriterByte), "ok");
  waiter.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(result);
  EXPECT_EQ(other.lock(kWriterByte, true), "held");
  EXPECT_EQ(other.probe(kPendingWriterByte), "no");  // released on success
}

TEST_F(LockProcessTest, OpenAmongOthersTakesTheOpenByteSharedAndFreesTheGate) {
  LockHolderProcess other(path_);
  ASSERT_EQ(other.lock(kOpenByte, false), "ok");
  auto others = locks_->lock_on_open(1s);
  ASSERT_TRUE(others);
  EXPECT_TRUE(*others);
  EXPECT_TRUE(locks_->open_held());
  EXPECT_FALSE(locks_->gate_held());
  EXPECT_EQ(other.lock(kGateByte, true), "ok");
  EXPECT_EQ(other.lock(kOpenByte, true), "held");  // we hold it shared
  EXPECT_EQ(other.lock(kOpenByte, false), "ok");
}

TEST_F(LockProcessTest, AnOpenerWaitsAtTheGateWhileAnotherProcessRecovers) {
  LockHolderProcess other(path_);
  // The other process is alone with the file, recovering it.
  ASSERT_EQ(other.lock(kGateByte, true), "ok");
  ASSERT_EQ(other.lock(kOpenByte, true), "ok");
  std::expected<bool, LockFailure> opened;
  const uint64_t before = locks_->requests_made();
  std::thread opener([&] { opened = locks_->lock_on_open(2 * testing::kEventually); });
  // Once the opener found the gate taken, it waits for it.
  EXPECT_TRUE(testing::eventually([&] { return locks_->requests_made() > before; }));
  // Recovery ends: the open byte goes shared, then the gate is released.
  ASSERT_EQ(other.lock(kOpenByte, false), "ok");
  ASSERT_EQ(other.unlock(kGateByte), "ok");
  opener.join();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);  // others present
  EXPECT_FALSE(locks_->gate_held());
  EXPECT_EQ(other.lock(kGateByte, true), "ok");
}

TEST_F(LockProcessTest, OpenAloneKeepsGateAndOpenByteExclusive) {
  LockHolderProcess other(path_);
  auto others = locks_->lock_on_open(1s);
  ASSERT_TRUE(others);
  EXPECT_FALSE(*others);
  EXPECT_TRUE(locks_->gate_held());
  EXPECT_EQ(other.lock(kGateByte, true), "held");
  EXPECT_EQ(other.lock(kOpenByte, false), "held");
  // A second opener waits at the gate until the first holds the open byte
  // shared, then joins it.
  locks_->release_gate();
  ASSERT_TRUE(locks_->try_lock(kOpenByte, false).value());
  EXPECT_EQ(other.lock(kOpenByte, false), "ok");
}

TEST_F(LockProcessTest, UpgradeIsRefusedWhileOthersHaveTheFileOpen) {
  LockHolderProcess other(path_);
  ASSERT_TRUE(locks_->lock_on_open(1s));
  ASSERT_EQ(other.lock(kOpenByte, false), "held");  // we are alone: exclusive
  locks_->release_gate();
  ASSERT_TRUE(locks_->try_lock(kOpenByte, false).value());
  ASSERT_EQ(other.lock(kOpenByte, false), "ok");
  auto alone = locks_->lock_for_upgrade(1s);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(*alone);
  EXPECT_FALSE(locks_->gate_held());
  ASSERT_EQ(other.unlock(kOpenByte), "ok");
  alone = locks_->lock_for_upgrade(1s);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(*alone);
  EXPECT_TRUE(locks_->gate_held());
  EXPECT_EQ(other.lock(kOpenByte, false), "held");
}

TEST_F(LockProcessTest, DroppingTheLocksReleasesEveryByte) {
  LockHolderProcess other(path_);
  ASSERT_TRUE(locks_->lock_alone(1s));
  {
    auto readers = locks_->lock_readers();
    ASSERT_TRUE(locks_->take_reader(readers, 7, deadline_after(1s)));
  }
  ASSERT_TRUE(locks_->end_reader(7));  // idle: still held
  EXPECT_EQ(other.lock(kReaderBytesStart + 7, true), "held");
  EXPECT_EQ(other.lock(kGateByte, true), "held");
  locks_.reset();
  EXPECT_EQ(other.lock(kGateByte, true), "ok");
  EXPECT_EQ(other.lock(kOpenByte, true), "ok");
  EXPECT_EQ(other.lock(kReaderBytesStart + 7, true), "ok");
}

TEST_F(LockProcessTest, ForeignReadersDecideWhichGroupsAreFree) {
  LockHolderProcess other(path_);
  ASSERT_EQ(other.lock(kReaderBytesStart + 10, false), "ok");
  const CommitId groups[] = {5, 9, 12};
  auto free = locks_->newest_free_group(groups);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 9u);
  EXPECT_EQ(locks_->any_reader_between(9, 11), true);
  EXPECT_EQ(locks_->any_reader_between(10, 12), false);
  EXPECT_EQ(locks_->any_reader_between(9, 10), false);
  auto after = locks_->newest_free_group_after(9, groups);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 9u);
  auto after10 = locks_->newest_free_group_after(10, groups);
  ASSERT_TRUE(after10);
  EXPECT_EQ(*after10, 12u);

  ASSERT_EQ(other.lock(kReaderBytesStart + 2, false), "ok");
  free = locks_->newest_free_group(groups);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, std::nullopt);
  const CommitId with_zero[] = {0, 5};
  free = locks_->newest_free_group(with_zero);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 0u);
}

// Another process's reader at each edge of a probed range, for ranges of 2
// to 5 commits: exactly the readers strictly between the bounds (or below
// the group, from commit 0) make a group busy. A probe one byte short, or
// one that starts a byte late, misses a reader that still needs the pages.
TEST_F(LockProcessTest, AForeignReaderAtEachEdgeOfAProbedRange) {
  LockHolderProcess other(path_);
  constexpr CommitId kLow = 40;
  for (CommitId width = 2; width <= 5; ++width) {
    const CommitId high = kLow + width;
    for (const CommitId reader : {kLow, kLow + 1, high - 1, high}) {
      SCOPED_TRACE(std::format("between {} and {}, reader of {}", kLow, high, reader));
      ASSERT_EQ(other.lock(kReaderBytesStart + reader, false), "ok");
      const bool inside = kLow < reader && reader < high;
      EXPECT_EQ(locks_->any_reader_between(kLow, high), inside);
      const CommitId group[] = {high};
      auto after = locks_->newest_free_group_after(kLow, group);
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, inside ? std::nullopt : std::optional<CommitId>(high));
      ASSERT_EQ(other.unlock(kReaderBytesStart + reader), "ok");
    }
    // Below a group: commits 0 to width - 1.
    const CommitId g = width;
    for (const CommitId reader : {CommitId(0), CommitId(1), g - 1, g}) {
      SCOPED_TRACE(std::format("below {}, reader of {}", g, reader));
      ASSERT_EQ(other.lock(kReaderBytesStart + reader, false), "ok");
      const CommitId group[] = {g};
      auto free = locks_->newest_free_group(group);
      ASSERT_TRUE(free);
      EXPECT_EQ(*free, reader < g ? std::nullopt : std::optional<CommitId>(g));
      ASSERT_EQ(other.unlock(kReaderBytesStart + reader), "ok");
    }
  }
}

TEST_F(LockProcessTest, LocalReadersLimitTheGroupsWithoutProbing) {
  LockHolderProcess other(path_);
  {
    auto readers = locks_->lock_readers();
    ASSERT_TRUE(locks_->take_reader(readers, 10, deadline_after(1s)));
  }
  // Our own reader byte is never reported by a probe, but the map knows it.
  EXPECT_EQ(locks_->probe(kReaderBytesStart, 100), false);
  const CommitId groups[] = {5, 9, 12};
  auto free = locks_->newest_free_group(groups);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, 9u);
  EXPECT_EQ(locks_->any_reader_between(9, 11), true);
  EXPECT_EQ(other.probe(kReaderBytesStart + 10), "yes");
}

TEST_F(LockProcessTest, AForkedChildDropsNothingOfItsParent) {
  LockHolderProcess other(path_);
  ASSERT_TRUE(locks_->lock_on_open(1s));
  locks_->release_gate();
  ASSERT_TRUE(locks_->try_lock(kOpenByte, false).value());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited lock state is the parent's: dropping it here must issue
    // no request and close no descriptor.
    FileLocks* inherited = locks_.get();
    const uint64_t before = inherited->requests_made();
    locks_.reset();
    _exit(inherited->requests_made() == before && !inherited->active() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(other.lock(kOpenByte, true), "held");
  EXPECT_EQ(other.probe(kOpenByte), "yes");
}

}  // namespace
}  // namespace tamsor
