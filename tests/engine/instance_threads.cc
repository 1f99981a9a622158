// Reader bytes, the keeper and the sync thread, driven by a hand-moved clock.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/open_file.h"
#include "engine/instance_fixture.h"
#include "engine/lock_holder_process.h"
#include "instance/keeper.h"
#include "lock/lock_bytes.h"
#include "support/eventually.h"
#include "support/test_paths.h"
#include "support/tree_entries.h"
#include "tools/check.h"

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

// Who holds the writer while a deferred commit comes due, and whose commit
// it is.
struct HeldWriterCase {
  const char* name;
  bool own_commit;             // else another process's, found by a snapshot
  bool held_by_other_process;  // else by a transaction of this process
};

void PrintTo(const HeldWriterCase& c, std::ostream* os) { *os << c.name; }

class SyncThreadAndHeldWriter : public InstanceThreadsTest, public ::testing::WithParamInterface<HeldWriterCase> {};

// The writer stays held for three seconds past the commit's due time, longer
// than the sync thread waits for it at one go: the thread waits again, and
// makes the commit durable once the writer is let go, not only at close.
TEST_P(SyncThreadAndHeldWriter, ADeferredCommitIsMadeDurableOnceTheWriterIsLetGo) {
  const HeldWriterCase& c = GetParam();
  const uint64_t made = real_now_micros() - 1000000;  // a delay ago: due at once
  publish_record(path_, 1, testing::second_commit(false, made), 5);
  auto opened = open_test_instance(path_);
  std::optional<LockHolderProcess> other;
  std::optional<WriterGuard> writer;
  if (c.held_by_other_process) {
    other.emplace(path_);
    ASSERT_EQ(other->lock(kWriterByte, true), "ok");
  } else {
    auto acquired = Instance::acquire_writer(opened.instance, 0s);
    ASSERT_TRUE(acquired) << acquired.error().text();
    writer = std::move(*acquired);
  }
  if (c.own_commit) {
    testing::note_own_deferred_commit(*opened.instance, made, deadline_after(0ms));
  } else {
    auto pin = Instance::pin_published(opened.instance);
    ASSERT_TRUE(pin);
    ASSERT_TRUE(pin->not_durable);
    Instance::unpin_reader(opened.instance, pin->commit);
  }
  ASSERT_TRUE(opened.instance->deferred.lock()->sync_thread);

  std::this_thread::sleep_for(3s);
  EXPECT_EQ(read_selector(path_), 5);
  if (other) {
    ASSERT_EQ(other->unlock(kWriterByte), "ok");
  } else {
    writer.reset();
  }
  EXPECT_TRUE(eventually([&] { return read_selector(path_) == 1; })) << "still not durable";
  EXPECT_TRUE(eventually([&] { return !opened.instance->deferred.lock()->sync_thread; }));
  EXPECT_FALSE(opened.instance->writer_held());
}

INSTANTIATE_TEST_SUITE_P(InstanceThreadsTest, SyncThreadAndHeldWriter,
                         ::testing::Values(HeldWriterCase{"OwnCommitWriterOfThisProcess", true, false},
                                           HeldWriterCase{"OwnCommitWriterOfAnotherProcess", true, true},
                                           HeldWriterCase{"AnotherProcesssCommitWriterOfThisProcess", false, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// How a writer of this process commits while the sync thread's flush waits
// for its sync.
struct CommitDuringFlushCase {
  const char* name;
  bool deferred;
};

void PrintTo(const CommitDuringFlushCase& c, std::ostream* os) { *os << c.name; }

class SyncThreadFlush : public ::testing::TestWithParam<CommitDuringFlushCase> {};

// The sync thread flushes a deferred commit with the writer held, from its
// sync to its durable selector: a commit tried while that sync is slow waits
// for the flush (here, with no busy timeout, it is refused at once), and
// every commit reported done, then or after, is in the file opened again.
TEST_P(SyncThreadFlush, ACommitWhileItsSyncIsSlowIsInTheFileOpenedAgain) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.deferred_delay = 0ms;
  options.busy_timeout = 0ms;
  auto gate = std::make_shared<testing::WriteGate>();
  set_opened_file_calls_for_testing([gate](int fd) {
    auto calls = std::make_unique<testing::FaultyCalls>(fd);
    calls->hold_sync_thread_syncs(gate);
    return calls;
  });
  auto opened = open_database_file(path, options);
  set_opened_file_calls_for_testing(nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  const std::shared_ptr<Instance>& instance = *opened;
  const testing::Entries first = {{"a", "the deferred commit"}};
  const testing::Entries second = {{"b", "the commit during its flush"}};
  const testing::Entries third = {{"c", "a commit after it"}};
  ASSERT_TRUE(testing::put_entries(instance, first, true));

  const bool flushing = eventually([&] { return gate->holding(); });
  const Status during = testing::put_entries(instance, second, GetParam().deferred);
  gate->open();
  ASSERT_TRUE(flushing) << "the sync thread made no sync";
  const auto idle = [&] { return !instance->deferred.lock()->sync_thread && !instance->writer_held(); };
  ASSERT_TRUE(eventually(idle));
  if (!during) {
    EXPECT_EQ(during.error().code_string(), "BUSY");
    ASSERT_TRUE(testing::put_entries(instance, second, GetParam().deferred));
    ASSERT_TRUE(eventually(idle));
  }
  // Commits go on, each built on what the instance takes as published.
  ASSERT_TRUE(testing::put_entries(instance, third, GetParam().deferred));
  ASSERT_TRUE(eventually(idle));  // the close's flush is not refused for the thread's
  ASSERT_TRUE(Database::close(Database{std::move(*opened), nullptr}));

  auto reopened = open_database_file(path, {});
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto report = check_database(*reopened);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->sound()) << report->problems.front().message;
  testing::Entries expected = first;
  expected.insert(second.begin(), second.end());
  expected.insert(third.begin(), third.end());
  EXPECT_EQ(testing::read_entries(*reopened), expected);
}

INSTANTIATE_TEST_SUITE_P(InstanceThreadsTest, SyncThreadFlush,
                         ::testing::Values(CommitDuringFlushCase{"Deferred", true},
                                           CommitDuringFlushCase{"Durable", false}),
                         [](const auto& test) { return std::string(test.param.name); });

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
