#include "storage/node_cache.h"
#include "storage/node_store.h"

#include <gtest/gtest.h>

namespace tamsor {
namespace {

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

TEST(NodeCache, ReinsertedKeyIsQueuedTwiceAndTheOlderEvictsIt) {
  NodeCache cache(17 * 104 - 1);
  cache.insert(1, tag_of(1), tiny_node());
  NodePtr taken = cache.remove(1, tag_of(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(cache.total_weight(), 0u);
  EXPECT_EQ(cache.queue_length(), 1u);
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
