// The instance: the writer across threads and processes, the published
// state, sync, the failed state and forked children.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/instance_fixture.h"
#include "engine/lock_holder_process.h"
#include "support/eventually.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

using testing::LockHolderProcess;
using testing::open_test_instance;
using testing::publish_record;
using testing::read_selector;

// Runs one open database instance against a second thread, a helper process and a forked child,
// and judges it by its return values, exact error texts, lock bytes and the selector read back
// from the file. The fixture writes a fresh database in a scratch directory before a test opens
// it. publish_second then changes the file directly, bypassing any instance, so an instance that
// is already open has to notice the new commit on its next read. Lock bytes are checked from the
// helper process, because a process does not conflict with its own locks.
class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() : path_(dir_.file("db")) { testing::write_test_database(path_); }

  // Commit 2 in slot 1, published; not durable unless `durable`.
  void publish_second(bool durable, uint64_t micros = 0) {
    // The selector holds the slot number plus a bit of value 4 for a commit that is not yet
    // durable: 1 names slot 1 as durable, 5 (4 + 1) names the same slot as not durable. A later
    // sync turns 5 into 1.
    publish_record(path_, 1, testing::second_commit(durable, micros), durable ? 1 : 5);
  }

  // The text is the same whether a thread of this process or another process held the writer, so
  // both kinds of refusal compare against it.
  std::string busy_text() const {
    return "`" + path_ +
           "` stayed busy for longer than the busy timeout: another write transaction held it, "
           "another process was recovering it, or salvage needed it alone";
  }

  // Declared before path_, because members are initialised in declaration order and path_ is built
  // from it.
  testing::ScratchDir dir_;
  std::string path_;
};

TEST_F(InstanceTest, AnOpenerAloneEndsHoldingTheOpenByteSharedAndTheGateFree) {
  auto opened = open_test_instance(path_);
  EXPECT_TRUE(opened.instance->locks().open_held());
  EXPECT_FALSE(opened.instance->locks().gate_held());
  LockHolderProcess other(path_);
  // The two tries together prove a shared hold: an exclusive one would refuse both, and no hold at
  // all would grant both.
  EXPECT_EQ(other.lock(kOpenByte, true), "held");
  EXPECT_EQ(other.lock(kOpenByte, false), "ok");
  EXPECT_EQ(other.lock(kGateByte, true), "ok");
}

TEST_F(InstanceTest, OneWriterAtATimeAcrossThreads) {
  ManualClock clock;  // the second writer's wait never runs out
  auto opened = open_test_instance(path_);
  auto first = Instance::acquire_writer(opened.instance, 0s);
  ASSERT_TRUE(first);
  // A zero timeout gives up without waiting, so this returns although the manual clock stands
  // still.
  auto refused = Instance::acquire_writer(opened.instance, 0s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), busy_text());

  std::atomic<bool> second_has_it{false};
  std::thread second([&] {
    auto w = Instance::acquire_writer(opened.instance, 10s);
    EXPECT_TRUE(w);
    second_has_it = true;
  });
  // Without this wait the next check could pass merely because the thread had not yet reached the
  // writer.
  EXPECT_TRUE(testing::eventually([&] { return clock.has_waited(second.get_id()); }));
  EXPECT_FALSE(second_has_it);
  first->release();
  second.join();
  EXPECT_TRUE(second_has_it);
  // The second guard is local to the thread's lambda, so it has been released by the time of the
  // join.
  EXPECT_FALSE(opened.instance->writer_held());
}

TEST_F(InstanceTest, OneWriterAcrossProcesses) {
  auto opened = open_test_instance(path_);
  LockHolderProcess other(path_);
  {
    // The guard lives only in this block; leaving it frees the writer byte that the helper takes
    // next.
    auto w = Instance::acquire_writer(opened.instance, 1s);
    ASSERT_TRUE(w);
    EXPECT_EQ(other.command("writer 0"), "busy");
  }
  ASSERT_EQ(other.command("writer 0"), "ok");
  auto refused = Instance::acquire_writer(opened.instance, 40ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), busy_text());
  EXPECT_FALSE(opened.instance->writer_held());  // the in-process flag is given back
  ASSERT_EQ(other.unlock(kWriterByte), "ok");
  // The helper's byte is free now, so only an in-process flag left behind by the refused attempt
  // could make this fail.
  EXPECT_TRUE(Instance::acquire_writer(opened.instance, 1s));
}

// A writer that waits first for another thread of its process and then for
// another process's writer byte gives up one busy timeout after it began:
// the wait for the byte gets what is left of the timeout, not a fresh one.
TEST_F(InstanceTest, AWriterWaitingForAThreadAndThenAProcessKeepsOneBusyTimeout) {
  auto opened = open_test_instance(path_);
  LockHolderProcess other(path_);
  auto first = Instance::acquire_writer(opened.instance, 0s);
  ASSERT_TRUE(first);
  ManualClock clock;
  const MonoTime began = mono_now();
  std::optional<Result<WriterGuard>> second;
  MonoTime ended;
  // Atomic because it is read while the waiter still runs; `second` and `ended` are read only
  // after the join and need no such care.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    second = Instance::acquire_writer(opened.instance, 500ms);
    ended = mono_now();
    done = true;
  });
  // Time moves once the waiter waits for the first writer, its deadline taken.
  ASSERT_TRUE(testing::eventually([&] { return clock.has_waited(waiter.get_id()); }));
  // Uses up 300 of the 500 ms on the wait for the thread, leaving 200 ms for the other process's
  // byte. A fresh timeout for the byte would end the wait at 800 ms instead of 500.
  clock.advance(300ms);
  // Sleeps in real time, which does not move the manual clock, to give a waiter that wrongly ended
  // early the chance to set `done`.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  // The first writer's byte passes to the other process before its flag
  // is released, so the waiter goes on to wait for that process.
  ASSERT_TRUE(opened.instance->locks().unlock(kWriterByte));
  ASSERT_EQ(other.lock(kWriterByte, true), "ok");
  first->release();
  waiter.join();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ((*second).error().text(), busy_text());
  EXPECT_EQ(ended - began, 500ms);
  EXPECT_FALSE(opened.instance->writer_held());
  EXPECT_EQ(other.lock(kPendingWriterByte, true), "ok");  // given back too
}

TEST_F(InstanceTest, AFailedSyncPoisonsTheInstanceUntilItIsOpenedAgain) {
  // The commit has to be one that is not durable: for a durable one sync returns without touching
  // the file, and the injected failure would never be met.
  publish_second(false);
  auto opened = open_test_instance(path_);
  opened.calls->fail_syncs(EIO);
  auto synced = opened.instance->sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().code_string(), "SYNC_FAILED");
  EXPECT_EQ(synced.error().text(), "a sync of `" + path_ +
                                       "` failed, so the last commit's outcome is unknown; open the database again: "
                                       "Input/output error (os error 5)");
  EXPECT_EQ(read_selector(path_), 5);  // the selector was not touched

  opened.calls->fail_syncs(0);  // even a file that works again stays refused
  // Only the call that met the failure adds the system's error; later calls report the failed
  // state alone, without that ending.
  const std::string plain = "a sync of `" + path_ +
                            "` failed, so the last commit's outcome is unknown; open the "
                            "database again";
  auto writer = Instance::acquire_writer(opened.instance, 1s);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(), plain);
  auto again = opened.instance->sync();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), plain);
  auto reader = Instance::pin_published(opened.instance);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().text(), plain);
  auto flush = opened.instance->flush_deferred();
  ASSERT_FALSE(flush);
  EXPECT_EQ(flush.error().code_string(), "SYNC_FAILED");

  opened.instance.reset();
  auto fresh = open_test_instance(path_);
  ASSERT_TRUE(fresh.instance->sync());
  // The deferred commit survived the failed sync as 5 in the selector, so the new instance could
  // still make it durable.
  EXPECT_EQ(read_selector(path_), 1);
}

TEST_F(InstanceTest, SyncOfADurableCommitTakesNoWriterAndWritesNothing) {
  auto opened = open_test_instance(path_);
  LockHolderProcess other(path_);
  // The helper keeps the writer byte to the end of the test, so a sync that needed the writer
  // could not succeed.
  ASSERT_EQ(other.command("writer 0"), "ok");
  // Taken after the open, so that calls made while opening do not count.
  const int writes = opened.calls->writes(), syncs = opened.calls->syncs();
  EXPECT_TRUE(opened.instance->sync());
  EXPECT_EQ(opened.calls->writes(), writes);
  EXPECT_EQ(opened.calls->syncs(), syncs);
}

TEST_F(InstanceTest, SyncAfterADeferredCommitClearsTheSelectorBit) {
  publish_second(false);
  auto opened = open_test_instance(path_);
  ASSERT_TRUE(opened.instance->sync());
  EXPECT_EQ(read_selector(path_), 1);
  // The single sync covers commit 2 before the bit is cleared. The cleared selector is not synced
  // in turn, which is why `synced` still says NotDurable below.
  EXPECT_EQ(opened.calls->syncs(), 1);
  EXPECT_FALSE(opened.instance->published.copy().not_durable);
  // The file was synchronised while the selector named slot 1 not durable.
  EXPECT_EQ(opened.instance->synced.copy(), (SyncedSelector{1, SyncedSelector::NotDurable}));
  EXPECT_FALSE(opened.instance->writer_held());
}

TEST_F(InstanceTest, ReadingANewPublicationForgetsWhatTheSelectorOnDiskHolds) {
  auto opened = open_test_instance(path_);
  ASSERT_TRUE(opened.instance->sync_file());
  EXPECT_EQ(opened.instance->synced.copy(), (SyncedSelector{0, SyncedSelector::Durable}));
  ASSERT_TRUE(opened.instance->read_published());  // unchanged: still known
  EXPECT_EQ(opened.instance->synced.copy().state, SyncedSelector::Durable);
  // Replaces the selector without a sync by this instance, so what it knew about slot 0 on disk
  // says nothing about the new value.
  publish_second(true);
  auto state = opened.instance->read_published();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->published_slot, 1u);
  EXPECT_EQ(opened.instance->synced.copy().state, SyncedSelector::Unknown);
}

TEST_F(InstanceTest, DamagedSelectorsAndSlotsWithTheirMessages) {
  auto opened = open_test_instance(path_);
  CommitRecord empty;
  struct Case {
    uint8_t selector;
    const char* writer_message;
    const char* reader_message;
  } cases[] = {
      {8, "the selector has a reserved bit set", "the selector has a reserved bit set"},
      {3, "the selector names a slot that does not exist", "the selector names a slot that does not exist"},
      {2, "the published commit record fails its check", "the selector names an empty slot"},
  };
  for (const Case& c : cases) {
    // The record goes into slot 2 each time and only the selector varies: 8 is the reserved bit, 3
    // lies past the last slot, and 2 names the empty record itself. Only that last case gives
    // different texts, as read_published counts an empty slot as a failed check while the cached
    // read names it.
    publish_record(path_, 2, empty, c.selector);
    auto w = opened.instance->read_published();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "`" + path_ + "` is damaged: " + c.writer_message);
    auto r = opened.instance->read_published_cached();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "`" + path_ + "` is damaged: " + c.reader_message);
  }
  // A record that fails its own checks: the reader reports the decode fault.
  CommitRecord bad;
  bad.commit_id = 3;
  // Equal to commit_id, which breaks the rule that the durable transaction is older: 3 is not
  // below 3.
  bad.durable_id = 3;
  bad.page_count = 2;
  bad.next_tree_id = 16;
  publish_record(path_, 2, bad, 2);
  auto r = opened.instance->read_published_cached();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "`" + path_ +
                                  "` is damaged: the record's durable transaction is not older "
                                  "than the record");
}

TEST_F(InstanceTest, AnEncryptedFileRefusesRecordsThatFailTheirMac) {
  std::array<uint8_t, 32> key_bytes;
  key_bytes.fill(0x42);
  const SecretKey key{ByteView(key_bytes)};
  const RecordMacKey mac{key.view(), testing::test_file_id()};
  CommitRecord r = testing::second_commit(true);
  seal_record_mac(&mac, 1, r);
  // Written before the open, so the selector already names a record with a valid MAC. Slot 0 keeps
  // commit 1, which has none.
  publish_record(path_, 1, r, 1);
  auto opened = open_test_instance(path_, 5s, 1s, key);
  ASSERT_TRUE(opened.instance->encrypted());
  ASSERT_TRUE(opened.instance->read_published_cached());
  auto state = opened.instance->read_published();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->slots[0]);  // commit 1 carries no MAC
  EXPECT_TRUE(state->slots[1]);

  // One flipped bit spoils the MAC and leaves the other fields as they were. The cached read
  // succeeded on the earlier bytes, so it must see that they changed and check the record again.
  r.mac[0] ^= 1;
  publish_record(path_, 1, r, 1);
  auto w = opened.instance->read_published();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "`" + path_ + "` is damaged: the published commit record fails its check");
  auto rd = opened.instance->read_published_cached();
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().text(), "`" + path_ + "` is damaged: the published commit record fails its MAC");
}

TEST_F(InstanceTest, TheReaderCacheSparesTheDecodeOfUnchangedBytes) {
  auto opened = open_test_instance(path_);
  auto first = opened.instance->read_published_cached();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->record.commit_id, 1u);
  EXPECT_TRUE(opened.instance->reader_cache.copy().valid);
  // The cache is valid at this point, so a read that relied on that flag without comparing the
  // bytes would return commit 1 again.
  publish_second(true);
  auto second = opened.instance->read_published_cached();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->record.commit_id, 2u);
  EXPECT_EQ(opened.instance->reader_cache.copy().slot, 1u);
}

TEST(DeferredDueTime, FromTheRecordsTimeAndTheDelay) {
  // Holds both clocks still, so the due times can be compared exactly.
  ManualClock clock;
  const MonoTime now = mono_now();
  const uint64_t real = real_now_micros();
  EXPECT_EQ(deferred_due_time(0, 1s), now);
  // A record stamped 5 s ahead is due at once; plain addition would put it off for 6 s.
  EXPECT_EQ(deferred_due_time(real + 5000000, 1s), now);  // a time in the future
  // The record is 400 ms old, so 600 ms of the 1 s delay remain. In the next case it is 2 s old,
  // and the result stops at now instead of lying in the past.
  EXPECT_EQ(deferred_due_time(real - 400000, 1s), now + 600ms);
  EXPECT_EQ(deferred_due_time(real - 2000000, 1s), now);
  // The largest delay yields no due time at all, rather than a sum that could overflow.
  EXPECT_EQ(deferred_due_time(real - 1, Duration::max()), std::nullopt);
}

TEST_F(InstanceTest, AForkedChildFindsItsHandlesClosedAndLeavesTheParentsLocks) {
  auto opened = open_test_instance(path_);
  // The pin and the writer are both taken before the fork, so the child inherits live guards for
  // each.
  auto pin = Instance::pin_published(opened.instance);
  ASSERT_TRUE(pin);
  auto writer = Instance::acquire_writer(opened.instance, 1s);
  ASSERT_TRUE(writer);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Test failures recorded in the child would stay in its own memory, so it counts them and
    // hands the number over as its exit status.
    int failures = 0;
    auto w = Instance::acquire_writer(opened.instance, 0s);
    if (w || !w.error().is<err::Closed>()) ++failures;
    auto r = Instance::pin_published(opened.instance);
    if (r || !r.error().is<err::Closed>()) ++failures;
    auto s = opened.instance->sync();
    if (s || s.error().text() != "the database has been closed") ++failures;
    // Releasing everything inherited: no lock released, no mutex touched.
    Instance::unpin_reader(opened.instance, pin->commit);
    writer->release();
    opened.instance.reset();
    // Ends the child without running exit handlers or destructors that belong to the parent's test
    // run.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Asked after the child has released its copies and exited, so a lock it had dropped would show
  // up as free here.
  LockHolderProcess other(path_);
  EXPECT_EQ(other.lock(kOpenByte, true), "held");
  EXPECT_EQ(other.lock(kWriterByte, true), "held");
  EXPECT_EQ(other.lock(kReaderBytesStart + pin->commit, true), "held");
  EXPECT_TRUE(opened.instance->writer_held());
  // The parent's guard still works: the child's release changed only the child's copy of it.
  writer->release();
  EXPECT_EQ(other.lock(kWriterByte, true), "ok");
}

}  // namespace
}  // namespace tamsor
