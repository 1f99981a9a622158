// Crash images of random workloads: at writes and syncs of a commit, the
// file as a crash could leave it (the last synced state plus any subset of
// the writes since, torn at sector boundaries) must recover to a commit at
// least as new as the last one reported durable, with exactly its data, and
// with free-space trees that a new write transaction accepts.
//
// TAMSOR_LONG_CRASH=1 runs at least ten thousand crash points.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "database/new_database.h"
#include "database/open_file.h"
#include "support/crash_files.h"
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

void run_workload(uint64_t seed, uint64_t crash_points) {
  testing::ScratchDir dir;
  std::mt19937_64 rng(seed);
  OpenOptions options = quiet_options();
  auto image = make_new_file_image("mem", options);
  ASSERT_TRUE(image);
  auto memory = testing::MemoryFile::make(image->page);

  std::map<CommitId, Contents> expected;
  expected[1] = Contents{};
  Contents current;
  CommitId durable = 1;
  Checker checker(dir.file("check.lock"));
  std::mutex mu;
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
  auto watched = std::make_shared<WatchedFile>(memory->open(), before);
  auto opened = open_instance(alone_locks(dir.file("work.lock")), watched, false, "mem", options, nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  auto instance = *opened;

  const std::string long_value(9000, 'L');
  while (checker.checked() < crash_points && !::testing::Test::HasFatalFailure()) {
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn) << txn.error().text();
    Contents next = current;
    const int ops = 1 + int(rng() % 40);
    for (int op = 0; op < ops; ++op) {
      std::string tree = "t" + std::to_string(rng() % 3);
      std::string key = "k" + std::to_string(rng() % 300);
      const uint64_t what = rng() % 10;
      if (what < 6) {
        std::string value = (rng() % 20 == 0) ? long_value + key : std::string(rng() % 200, char('a' + rng() % 26));
        ASSERT_TRUE((*txn)->put(B(tree), B(key), B(value)));
        next[tree][key] = value;
      } else if (what < 9) {
        ASSERT_TRUE((*txn)->delete_key(B(tree), B(key), DeleteMode(rng() % 2)));
        next[tree].erase(key);
      } else if (rng() % 8 == 0) {
        ASSERT_TRUE((*txn)->drop_tree(B(tree)));
        next.erase(tree);
      }
    }
    for (auto it = next.begin(); it != next.end();) it = it->second.empty() ? next.erase(it) : std::next(it);
    const CommitId id = (*txn)->commit_id();
    const bool deferred = rng() % 2 == 0;
    {
      std::lock_guard lock(mu);
      expected[id] = next;
    }
    Status committed = deferred ? WriteTxn::commit_deferred(std::move(*txn)) : WriteTxn::commit(std::move(*txn));
    ASSERT_TRUE(committed) << committed.error().text();
    current = std::move(next);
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

TEST(CrashWorkload, EveryCrashImageRecoversADurableCommitWithAllItsData) {
  const bool long_run = std::getenv("TAMSOR_LONG_CRASH") != nullptr;
  const uint64_t points = long_run ? 10000 : 300;
  const int seeds = long_run ? 8 : 2;
  for (int s = 0; s < seeds && !HasFatalFailure(); ++s) run_workload(0x5eed0000 + s, points / seeds);
}

}  // namespace
}  // namespace tamsor
