/*
 * Checks which nodes the cache keeps, what they weigh and how long its queue of keys grows, first
 * in small cases with exact numbers, then by a long random run. The random run applies each
 * operation to the cache and to a simple model, and compares size, weight and queue length after
 * every step. Both receive the same node pointers, so a lookup has to return the very same node,
 * not just an equal one. The last tests cover sole ownership of a node and the sizes of a store's
 * two caches.
 */
#include "storage/node_cache.h"
#include "storage/node_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

namespace tamsor {
namespace {

// The expected weights below rest on this shape: 100 page bytes plus 4 for each of the count
// offsets, so 104 for one entry and 108 for two.
NodePtr tiny_node(uint16_t count = 1) {
  NodeHeader h;
  h.commit = 1;
  h.tree = 16;
  h.count = count;
  return Node::build(std::vector<uint8_t>(100, 0), h, 0, std::vector<uint32_t>(count, 0), 0, 0);
}

PageTag tag_of(uint8_t b) {
  PageTag t{};
  t[0] = b;
  return t;
}

// With no budget every insert is over capacity, yet eviction stops at kMinEntries. Of 40 nodes the
// first 24 leave in order and 16 stay.
TEST(NodeCache, ZeroCapacityKeepsTheSixteenNewest) {
  NodeCache cache(0);
  for (PageNo p = 1; p <= 40; ++p) cache.insert(p, tag_of(1), tiny_node());
  EXPECT_EQ(cache.size(), 16u);
  for (PageNo p = 1; p <= 24; ++p) EXPECT_FALSE(cache.lookup(p, tag_of(1))) << p;
  for (PageNo p = 25; p <= 40; ++p) EXPECT_TRUE(cache.lookup(p, tag_of(1))) << p;
  EXPECT_EQ(cache.total_weight(), 16u * 104);
}

TEST(NodeCache, SameKeyTwiceCountsOnce) {
  NodeCache cache(1 << 20);
  cache.insert(7, tag_of(1), tiny_node());
  cache.insert(7, tag_of(1), tiny_node(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.queue_length(), 1u);
  EXPECT_EQ(cache.total_weight(), 108u);
  // Another tag of the same page is another key.
  cache.insert(7, tag_of(2), tiny_node());
  EXPECT_EQ(cache.size(), 2u);
}

// The budget is one byte short of 17 nodes: 16 weigh 1664 and fit in 1767, 17 weigh 1768 and do
// not.
TEST(NodeCache, ReinsertedKeyIsQueuedTwiceAndTheOlderEvictsIt) {
  NodeCache cache(17 * 104 - 1);
  cache.insert(1, tag_of(1), tiny_node());
  NodePtr taken = cache.remove(1, tag_of(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(cache.total_weight(), 0u);
  EXPECT_EQ(cache.queue_length(), 1u);
  // remove left the first key in the queue, so this insert queues it again, and the older copy
  // decides when the node goes.
  cache.insert(1, tag_of(1), taken);
  EXPECT_EQ(cache.queue_length(), 2u);
  for (PageNo p = 2; p <= 16; ++p) cache.insert(p, tag_of(1), tiny_node());
  EXPECT_EQ(cache.size(), 16u);
  cache.insert(17, tag_of(1), tiny_node());  // over capacity: the front key goes
  EXPECT_FALSE(cache.lookup(1, tag_of(1)));
  EXPECT_EQ(cache.size(), 16u);
  // The evicted node lives on for its holder.
  EXPECT_EQ(taken->count(), 1u);
}

// Each round leaves one dead key behind. With one node cached the limit is 2 * 1 + 64 = 66, so the
// 67th insert rebuilds the queue down to a single key.
TEST(NodeCache, QueueIsCompactedWhenRemovalsPileUp) {
  NodeCache cache(1 << 20);
  for (int round = 0; round < 100; ++round) {
    cache.insert(5, tag_of(1), tiny_node());
    cache.remove(5, tag_of(1));
  }
  cache.insert(6, tag_of(1), tiny_node());
  EXPECT_LE(cache.queue_length(), 2u * cache.size() + 64);
  EXPECT_TRUE(cache.lookup(6, tag_of(1)));
}

// The cache as the plain algorithm states it: an ordered map beside a FIFO of
// keys. The open-addressing table must behave exactly like it.
class ModelCache {
 public:
  explicit ModelCache(uint64_t capacity) : capacity_(capacity) {}
  const Node* lookup(PageNo p, const PageTag& t) const {
    auto it = map_.find({p, t});
    return it == map_.end() ? nullptr : it->second.get();
  }
  void insert(PageNo p, const PageTag& t, NodePtr node) {
    Key k{p, t};
    total_ += node->weight();
    auto it = map_.find(k);
    if (it != map_.end()) {
      total_ -= it->second->weight();
      it->second = std::move(node);
    } else {
      map_.emplace(k, std::move(node));
      queue_.push_back(k);
    }
    // Compaction runs before eviction, as in the cache; another order would make the queue lengths
    // differ. Walking from the back keeps the newest copy of a repeated key.
    if (queue_.size() > 2 * map_.size() + 64) {
      std::set<Key> seen;
      std::deque<Key> kept;
      for (auto q = queue_.rbegin(); q != queue_.rend(); ++q) {
        if (map_.contains(*q) && seen.insert(*q).second) kept.push_front(*q);
      }
      queue_ = std::move(kept);
    }
    while (total_ > capacity_ && map_.size() > NodeCache::kMinEntries && !queue_.empty()) {
      Key front = queue_.front();
      queue_.pop_front();
      auto victim = map_.find(front);
      // A key whose node was removed earlier frees no weight, so the loop goes on to the next one.
      if (victim == map_.end()) continue;
      total_ -= victim->second->weight();
      map_.erase(victim);
    }
  }
  NodePtr remove(PageNo p, const PageTag& t) {
    auto it = map_.find({p, t});
    if (it == map_.end()) return NodePtr();
    NodePtr n = std::move(it->second);
    map_.erase(it);
    total_ -= n->weight();
    return n;
  }
  size_t size() const { return map_.size(); }
  uint64_t total_weight() const { return total_; }
  size_t queue_length() const { return queue_.size(); }

 private:
  using Key = std::pair<PageNo, PageTag>;
  std::map<Key, NodePtr> map_;
  std::deque<Key> queue_;
  uint64_t total_ = 0;
  uint64_t capacity_;
};

TEST(NodeCache, AgreesWithThePlainAlgorithm) {
  // Capacities from "evict on every insert" to "never evict"; few pages and
  // tags, so that keys come back, collide in the table and are removed and
  // inserted again while still queued.
  for (uint64_t capacity : {uint64_t(0), uint64_t(40 * 110), uint64_t(700 * 110), uint64_t(1) << 30}) {
    // A fixed seed per capacity makes a failing step repeatable.
    std::mt19937_64 rng(capacity + 1);
    NodeCache cache(capacity);
    ModelCache model(capacity);
    for (int step = 0; step < 30000; ++step) {
      const PageNo page = 1 + rng() % 1500;
      const PageTag tag = tag_of(uint8_t(rng() % 3));
      const unsigned op = unsigned(rng() % 10);
      if (op < 6) {
        NodePtr node = tiny_node(uint16_t(1 + rng() % 8));
        cache.insert(page, tag, node);
        model.insert(page, tag, node);
      } else if (op < 8) {
        NodePtr a = cache.remove(page, tag);
        NodePtr b = model.remove(page, tag);
        ASSERT_EQ(a.get(), b.get()) << "step " << step;
      } else {
        ASSERT_EQ(cache.lookup(page, tag).get(), model.lookup(page, tag)) << "step " << step;
      }
      ASSERT_EQ(cache.size(), model.size()) << "step " << step;
      ASSERT_EQ(cache.total_weight(), model.total_weight()) << "step " << step;
      ASSERT_EQ(cache.queue_length(), model.queue_length()) << "step " << step;
    }
    // Random lookups sample only some keys, so the final sweep tries all 4500 and would expose one
    // that a shift or a growth of the table left unreachable.
    for (PageNo page = 1; page <= 1500; ++page) {
      for (uint8_t t = 0; t < 3; ++t) {
        ASSERT_EQ(cache.lookup(page, tag_of(t)).get(), model.lookup(page, tag_of(t))) << page;
      }
    }
  }
}

// sole_holder answers non-null only while a single reference exists, and does so again once the
// copy is dropped.
TEST(NodePtr, SoleHolder) {
  NodePtr a = tiny_node();
  EXPECT_NE(a.sole_holder(), nullptr);
  NodePtr b = a;
  EXPECT_EQ(a.sole_holder(), nullptr);
  b.reset();
  EXPECT_NE(a.sole_holder(), nullptr);
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

TEST(NodeStore, FieldOffsetCacheIsASixteenthOfTheNodeCache) {
  auto pager = std::make_shared<Pager>("/db", PageSeal::checksum(), nullptr, 4096);
  NodeStore store = NodeStore::make(pager, std::make_shared<NodeCache>(33554432));
  EXPECT_EQ(store.field_offsets->capacity(), 2097152u);
  EXPECT_EQ(store.nodes->capacity(), 33554432u);
}

}  // namespace
}  // namespace tamsor
