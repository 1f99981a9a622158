// Crash images of random workloads: at writes and syncs of a commit, the
// file as a crash could leave it (the last synced state plus any subset of
// the writes since, torn at sector boundaries) must recover to a commit at
// least as new as the last one reported durable, with exactly its data, and
// with free-space trees that a new write transaction accepts.
//
// Three workloads: random batches of puts, deletes and drops over small
// trees; single-object commits that change a record tree and two index trees
// over a preloaded file, as an object put with a unique and a plain index
// does (the commit that writes a few pages of deep trees and the catalog,
// free and retained trees); and deferred commits made durable by sync() or
// by the close of the instance, with crash images at every write and sync of
// that flush.
//
// TAMSOR_LONG_CRASH=1 runs at least ten thousand crash points.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <format>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "database/new_database.h"
#include "database/open_file.h"
#include "support/crash_files.h"
#include "support/eventually.h"
#include "support/memory_file.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using testing::alone_locks;
using testing::WatchedFile;

using Contents = std::map<std::string, std::map<std::string, std::string>>;  // tree -> key -> value

ByteView B(std::string_view s) { return as_bytes(s); }

OpenOptions quiet_options() {
  OpenOptions options;
  // No sync thread: durability changes only where the test makes them.
  options.deferred_delay = std::chrono::hours(24);
  return options;
}

// Opens an image as the only opener (recovery runs) and checks it.
class Checker {
 public:
  explicit Checker(std::string lock_path) : lock_path_(std::move(lock_path)) {}

  void check(const std::vector<uint8_t>& image, CommitId durable, const std::map<CommitId, Contents>& expected,
             bool mutate) {
    ++checked_;
    auto memory = testing::MemoryFile::make(image);
    auto opened = open_instance(alone_locks(lock_path_), memory->open(), false, "image", quiet_options(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    auto instance = *opened;
    auto read = ReadTxn::begin(instance);
    ASSERT_TRUE(read) << read.error().text();
    const CommitId c = (*read)->commit();
    ASSERT_GE(c, durable) << "recovered an older commit than one reported durable";
    auto it = expected.find(c);
    ASSERT_NE(it, expected.end()) << "recovered commit " << c << " was never made";
    for (const auto& [tree, entries] : it->second) {
      auto walk = (*read)->scan(B(tree));
      ASSERT_TRUE(walk) << walk.error().text();
      std::map<std::string, std::string> found;
      if (*walk) {
        for (;;) {
          auto item = (*walk)->next();
          ASSERT_TRUE(item) << item.error().text();
          if (!*item) break;
          found.emplace(std::string((*item)->key.begin(), (*item)->key.end()),
                        std::string((*item)->value.begin(), (*item)->value.end()));
        }
      }
      ASSERT_EQ(found, entries) << "tree " << tree << " of commit " << c;
      ASSERT_EQ(*(*read)->count(B(tree)), entries.size());
    }
    read->reset();
    if (!mutate) return;
    // The free tree and the retained tree must be sound enough for a writer.
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn) << txn.error().text();
    ASSERT_TRUE((*txn)->put(B("t0"), B("after-crash"), B("x")));
    auto committed = WriteTxn::commit(std::move(*txn));
    ASSERT_TRUE(committed) << committed.error().text();
  }

  uint64_t checked() const { return checked_; }

 private:
  std::string lock_path_;
  uint64_t checked_ = 0;
};

// Makes the changes of one transaction, mirrored into `next`.
using Workload = std::function<void(std::mt19937_64& rng, WriteTxn& txn, Contents& next)>;

// Random batches over three small trees, long values and drops among them.
void random_batch(std::mt19937_64& rng, WriteTxn& txn, Contents& next) {
  static const std::string long_value(9000, 'L');
  const int ops = 1 + int(rng() % 40);
  for (int op = 0; op < ops; ++op) {
    std::string tree = "t" + std::to_string(rng() % 3);
    std::string key = "k" + std::to_string(rng() % 300);
    const uint64_t what = rng() % 10;
    if (what < 6) {
      std::string value = (rng() % 20 == 0) ? long_value + key : std::string(rng() % 200, char('a' + rng() % 26));
      ASSERT_TRUE(txn.put(B(tree), B(key), B(value)));
      next[tree][key] = value;
    } else if (what < 9) {
      ASSERT_TRUE(txn.delete_key(B(tree), B(key), DeleteMode(rng() % 2)));
      next[tree].erase(key);
    } else if (rng() % 8 == 0) {
      ASSERT_TRUE(txn.drop_tree(B(tree)));
      next.erase(tree);
    }
  }
}

// One object a commit: a record under its key, an entry of a unique index
// (email -> key) and one of a plain index (group and key -> nothing), the
// old index entries of a replaced object deleted. The first commit loads
// enough objects for every tree to have branches.
void indexed_object(std::mt19937_64& rng, WriteTxn& txn, Contents& next) {
  constexpr uint64_t kLoaded = 1000;
  auto key_of = [](uint64_t id) { return std::format("{:08}", id); };
  auto put_object = [&](uint64_t id, uint64_t version, uint64_t group_number) {
    const std::string key = key_of(id);
    auto& records = next["records"];
    if (auto old = records.find(key); old != records.end()) {
      const std::string& record = old->second;
      const size_t bar = record.find('|');
      const std::string old_email = record.substr(0, bar);
      const std::string old_group = record.substr(bar + 1, 4);
      ASSERT_TRUE(txn.delete_key(B("by-email"), B(old_email), DeleteMode::IfPresent));
      next["by-email"].erase(old_email);
      ASSERT_TRUE(txn.delete_key(B("by-group"), B(old_group + key), DeleteMode::IfPresent));
      next["by-group"].erase(old_group + key);
    }
    const std::string email = std::format("user{}.{}@example.org", id, version);
    const std::string group = std::format("{:04}", group_number % 1000);
    const std::string record = email + "|" + group + std::string(20 + rng() % 40, char('a' + id % 26));
    ASSERT_TRUE(txn.put(B("records"), B(key), B(record)));
    records[key] = record;
    ASSERT_TRUE(txn.put(B("by-email"), B(email), B(key)));
    next["by-email"][email] = key;
    ASSERT_TRUE(txn.put(B("by-group"), B(group + key), B("")));
    next["by-group"][group + key] = "";
  };
  if (next.empty()) {
    for (uint64_t id = 0; id < kLoaded && !::testing::Test::HasFatalFailure(); ++id) put_object(id, 0, rng());
    return;
  }
  // Mostly replacements of stored objects, some new ones past the end.
  const uint64_t id = rng() % 4 == 0 ? kLoaded + rng() % 300 : rng() % kLoaded;
  put_object(id, rng() % 3, rng());
}

// What a run keeps: the file, each commit made and what it holds, and the
// newest commit known durable. The crash points read them under `mu`.
struct CrashRun {
  explicit CrashRun(uint64_t seed) : rng(seed) {
    auto image = make_new_file_image("mem", quiet_options());
    EXPECT_TRUE(image) << image.error().text();
    memory = testing::MemoryFile::make(image ? image->page : std::vector<uint8_t>());
    expected[1] = Contents{};
  }

  // The instance over the file, whose writes, syncs and length changes call
  // `before` first.
  std::shared_ptr<Instance> open(std::function<void()> before) {
    auto watched = std::make_shared<WatchedFile>(memory->open(), std::move(before));
    auto opened = open_instance(alone_locks(dir.file("work.lock")), watched, false, "mem", quiet_options(), nullptr);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
  }

  // One transaction of `workload`, committed deferred when `deferred` says
  // so once the workload is made; its id, or 0 after a failure.
  CommitId commit(const std::shared_ptr<Instance>& instance, const Workload& workload,
                  const std::function<bool()>& deferred) {
    auto txn = WriteTxn::begin(instance);
    EXPECT_TRUE(txn) << txn.error().text();
    if (!txn) return 0;
    Contents next = current;
    workload(rng, **txn, next);
    if (::testing::Test::HasFatalFailure()) return 0;
    for (auto it = next.begin(); it != next.end();) it = it->second.empty() ? next.erase(it) : std::next(it);
    const CommitId id = (*txn)->commit_id();
    const bool later = deferred();
    {
      std::lock_guard lock(mu);
      expected[id] = next;
    }
    Status committed = later ? WriteTxn::commit_deferred(std::move(*txn)) : WriteTxn::commit(std::move(*txn));
    EXPECT_TRUE(committed) << committed.error().text();
    if (!committed) return 0;
    current = std::move(next);
    return id;
  }

  testing::ScratchDir dir;
  std::mt19937_64 rng;
  std::shared_ptr<testing::MemoryFile> memory;
  std::mutex mu;
  std::map<CommitId, Contents> expected;
  Contents current;
  CommitId durable = 1;
  Checker checker{dir.file("check.lock")};
};

// Lets the instance go and waits for its teardown, which runs on the sync
// thread when that thread holds the instance at the moment: the teardown's
// writes call the crash-point hook, which reads the caller's locals.
void release_and_wait_for_teardown(std::shared_ptr<Instance>& instance) {
  if (!instance) return;
  const std::weak_ptr<const TeardownToken> teardown = instance->teardown_token();
  instance.reset();
  ASSERT_TRUE(testing::eventually([&] { return teardown.expired(); })) << "the instance outlived its last handle";
}

// Calls release_and_wait_for_teardown on every way out of a scope, so that
// the instance is gone before the hook's locals are.
struct ReleasedOnExit {
  std::shared_ptr<Instance>& instance;
  ~ReleasedOnExit() { release_and_wait_for_teardown(instance); }
};

void run_workload(uint64_t seed, uint64_t crash_points, const Workload& workload = random_batch) {
  CrashRun run(seed);
  auto& [dir, rng, memory, mu, expected, current, durable, checker] = run;
  uint64_t events = 0;
  bool checking = false;
  const uint64_t every = 3;
  auto before = [&] {
    std::lock_guard lock(mu);
    if (checking || checker.checked() >= crash_points || ++events % every != 0) return;
    checking = true;
    auto crashed = memory->random_crash_image(rng());
    checker.check(crashed, durable, expected, rng() % 4 == 0);
    checking = false;
  };
  auto instance = run.open(before);
  ReleasedOnExit released{instance};
  ASSERT_TRUE(instance);

  while (checker.checked() < crash_points && !::testing::Test::HasFatalFailure()) {
    const CommitId id = run.commit(instance, workload, [&] { return rng() % 2 == 0; });
    if (id == 0) return;
    std::lock_guard lock(mu);
    auto published = instance->published.copy();
    if (!published.not_durable) durable = id;
    if (rng() % 10 == 0) {
      mu.unlock();
      ASSERT_TRUE(instance->sync());
      mu.lock();
      durable = id;
    }
  }
}

// Rounds of an immediate commit and a few deferred ones, ended by sync() or
// by the close of the instance. At every write and sync of the flush that
// makes the deferred commits durable, crash images (every change since the
// last sync kept, none, and random subsets) must recover a commit at least as
// new as the last durable one, with all its data: the flush synchronises the
// pages and records of the deferred commits before the selector calls them
// durable.
void run_deferred_flushes(uint64_t seed, int rounds, int images_per_point) {
  CrashRun run(seed);
  // The teardown may run on a background thread that held the instance at
  // the moment of close: the crash points are taken under the run's mutex.
  auto& [dir, rng, memory, mu, expected, current, durable, checker] = run;
  bool flushing = false;
  int points = 0;
  auto before = [&] {
    std::lock_guard lock(mu);
    if (!flushing || ::testing::Test::HasFatalFailure()) return;
    ++points;
    const size_t pieces = memory->pending_pieces();
    for (int i = 0; i < images_per_point + 2 && !::testing::Test::HasFatalFailure(); ++i) {
      SCOPED_TRACE(std::format("crash point {}, image {} of {} pending pieces", points, i, pieces));
      std::vector<uint8_t> crashed = i == 0   ? memory->crash_image([](size_t) { return true; })
                                     : i == 1 ? memory->durable_image()
                                              : memory->random_crash_image(rng());
      checker.check(crashed, durable, expected, false);
    }
  };
  auto instance = run.open(before);
  ReleasedOnExit released{instance};
  ASSERT_TRUE(instance);
  for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
    const int deferred = 1 + int(rng() % 4);
    for (int c = 0; c <= deferred; ++c) {
      const CommitId id = run.commit(instance, random_batch, [&] { return c > 0; });
      if (id == 0) return;
      if (c == 0) durable = id;
    }
    ASSERT_TRUE(instance->published.copy().not_durable);
    const CommitId last = instance->published.copy().published()->commit_id;
    const bool close = round % 2 == 1;
    SCOPED_TRACE(
        std::format("round {}: {} deferred commits ended by {}", round, deferred, close ? "close" : "sync()"));
    int points_before;
    {
      std::lock_guard lock(mu);
      points_before = points;
      flushing = true;
    }
    if (close) {
      // The teardown of the last reference makes the deferred commits
      // durable; it ends by releasing the teardown token.
      release_and_wait_for_teardown(instance);
      if (::testing::Test::HasFatalFailure()) return;
    } else {
      ASSERT_TRUE(instance->sync());
    }
    int flush_points;
    {
      std::lock_guard lock(mu);
      flushing = false;
      flush_points = points - points_before;
    }
    ASSERT_EQ(flush_points, 2) << "the flush syncs the file, then writes the selector";
    durable = last;
    ASSERT_EQ(memory->pending_pieces(), 1u);  // the selector, not synced by itself
    checker.check(memory->crash_image([](size_t) { return false; }), durable, expected, false);
    if (close) {
      instance = run.open(before);
      ASSERT_TRUE(instance);
    }
  }
}

TEST(CrashWorkload, EveryCrashImageRecoversADurableCommitWithAllItsData) {
  const bool long_run = std::getenv("TAMSOR_LONG_CRASH") != nullptr;
  const uint64_t points = long_run ? 10000 : 300;
  const uint64_t seeds = long_run ? 8 : 2;
  for (uint64_t s = 0; s < seeds && !HasFatalFailure(); ++s) run_workload(0x5eed0000 + s, points / seeds);
}

TEST(CrashWorkload, SingleObjectIndexedCommitsRecoverADurableCommitWithAllItsData) {
  const bool long_run = std::getenv("TAMSOR_LONG_CRASH") != nullptr;
  const uint64_t points = long_run ? 4000 : 200;
  const uint64_t seeds = long_run ? 4 : 1;
  for (uint64_t s = 0; s < seeds && !HasFatalFailure(); ++s)
    run_workload(0x1d0b0000 + s, points / seeds, indexed_object);
}

TEST(CrashWorkload, DeferredCommitsEndedBySyncOrCloseRecoverAtEveryPointOfTheFlush) {
  const bool long_run = std::getenv("TAMSOR_LONG_CRASH") != nullptr;
  run_deferred_flushes(0xf1a50000, long_run ? 40 : 12, long_run ? 24 : 8);
}

}  // namespace
}  // namespace tamsor
