// Readers loading nodes from many threads while the writer copies nodes out
// of the shared cache and takes over those nobody else holds. Meant for the
// ThreadSanitizer build (see README); it also runs, shorter, in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "btree_harness.h"
#include "support/memory_file.h"

namespace tamsor::testing {
namespace {

ByteView B(const std::string& s) { return as_bytes(s); }

TEST(BtreeConcurrency, ReadersWhileTheWriterTakesNodesOver) {
  auto mem = MemoryFile::make();
  TreeHarness h(mem->open(), 4096, true, PageSeal::checksum(), 64 * 4096);
  h.retain_freed(true);      // snapshots keep every page they reach
  h.treat_commits_as_newer(true);  // every node is the writer's to take over when nobody holds it

  std::mutex mu;
  PageRef published;
  size_t published_count = 0;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> failures{0};

  auto reader = [&](unsigned id) {
    std::mt19937 rng(id);
    while (!done.load()) {
      PageRef root;
      size_t count;
      {
        std::lock_guard lock(mu);
        root = published;
        count = published_count;
      }
      auto c = Cursor::range(h.store(), h.tree(), root, KeyBound::unbounded(), KeyBound::unbounded(), rng() % 2);
      if (!c) {
        failures++;
        continue;
      }
      size_t seen = 0;
      for (;;) {
        auto item = c->next();
        if (!item) {
          failures++;
          break;
        }
        if (!*item) break;
        ++seen;
      }
      if (seen != count) failures++;
      reads++;
    }
  };

  std::vector<std::thread> readers;
  for (unsigned i = 0; i < 4; ++i) readers.emplace_back(reader, i);
  std::mt19937 rng(99);
  size_t count = 0;
  std::string value(60, 'v');
  for (int txn = 0; txn < 40; ++txn) {
    h.begin();
    for (int i = 0; i < 40; ++i) {
      std::string key = "k" + std::to_string(rng() % 3000);
      PutRequest p;
      p.key = B(key);
      p.value = B(value);
      auto r = Tree::put(h.store(), h.space(), h.tree(), h.root_slot(), p);
      ASSERT_TRUE(r) << r.error().text();
      if (*r == PutOutcome::Inserted) ++count;
    }
    ASSERT_TRUE(h.commit());
    std::lock_guard lock(mu);
    published = h.root();
    published_count = count;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace tamsor::testing
