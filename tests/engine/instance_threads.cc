// Reader bytes, the keeper and the sync thread, driven by a hand-moved clock.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/instance_fixture.h"
#include "engine/lock_holder_process.h"
#include "instance/keeper.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

using testing::eventually;
using testing::LockHolderProcess;
using testing::open_test_instance;
using testing::publish_record;
using testing::read_selector;

// Gives background threads real time to do what is not yet due. A check
// that it has not happened cannot fail by the machine's speed, since the
// hand-moved clock alone says what is due; on a slow machine it may only
// miss a thread that acts too early.
void settle() { std::this_thread::sleep_for(50ms); }

class InstanceThreadsTest : public ::testing::Test {
 protected:
  InstanceThreadsTest() : path_(dir_.file("db")) { testing::write_test_database(path_); }

  testing::ScratchDir dir_;
  std::string path_;
};

TEST_F(InstanceThreadsTest, TheKeeperReleasesAnIdleReaderByteAfter20msAndEndsAfter10s) {
  ManualClock clock;
  auto opened = open_test_instance(path_);
  Instance& instance = *opened.instance;
  LockHolderProcess other(path_);
  auto pin = Instance::pin_published(opened.instance);
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->commit, 1u);
  EXPECT_EQ(other.probe(kReaderBytesStart + 1), "yes");

  Instance::unpin_reader(opened.instance, pin->commit);
  EXPECT_TRUE(keeper_running());
  clock.advance(19ms);
  settle();
  ASSERT_TRUE(instance.locks().reader_entry(1));  // idle, still held
  EXPECT_EQ(other.probe(kReaderBytesStart + 1), "yes");

  clock.advance(2ms);
  EXPECT_TRUE(eventually([&] { return !instance.locks().reader_entry(1); }));
  EXPECT_EQ(other.probe(kReaderBytesStart + 1), "no");

  clock.advance(9s);
  settle();
  EXPECT_TRUE(keeper_running());
  clock.advance(1s);
  EXPECT_TRUE(eventually([] { return !keeper_running(); }));
}

TEST_F(InstanceThreadsTest, ASecondSnapshotWithin20msMakesNoLockRequest) {
  ManualClock clock;
  auto opened = open_test_instance(path_);
  FileLocks& locks = opened.instance->locks();
  auto first = Instance::pin_published(opened.instance);
  ASSERT_TRUE(first);
  Instance::unpin_reader(opened.instance, first->commit);
  clock.advance(10ms);
  const uint64_t requests = locks.requests_made();
  auto second = Instance::pin_published(opened.instance);
  ASSERT_TRUE(second);
  EXPECT_EQ(locks.requests_made(), requests);
  // Released some 20 ms after the second one ends, not the first.
  Instance::unpin_reader(opened.instance, second->commit);
  clock.advance(15ms);
  settle();
  EXPECT_TRUE(locks.reader_entry(1));
  clock.advance(10ms);
  EXPECT_TRUE(eventually([&] { return !locks.reader_entry(1); }));
}

TEST_F(InstanceThreadsTest, AFailedConfirmationHandsTheReaderByteToTheKeeper) {
  ManualClock clock;
  auto opened = open_test_instance(path_);
  FileLocks& locks = opened.instance->locks();
  // The first read finds the published commit; the read that confirms it
  // after the byte was taken fails.
  opened.calls->fail_nth_read(2);
  auto pin = Instance::pin_published(opened.instance);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().code_string(), "IO");
  auto entry = locks.reader_entry(1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->count, 0u);
  EXPECT_TRUE(entry->released_at);
  EXPECT_TRUE(keeper_running());
  clock.advance(25ms);
  EXPECT_TRUE(eventually([&] { return !locks.reader_entry(1); }));
}

TEST_F(InstanceThreadsTest, TheSyncThreadMakesAnotherProcesssDeferredCommitDurableAboutOneDelayLater) {
  ManualClock clock;
  // Made 200 ms ago.
  publish_record(path_, 1, testing::second_commit(false, real_now_micros() - 200000), 5);
  auto opened = open_test_instance(path_);
  auto pin = Instance::pin_published(opened.instance);  // finds it not durable
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->not_durable);
  EXPECT_TRUE(opened.instance->deferred.lock()->sync_thread);
  Instance::unpin_reader(opened.instance, pin->commit);

  clock.advance(700ms);
  settle();
  EXPECT_EQ(read_selector(path_), 5);
  clock.advance(150ms);
  EXPECT_TRUE(eventually([&] { return read_selector(path_) == 1; }));
  EXPECT_GE(opened.calls->syncs(), 1);
  // Nothing is due any more: the thread ends by itself.
  EXPECT_TRUE(eventually([&] { return !opened.instance->deferred.lock()->sync_thread; }));
  EXPECT_FALSE(opened.instance->writer_held());
}

TEST_F(InstanceThreadsTest, TheSyncThreadFlushesThisProcesssDeferredCommitAtItsDueTime) {
  ManualClock clock;
  const uint64_t now = real_now_micros();
  publish_record(path_, 1, testing::second_commit(false, now), 5);
  auto opened = open_test_instance(path_);
  testing::note_own_deferred_commit(*opened.instance, now, deadline_after(1s));
  clock.advance(990ms);
  settle();
  EXPECT_EQ(read_selector(path_), 5);
  clock.advance(20ms);
  EXPECT_TRUE(eventually([&] { return read_selector(path_) == 1; }));
  EXPECT_TRUE(eventually([&] { return !opened.instance->deferred.lock()->commit.has_value(); }));
}

TEST_F(InstanceThreadsTest, TheLastReferenceMakesADeferredCommitDurableWithoutJoiningAThread) {
  const uint64_t now = real_now_micros();
  publish_record(path_, 1, testing::second_commit(false, now), 5);
  auto opened = open_test_instance(path_);
  std::weak_ptr<const TeardownToken> token = opened.instance->teardown_token();
  testing::note_own_deferred_commit(*opened.instance, now, deadline_after(1h));
  // The last reference goes on another thread than the one that made it.
  std::thread([moved = std::move(opened.instance)]() mutable { moved.reset(); }).join();
  // The keeper or sync thread may hold the instance for a moment while it
  // looks at it; then the teardown runs there, as soon as it lets go.
  EXPECT_TRUE(eventually([&] { return token.expired(); }));
  EXPECT_EQ(read_selector(path_), 1);
  LockHolderProcess other(path_);
  EXPECT_EQ(other.lock(kOpenByte, true), "ok");  // every lock went with it
}

TEST_F(InstanceThreadsTest, AnInstanceThatGoesWithAnIdleReaderByteReleasesIt) {
  ManualClock clock;  // the keeper's 20 ms never pass: the release is the instance's
  auto opened = open_test_instance(path_);
  auto pin = Instance::pin_published(opened.instance);
  ASSERT_TRUE(pin);
  Instance::unpin_reader(opened.instance, pin->commit);
  opened.instance.reset();
  LockHolderProcess other(path_);
  EXPECT_EQ(other.lock(kReaderBytesStart + 1, true), "ok");
  EXPECT_EQ(other.lock(kOpenByte, true), "ok");
}

TEST_F(InstanceThreadsTest, SnapshotsOnManyThreadsWhileCommitsArePublished) {
  auto opened = open_test_instance(path_);
  std::atomic<bool> stop{false};
  std::atomic<int> pins{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto pin = Instance::pin_published(opened.instance);
        ASSERT_TRUE(pin) << pin.error().text();
        // The pinned commit is one that was published, and its byte is held.
        EXPECT_GE(pin->commit, 1u);
        EXPECT_TRUE(opened.instance->locks().reader_entry(pin->commit));
        Instance::unpin_reader(opened.instance, pin->commit);
        ++pins;
      }
    });
  }
  // Commits 2, 3, ... published in turn into slots 1, 2, 0, ...
  for (CommitId c = 2; c < 60; ++c) {
    CommitRecord r = testing::second_commit(true);
    r.commit_id = c;
    r.durable_id = c - 1;
    const uint8_t slot = uint8_t((c - 1) % 3);
    publish_record(path_, slot, r, slot);
    // The readers go on taking snapshots between one commit and the next,
    // however the machine schedules them.
    const int before = pins;
    if (!eventually([&] { return pins > before; })) {
      ADD_FAILURE() << "no snapshot was taken after commit " << c;
      break;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(pins.load(), 0);
  auto last = Instance::pin_published(opened.instance);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->commit, 59u);
  // Every older byte is idle or gone; the newest one is in use.
  for (CommitId c = 1; c < 59; ++c) {
    const auto entry = opened.instance->locks().reader_entry(c);
    EXPECT_TRUE(!entry || entry->count == 0) << "commit " << c;
  }
  EXPECT_EQ(opened.instance->locks().reader_entry(59)->count, 1u);
  Instance::unpin_reader(opened.instance, last->commit);
}

}  // namespace
}  // namespace tamsor
