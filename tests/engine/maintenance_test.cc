// Closing a handle, changing the key of an encrypted file and upgrading the
// format of an open file: on real files, across processes, and at every
// write a crash could interrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <format>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "crypto/key_block.h"
#include "database/database.h"
#include "database/new_database.h"
#include "database/open_file.h"
#include "database/upgrade.h"
#include "engine/instance_fixture.h"
#include "engine/lock_holder_process.h"
#include "format/header.h"
#include "instance/background_ref.h"
#include "lock/lock_bytes.h"
#include "support/crash_files.h"
#include "support/eventually.h"
#include "support/instance_teardown.h"
#include "support/memory_file.h"
#include "support/peer_process.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "support/tree_entries.h"
#include "tools/check.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using testing::Entries;
using testing::put_entries;
using testing::read_entries;
using testing::read_file_bytes;

ByteView B(std::string_view s) { return as_bytes(s); }

// Cheap derivations: the tests open files many times.
constexpr PasswordHashing kFastHashing{256, 1, 1};

OpenOptions with_password(std::string_view password) {
  OpenOptions options;
  options.password_hashing = kFastHashing;
  options.set_password(B(password));
  return options;
}

OpenOptions with_key(uint8_t fill) {
  OpenOptions options;
  options.password_hashing = kFastHashing;
  std::vector<uint8_t> key(32, fill);
  options.set_key(key);
  return options;
}

Secret password_secret(std::string_view p) { return Secret::password(B(p)); }

Entries some_entries(int n, int round) {
  Entries e;
  for (int i = 0; i < n; ++i) e[std::format("k{:05}", i)] = std::format("value {} of round {}", i, round);
  return e;
}

// --- close -------------------------------------------------------------------

TEST(DatabaseClose, MakesADeferredCommitDurableAndReleasesTheInstance) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.deferred_delay = std::chrono::hours(1);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened) << opened.error().text();
  std::weak_ptr<Instance> weak = *opened;
  ASSERT_TRUE(put_entries(*opened, some_entries(10, 1), true));
  EXPECT_TRUE(read_file_bytes(path)[kSelectorOffset] & 4) << "the commit was meant to be deferred";

  Database db{std::move(*opened), nullptr};
  ASSERT_TRUE(Database::close(std::move(db)));
  // Durable as close returns, whoever still holds the instance.
  EXPECT_FALSE(read_file_bytes(path)[kSelectorOffset] & 4);
  // The handle's reference is gone; a background thread (the sync thread
  // woken by the flush, the keeper) may still be ending a pass that holds
  // the instance for a moment, never for longer.
  EXPECT_TRUE(testing::released_soon(weak));
  testing::wait_for_teardown(path);
  auto again = open_database_file(path, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(read_entries(*again), some_entries(10, 1));
}

TEST(DatabaseClose, ADurableCommitNeedsNoWriter) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(50);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(put_entries(*opened, some_entries(3, 1)));
  // Another handle of the instance holds the writer throughout.
  auto writer = Instance::acquire_writer(*opened, std::chrono::seconds(1));
  ASSERT_TRUE(writer);
  Database db{*opened, nullptr};
  EXPECT_TRUE(Database::close(std::move(db)));
}

TEST(DatabaseClose, ReleasesTheReferencesEvenWhenTheSyncFails) {
  testing::ScratchDir dir;
  auto opened = open_database_file(dir.file("db"), {});
  ASSERT_TRUE(opened);
  std::weak_ptr<Instance> weak = *opened;
  (*opened)->mark_failed();
  Database db{std::move(*opened), nullptr};
  auto closed = Database::close(std::move(db));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), ErrorCode::SyncFailed);
  EXPECT_TRUE(weak.expired());
}

// A close that finds the writer held by another process gives up with BUSY
// one busy timeout after it began: its own flush's wait and the wait of the
// teardown that its release brings about share one deadline. The deferred
// commit stays published and not durable, and nothing of it is lost: a handle
// that stays open keeps it and its release flushes it; with the last handle
// gone, the file holds it and a later open's sync makes it durable.
TEST(DatabaseClose, AWriterHeldElsewhereFailsItWithBusyAfterOneBusyTimeout) {
  for (const bool another_handle : {false, true}) {
    SCOPED_TRACE(another_handle ? "another handle stays open" : "the last handle");
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    OpenOptions options;
    options.busy_timeout = 500ms;
    options.deferred_delay = std::chrono::hours(1);
    auto opened = open_database_file(path, options);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(put_entries(*opened, some_entries(10, 1)));
    ASSERT_TRUE(put_entries(*opened, some_entries(10, 2), true));
    testing::LockHolderProcess other(path);
    ASSERT_EQ(other.lock(kWriterByte, true), "ok");
    std::shared_ptr<Instance> kept = another_handle ? *opened : nullptr;
    const std::weak_ptr<const TeardownToken> token = (*opened)->teardown_token();
    {
      ManualClock clock;
      const MonoTime began = mono_now();
      Status closed = Database::close(Database{std::move(*opened), nullptr});
      EXPECT_EQ(mono_now() - began, 500ms);
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().code(), ErrorCode::Busy) << closed.error().text();
    }
    EXPECT_NE(token.expired(), another_handle);
    EXPECT_TRUE(read_file_bytes(path)[kSelectorOffset] & 4) << "published, not durable";
    ASSERT_EQ(other.unlock(kWriterByte), "ok");
    if (another_handle) {
      EXPECT_TRUE(kept->deferred.lock()->commit);
      kept.reset();  // the teardown flushes it
    } else {
      testing::wait_for_teardown(path);
      auto again = open_database_file(path, {});
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(read_entries(*again), some_entries(10, 2));
      ASSERT_TRUE((*again)->sync());
    }
    testing::wait_for_teardown(path);
    EXPECT_FALSE(read_file_bytes(path)[kSelectorOffset] & 4);
    auto fresh = open_database_file(path, {});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(read_entries(*fresh), some_entries(10, 2));
  }
}

// A close run on a thread of its own and timed on the clock (a hand-moved
// one, in the tests below).
class CloseOnAThread {
 public:
  explicit CloseOnAThread(std::shared_ptr<Instance> instance)
      : began_(mono_now()), thread_([this, instance = std::move(instance)]() mutable {
          closed_ = Database::close(Database{std::move(instance), nullptr});
          ended_ = mono_now();
          done_ = true;
        }) {}
  ~CloseOnAThread() {
    if (thread_.joinable()) thread_.join();
  }
  CloseOnAThread(const CloseOnAThread&) = delete;
  CloseOnAThread& operator=(const CloseOnAThread&) = delete;

  std::thread::id id() const { return thread_.get_id(); }
  bool done() const { return done_; }
  // Waits for the close to end: what it returned, and how long it took.
  std::pair<Status, MonoTime::duration> join() {
    thread_.join();
    return {closed_, ended_ - began_};
  }

 private:
  const MonoTime began_;
  Status closed_;
  MonoTime ended_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once everything it sets is made
};

// A background thread may hold the instance for a while as close lets go of
// the last handle (the sync thread waits up to a second for the writer), so
// that the teardown is the thread's to run once it lets go: a close whose own
// flush found the writer busy does not wait for that beyond its deadline,
// one busy timeout after it began.
TEST(DatabaseClose, ABusyCloseDoesNotOutwaitABackgroundThread) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.busy_timeout = 300ms;
  options.deferred_delay = std::chrono::hours(1);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(put_entries(*opened, some_entries(10, 1)));
  ASSERT_TRUE(put_entries(*opened, some_entries(10, 2), true));
  testing::LockHolderProcess other(path);
  ASSERT_EQ(other.lock(kWriterByte, true), "ok");
  const std::weak_ptr<const TeardownToken> token = (*opened)->teardown_token();
  // Held as the sync thread holds it while it waits, until close returned.
  BackgroundHold background = BackgroundRef(*opened).lock();
  ASSERT_TRUE(background);
  {
    ManualClock clock;
    CloseOnAThread close(std::move(*opened));
    const bool returned = testing::eventually([&] { return close.done(); });
    EXPECT_TRUE(returned) << "close waits for the background thread";
    EXPECT_FALSE(token.expired());
    background.reset();  // the teardown runs here: one more attempt at the writer, no longer wait
    const auto [closed, took] = close.join();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), ErrorCode::Busy) << closed.error().text();
    if (returned) {
      EXPECT_EQ(took, 300ms);
    }
  }
  EXPECT_TRUE(token.expired());
  EXPECT_TRUE(read_file_bytes(path)[kSelectorOffset] & 4) << "published, not durable";
  ASSERT_EQ(other.unlock(kWriterByte), "ok");
  testing::wait_for_teardown(path);
  auto again = open_database_file(path, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_entries(*again), some_entries(10, 2));
  ASSERT_TRUE((*again)->sync());
  EXPECT_FALSE(read_file_bytes(path)[kSelectorOffset] & 4);
}

// Background threads take and drop their holds all the time (the keeper on
// every pass): a close that lets go of the last handle meanwhile waits for
// the teardown all the same, never taking a hold that came and went while it
// counted the references for a handle kept elsewhere.
TEST(DatabaseClose, WaitsForTheTeardownWhileBackgroundHoldsComeAndGo) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(std::format("round {}", round));
    auto opened = open_database_file(path, {});
    ASSERT_TRUE(opened) << opened.error().text();
    const std::weak_ptr<const TeardownToken> token = (*opened)->teardown_token();
    const BackgroundRef ref(*opened);
    BackgroundHold kept = ref.lock();  // until a while after close let go
    std::atomic<bool> closed{false};
    std::thread churn([&] {
      while (!closed) BackgroundHold passing = ref.lock();
    });
    std::thread holder([&] {
      std::this_thread::sleep_for(20ms);
      kept.reset();
    });
    EXPECT_TRUE(Database::close(Database{std::move(*opened), nullptr}));
    EXPECT_TRUE(token.expired()) << "close returned before the teardown";
    closed = true;
    churn.join();
    holder.join();
  }
}

// The sync thread holds the writer through its hold of the instance while
// its write of the durable selector is under way (the kernel slow to return
// from it): a close of the last handle meanwhile counts that as the thread's
// hold, not as a handle kept elsewhere, and returns only once the teardown
// the thread runs as it lets go has closed the file.
TEST(DatabaseClose, TheLastCloseWaitsWhileTheSyncThreadHoldsTheWriter) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  testing::write_test_database(path);
  const uint64_t now = real_now_micros();
  testing::publish_record(path, 1, testing::second_commit(false, now), 5);
  auto opened = testing::open_test_instance(path);
  auto gate = std::make_shared<testing::WriteGate>();
  opened.calls->hold_selector_writes(gate);
  testing::note_own_deferred_commit(*opened.instance, now, deadline_after(0ms));
  ASSERT_TRUE(testing::eventually([&] { return gate->holding(); }));
  ASSERT_EQ(testing::read_selector(path), 1) << "the durable selector is written, its call not yet returned";

  const std::weak_ptr<const TeardownToken> token = opened.instance->teardown_token();
  std::atomic<bool> returned{false};
  bool open_when_returned = false;
  Status closed;
  std::thread closer([&, instance = std::move(opened.instance)]() mutable {
    closed = Database::close(Database{std::move(instance), nullptr});
    open_when_returned = !token.expired();
    returned = true;
  });
  // A close that does not wait for the thread returns within moments.
  const auto bound = std::chrono::steady_clock::now() + 500ms;
  while (!returned && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  gate->open();
  closer.join();
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(open_when_returned) << "close returned before the teardown";
  testing::LockHolderProcess other(path);
  EXPECT_EQ(other.lock(kOpenByte, true), "ok") << "every lock went with the teardown";
}

// A close whose flush waits first for a thread of its own process that holds
// the writer, and then for another process to which that writer passed,
// gives up one busy timeout after it began: the wait for the other process
// gets what is left of the timeout, not a fresh one.
TEST(DatabaseClose, AWriterPassedFromAThreadToAnotherProcessFailsItWithBusyAfterOneBusyTimeout) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.busy_timeout = 500ms;
  options.deferred_delay = std::chrono::hours(1);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(put_entries(*opened, some_entries(10, 1)));
  ASSERT_TRUE(put_entries(*opened, some_entries(10, 2), true));
  testing::LockHolderProcess other(path);
  auto held = Instance::acquire_writer(*opened, 0s);  // as a thread's write transaction would
  ASSERT_TRUE(held);
  FileLocks& locks = (*opened)->locks();
  {
    ManualClock clock;
    CloseOnAThread close(std::move(*opened));
    // Time moves once the close waits for the thread's writer, its deadline
    // taken.
    ASSERT_TRUE(testing::eventually([&] { return clock.has_waited(close.id()); }));
    clock.advance(300ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(close.done());
    // The byte passes to the other process before the thread lets go of the
    // in-process writer, so the close goes on to wait for that process.
    ASSERT_TRUE(locks.unlock(kWriterByte));
    ASSERT_EQ(other.lock(kWriterByte, true), "ok");
    held->release();
    const auto [closed, took] = close.join();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), ErrorCode::Busy) << closed.error().text();
    EXPECT_EQ(took, 500ms);
  }
  EXPECT_TRUE(read_file_bytes(path)[kSelectorOffset] & 4) << "published, not durable";
  ASSERT_EQ(other.unlock(kWriterByte), "ok");
  testing::wait_for_teardown(path);
  auto again = open_database_file(path, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_entries(*again), some_entries(10, 2));
}

// A forked child's close answers CLOSED at once, even when a parent thread
// was itself closing a handle of the instance at the fork and held the
// instance's record of running closes: that thread is not in the child to
// let go of it. The parent's deferred commit is the parent's to flush.
TEST(DatabaseClose, AForkedChildsCloseReturnsClosedAtOnceWhateverAParentThreadHeld) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.deferred_delay = std::chrono::hours(1);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(put_entries(*opened, some_entries(10, 1), true));
  std::atomic<bool> holding{false};
  std::atomic<bool> forked{false};
  std::thread holder([&, watch = (*opened)->release_watch()] {
    auto closing = watch->closing.lock();
    holding = true;
    while (!forked) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // a child stuck on the inherited mutex dies of it
    Status closed = Database::close(Database{*opened, nullptr});
    _exit(!closed && closed.error().text() == "the database has been closed" ? 0 : 1);
  }
  forked = true;
  holder.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(read_file_bytes(path)[kSelectorOffset] & 4) << "the child flushed nothing";
  EXPECT_TRUE(Database::close(Database{std::move(*opened), nullptr}));
  EXPECT_FALSE(read_file_bytes(path)[kSelectorOffset] & 4);
}

// --- rekey -------------------------------------------------------------------

TEST(DatabaseRekey, APlainFileIsRefusedAndLeftAlone) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened);
  ASSERT_TRUE(put_entries(*opened, some_entries(5, 1)));
  const auto before = read_file_bytes(path);
  Database db{*opened, nullptr};
  auto r = db.set_key(password_secret("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(
      r.error().text(),
      std::format("`{}` is not encrypted; copying it into an encrypted database is the way to encrypt it", path));
  EXPECT_EQ(read_file_bytes(path), before);
}

struct RekeyCase {
  const char* name;
  OpenOptions before;
  OpenOptions after;
  Secret secret;
};

TEST(DatabaseRekey, EverySlotHoldsTheNewKeyBlockAndOnlyTheNewSecretOpens) {
  std::vector<RekeyCase> cases;
  cases.push_back({"password to password", with_password("old"), with_password("new"), password_secret("new")});
  cases.push_back({"key to key", with_key(1), with_key(2), Secret::key(std::vector<uint8_t>(32, 2))});
  cases.push_back({"key to password", with_key(1), with_password("pw"), password_secret("pw")});
  for (RekeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    auto opened = open_database_file(path, c.before);
    ASSERT_TRUE(opened) << opened.error().text();
    // Three commits: all three slots hold records under the old secret.
    for (int round = 1; round <= 3; ++round) ASSERT_TRUE(put_entries(*opened, some_entries(20, round)));
    const auto old_block = (*opened)->published.copy().published()->key_block;

    Database db{*opened, nullptr};
    ASSERT_TRUE(db.set_key(c.secret));

    auto state = (*opened)->read_published();
    ASSERT_TRUE(state);
    int present = 0;
    for (const auto& slot : state->slots) {
      if (!slot) continue;
      ++present;
      EXPECT_EQ(slot->key_block, state->published()->key_block);
      EXPECT_NE(slot->key_block, old_block);
    }
    EXPECT_EQ(present, 3);
    if (c.secret.as_password()) {
      // Derived with the hashing the file was opened with.
      KeyBlock block = KeyBlock::decode(state->published()->key_block.data());
      EXPECT_EQ(block.hashing, kFastHashing);
    }

    auto old_open = open_database_file(path, c.before);
    ASSERT_FALSE(old_open);
    EXPECT_EQ(old_open.error().code(), ErrorCode::WrongKey);
    ASSERT_TRUE(open_database_file(path, c.after));
    // A cold open, once this process has let go.
    db = Database{};
    opened->reset();
    EXPECT_FALSE(open_database_file(path, c.before));
    auto cold = open_database_file(path, c.after);
    ASSERT_TRUE(cold) << cold.error().text();
    EXPECT_EQ(read_entries(*cold), some_entries(20, 3));
  }
}

// Opens an image alone with a secret; the entries of "t" when it opens.
std::optional<Entries> open_image(const std::vector<uint8_t>& image, const std::string& lock_path,
                                  const OpenOptions& options) {
  auto memory = testing::MemoryFile::make(image);
  auto opened = open_instance(testing::alone_locks(lock_path), memory->open(), false, "image", options, nullptr);
  if (!opened) {
    EXPECT_EQ(opened.error().code(), ErrorCode::WrongKey) << opened.error().text();
    return std::nullopt;
  }
  return read_entries(*opened);
}

TEST(DatabaseRekey, EveryCrashImageOpensWithOneOfTheSecretsAndHoldsAllData) {
  testing::ScratchDir dir;
  OpenOptions old_options = with_password("old");
  old_options.deferred_delay = std::chrono::hours(24);
  OpenOptions new_options = with_password("new");
  auto image = make_new_file_image("mem", old_options);
  ASSERT_TRUE(image);
  auto memory = testing::MemoryFile::make(image->page);
  std::mt19937_64 rng(7);
  const Entries data = some_entries(40, 1);
  bool watching = false;
  int images = 0;
  int agreeing = 0;
  auto before = [&] {
    if (!watching) return;
    watching = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto crashed =
          attempt == 0 ? memory->crash_image([](size_t) { return true; }) : memory->random_crash_image(rng());
      ++images;
      auto with_old = open_image(crashed, dir.file("old.lock"), old_options);
      auto with_new = open_image(crashed, dir.file("new.lock"), new_options);
      ASSERT_TRUE(with_old || with_new) << "neither secret opens a crash image";
      // When every valid record holds one key block, one secret opens it.
      SecretKey mac = derive_subkey(*image->data_key);
      RecordMacKey record_key{mac.view(), image->header.file_id};
      PublishedState slots = PublishedState::decode_slots(ByteView(crashed).first(kHeaderAreaSize), &record_key);
      std::set<std::array<uint8_t, kKeyBlockSize>> blocks;
      for (const auto& slot : slots.slots) {
        if (slot) blocks.insert(slot->key_block);
      }
      if (blocks.size() == 1) {
        EXPECT_NE(with_old.has_value(), with_new.has_value());
        ++agreeing;
      }
      if (with_old) {
        EXPECT_EQ(*with_old, data);
      }
      if (with_new) {
        EXPECT_EQ(*with_new, data);
      }
    }
    watching = true;
  };
  auto watched = std::make_shared<testing::WatchedFile>(memory->open(), before);
  auto opened = open_instance(testing::alone_locks(dir.file("work.lock")), watched, false, "mem", old_options,
                              &*image->data_key);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(put_entries(*opened, data));
  ASSERT_TRUE(put_entries(*opened, data));
  watching = true;
  Database db{*opened, nullptr};
  ASSERT_TRUE(db.set_key(password_secret("new")));
  watching = false;
  EXPECT_GT(images, 10);
  EXPECT_GT(agreeing, 0);
  // Once done, only the new secret opens.
  auto done = memory->contents();
  EXPECT_FALSE(open_image(done, dir.file("old.lock"), old_options));
  EXPECT_EQ(open_image(done, dir.file("new.lock"), new_options), data);
}

// --- format upgrade ---------------------------------------------------------

OpenOptions format5() {
  OpenOptions options;
  options.upgrade_format = false;
  return options;
}

TEST(FormatUpgrade, AnOpenFileAloneBecomesFormat6) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, format5());
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ((*opened)->format_version(), 5u);
  ASSERT_TRUE(put_entries(*opened, some_entries(300, 1)));

  auto upgraded = upgrade_format(*opened);
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_TRUE(*upgraded);
  EXPECT_EQ((*opened)->format_version(), 6u);
  auto bytes = read_file_bytes(path);
  EXPECT_EQ(bytes[8], 6);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 64, bytes.begin() + 128));
  // Already at 6: nothing to do.
  auto again = upgrade_format(*opened);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Writers go on, now in varint leaves; the writer and the gate are free.
  ASSERT_TRUE(put_entries(*opened, some_entries(300, 2)));
  EXPECT_FALSE((*opened)->writer_held());
  EXPECT_FALSE((*opened)->locks().gate_held());
  opened->reset();
  auto cold = open_database_file(path, format5());
  ASSERT_TRUE(cold);
  EXPECT_EQ((*cold)->format_version(), 6u);
  EXPECT_EQ(read_entries(*cold), some_entries(300, 2));
}

TEST(FormatUpgrade, AnotherProcessWithTheFileOpenMakesItBusyAndBothGoOn) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options = format5();
  options.busy_timeout = std::chrono::milliseconds(200);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(put_entries(*opened, some_entries(50, 1)));
  testing::PeerProcess peer({testing::test_program("db_peer"), "read", path});
  ASSERT_EQ(peer.read_line(), "ready 50");

  auto upgraded = upgrade_format(*opened);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().code(), ErrorCode::Busy);
  EXPECT_EQ((*opened)->format_version(), 5u);
  EXPECT_FALSE((*opened)->writer_held());
  EXPECT_FALSE((*opened)->locks().gate_held());
  EXPECT_EQ(read_file_bytes(path)[8], 5);

  ASSERT_TRUE(put_entries(*opened, some_entries(50, 2)));
  EXPECT_EQ(read_entries(*opened), some_entries(50, 2));
  peer.send_line("check");
  EXPECT_EQ(peer.read_line(), "same");
  peer.close_input();
  EXPECT_EQ(peer.wait(), 0);
  // Alone now: the upgrade goes through.
  auto later = upgrade_format(*opened);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_TRUE(*later);
}

TEST(FormatUpgrade, EveryCrashImageOpensAsFormat5Or6WithItsData) {
  testing::ScratchDir dir;
  OpenOptions options = format5();
  options.deferred_delay = std::chrono::hours(24);
  auto image = make_new_file_image("mem", options);
  ASSERT_TRUE(image);
  auto memory = testing::MemoryFile::make(image->page);
  const Entries data = some_entries(100, 1);
  bool watching = false;
  std::set<uint32_t> versions;
  std::mt19937_64 rng(11);
  auto before = [&] {
    if (!watching) return;
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto crashed = attempt == 0   ? memory->crash_image([](size_t) { return true; })
                     : attempt == 1 ? memory->crash_image([](size_t) { return false; })
                                    : memory->random_crash_image(rng());
      auto mem = testing::MemoryFile::make(crashed);
      auto reopened =
          open_instance(testing::alone_locks(dir.file("check.lock")), mem->open(), false, "image", options, nullptr);
      ASSERT_TRUE(reopened) << reopened.error().text();
      const uint32_t v = (*reopened)->format_version();
      EXPECT_TRUE(v == 5 || v == 6) << v;
      versions.insert(v);
      EXPECT_EQ(read_entries(*reopened), data);
    }
  };
  auto watched = std::make_shared<testing::WatchedFile>(memory->open(), before);
  auto opened = open_instance(testing::alone_locks(dir.file("work.lock")), watched, false, "mem", options, nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(put_entries(*opened, data));
  watching = true;
  auto upgraded = upgrade_format(*opened);
  watching = false;
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_TRUE(*upgraded);
  EXPECT_EQ(versions, (std::set<uint32_t>{5, 6}));
}

// A new format-5 file in memory, opened alone (a null instance, after a
// failure, when it could not be).
struct MemoryFormat5 {
  std::shared_ptr<testing::MemoryFile> memory;
  std::shared_ptr<Instance> instance;
};
MemoryFormat5 open_format5_in_memory(const testing::ScratchDir& dir) {
  auto image = make_new_file_image("mem", format5());
  EXPECT_TRUE(image) << image.error().text();
  if (!image) return {};
  auto memory = testing::MemoryFile::make(image->page);
  auto opened =
      open_instance(testing::alone_locks(dir.file("work.lock")), memory->open(), false, "mem", format5(), nullptr);
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  return {std::move(memory), std::move(*opened)};
}

TEST(FormatUpgrade, AFailedSyncLeavesVersion5AndReleasesEverything) {
  testing::ScratchDir dir;
  auto [memory, opened] = open_format5_in_memory(dir);
  ASSERT_TRUE(opened);
  memory->fail_call(testing::FileCall::Sync, 1, EIO);
  auto upgraded = upgrade_format(opened);
  ASSERT_FALSE(upgraded);
  EXPECT_EQ(upgraded.error().code(), ErrorCode::SyncFailed);
  EXPECT_EQ(opened->format_version(), 5u);
  EXPECT_FALSE(opened->writer_held());
  EXPECT_FALSE(opened->locks().gate_held());
}

// A sync that fails during the upgrade, at any of its three, leaves the
// outcome of the header's writes unknown: the instance fails as after any
// failed sync, so nothing that follows on it reports success (a commit that
// did would claim a durability no sync gave it). A new open finds the file
// at format 5 or 6 with every entry.
TEST(FormatUpgrade, AFailedSyncFailsTheInstanceForEveryCallThatFollows) {
  const Entries data = some_entries(100, 1);
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(std::format("sync #{} of the upgrade fails", nth));
    testing::ScratchDir dir;
    auto [memory, opened] = open_format5_in_memory(dir);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(put_entries(opened, data));
    memory->fail_call(testing::FileCall::Sync, nth, EIO);
    auto upgraded = upgrade_format(opened);
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().code(), ErrorCode::SyncFailed) << upgraded.error().text();
    memory->clear_faults();
    EXPECT_TRUE(opened->failed());

    auto committed = put_entries(opened, some_entries(100, 2));
    ASSERT_FALSE(committed) << "a commit after the failed sync returned as if durable";
    EXPECT_EQ(committed.error().code(), ErrorCode::SyncFailed) << committed.error().text();
    auto synced = opened->sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().code(), ErrorCode::SyncFailed) << synced.error().text();
    auto again = upgrade_format(opened);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::SyncFailed) << again.error().text();
    opened.reset();

    auto fresh = testing::MemoryFile::make(memory->contents());
    auto reopened =
        open_instance(testing::alone_locks(dir.file("check.lock")), fresh->open(), false, "mem", format5(), nullptr);
    ASSERT_TRUE(reopened) << reopened.error().text();
    const uint32_t version = (*reopened)->format_version();
    EXPECT_TRUE(version == 5 || version == 6) << version;
    auto report = check_database(*reopened);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->sound()) << report->problems.front().message;
    EXPECT_EQ(read_entries(*reopened), data);
  }
}

// Neither a failed instance nor a forked child's copy may answer "nothing to
// do": both are refused first, for a file at either format.
TEST(FormatUpgrade, AFailedInstanceIsRefusedWhateverTheFormat) {
  for (bool upgraded_already : {false, true}) {
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    auto opened = open_database_file(path, upgraded_already ? OpenOptions{} : format5());
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ((*opened)->format_version(), upgraded_already ? 6u : 5u);
    (*opened)->mark_failed();
    auto upgraded = upgrade_format(*opened);
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().code(), ErrorCode::SyncFailed);
    EXPECT_EQ(upgraded.error().text(), Error::sync_failed(path).text());
    EXPECT_FALSE((*opened)->writer_held());
    EXPECT_EQ(read_file_bytes(path)[8], upgraded_already ? 6 : 5);
  }
}

TEST(FormatUpgrade, AForkedChildIsRefusedWhateverTheFormat) {
  for (bool upgraded_already : {false, true}) {
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    auto opened = open_database_file(path, upgraded_already ? OpenOptions{} : format5());
    ASSERT_TRUE(opened) << opened.error().text();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto upgraded = upgrade_format(*opened);
      ::_exit(!upgraded && upgraded.error().code() == ErrorCode::Closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file_bytes(path)[8], upgraded_already ? 6 : 5);
  }
}

}  // namespace
}  // namespace tamsor
