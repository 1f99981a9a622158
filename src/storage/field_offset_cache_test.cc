#include "storage/field_offset_cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace tamsor {
namespace {

PageTag tag_of(uint8_t b) {
  PageTag t{};
  t.fill(b);
  return t;
}

FieldOffsetCache::Item item(PageNo page, uint8_t tag, size_t entries, uint16_t value = 7) {
  return {page, tag_of(tag), FieldOffsets(entries, value)};
}

std::vector<FieldOffsetCache::Item> items(std::initializer_list<FieldOffsetCache::Item> list) {
  return std::vector<FieldOffsetCache::Item>(list);
}

TEST(FieldOffsetCacheTest, CapacityIsOneSixteenthOfTheNodeCache) {
  EXPECT_EQ(FieldOffsetCache::capacity_for_node_cache(33554432), 2097152u);
  EXPECT_EQ(FieldOffsetCache::capacity_for_node_cache(15), 0u);
}

TEST(FieldOffsetCacheTest, LookupsAreByPageTagAndField) {
  FieldOffsetCache cache(1 << 20);
  cache.insert(3, items({item(10, 1, 4, 40), item(11, 1, 2, 0xFFFF)}));
  auto hit = cache.get(10, tag_of(1), 3);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, FieldOffsets(4, 40));
  EXPECT_EQ((*cache.get(11, tag_of(1), 3))[0], kFieldOffsetUnknown);
  EXPECT_EQ(cache.get(10, tag_of(2), 3), nullptr);  // another version of the page
  EXPECT_EQ(cache.get(10, tag_of(1), 4), nullptr);  // another field
  EXPECT_EQ(cache.get(12, tag_of(1), 3), nullptr);
  EXPECT_EQ(cache.bytes_in_use(), 12u);
}

TEST(FieldOffsetCacheTest, ZeroCapacityKeepsNothing) {
  FieldOffsetCache cache(FieldOffsetCache::capacity_for_node_cache(15));
  cache.insert(1, items({item(1, 1, 1)}));
  EXPECT_EQ(cache.get(1, tag_of(1), 1), nullptr);
  EXPECT_EQ(cache.bytes_in_use(), 0u);
}

TEST(FieldOffsetCacheTest, ReplacingAnEntryCountsItOnce) {
  FieldOffsetCache cache(1000);
  cache.insert(1, items({item(5, 9, 10, 1)}));
  cache.insert(1, items({item(5, 9, 10, 2)}));
  EXPECT_EQ(cache.bytes_in_use(), 20u);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ((*cache.get(5, tag_of(9), 1))[0], 2);
}

TEST(FieldOffsetCacheTest, EvictionIsFirstInFirstOutAtTheEndOfAnInsert) {
  FieldOffsetCache cache(100);  // 50 offsets
  cache.insert(1, items({item(1, 1, 20), item(2, 1, 20)}));
  auto held = cache.get(1, tag_of(1), 1);
  cache.get(1, tag_of(1), 1);  // use does not protect an entry
  cache.insert(1, items({item(3, 1, 20)}));
  EXPECT_EQ(cache.get(1, tag_of(1), 1), nullptr);
  EXPECT_NE(cache.get(2, tag_of(1), 1), nullptr);
  EXPECT_NE(cache.get(3, tag_of(1), 1), nullptr);
  EXPECT_EQ(cache.bytes_in_use(), 80u);
  // A scan keeps using an array the cache has since evicted.
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->size(), 20u);

  // One array larger than the budget evicts everything, then itself.
  cache.insert(1, items({item(4, 1, 51)}));
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.bytes_in_use(), 0u);

  // Within one insert, additions come first and evictions after.
  cache.insert(1, items({item(5, 1, 30), item(6, 1, 30)}));
  EXPECT_EQ(cache.get(5, tag_of(1), 1), nullptr);
  EXPECT_NE(cache.get(6, tag_of(1), 1), nullptr);
}

// Thousands of entries come and go through one table: after every insert
// exactly the newest that fit the budget are found, each with its own array,
// and a replaced entry keeps its place in the queue.
TEST(FieldOffsetCacheTest, LongRunsOfInsertsAndEvictionsFindExactlyTheNewest) {
  FieldOffsetCache cache(2 * 3 * 300);  // 300 arrays of 3
  PageNo next = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<FieldOffsetCache::Item> batch;
    for (int k = 0; k < 97; ++k, ++next)
      batch.push_back(item(next * 7919 % 100003, uint8_t(next % 3), 3, uint16_t(next)));
    cache.insert(5, std::move(batch));
    ASSERT_EQ(cache.entry_count(), std::min<size_t>(size_t(next), 300));
    for (PageNo n = 0; n < next; ++n) {
      auto a = cache.get(n * 7919 % 100003, tag_of(uint8_t(n % 3)), 5);
      if (n + 300 < next) {
        EXPECT_EQ(a, nullptr) << n;
      } else {
        ASSERT_NE(a, nullptr) << n;
        EXPECT_EQ((*a)[2], uint16_t(n));
      }
    }
    EXPECT_EQ(cache.get(0, tag_of(0), 6), nullptr);
  }
  // Replacing the oldest entry does not move it to the back of the queue.
  const PageNo oldest = next - 300;
  cache.insert(5, items({item(oldest * 7919 % 100003, uint8_t(oldest % 3), 3, 1)}));
  EXPECT_EQ((*cache.get(oldest * 7919 % 100003, tag_of(uint8_t(oldest % 3)), 5))[0], 1);
  cache.insert(5, items({item(999999, 9, 3)}));
  EXPECT_EQ(cache.get(oldest * 7919 % 100003, tag_of(uint8_t(oldest % 3)), 5), nullptr);
  EXPECT_EQ(cache.entry_count(), 300u);
}

// A lookup with a position tries the entry there first and leaves the place
// after the entry it found; a wrong or stale guess still finds the entry.
TEST(FieldOffsetCacheTest, LookupsInInsertionOrderFollowTheirPosition) {
  FieldOffsetCache cache(2 * 4 * 10);  // ten arrays of 4
  for (PageNo p = 0; p < 10; ++p) cache.insert(2, items({item(100 + p, 1, 4, uint16_t(p))}));
  uint64_t position = 0;
  for (PageNo p = 0; p < 10; ++p) {
    auto a = cache.get(100 + p, tag_of(1), 2, &position);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)[0], uint16_t(p));
    EXPECT_EQ(position, p + 1);
  }
  // Out of order, and past the end.
  EXPECT_EQ((*cache.get(103, tag_of(1), 2, &position))[0], 3);
  EXPECT_EQ(position, 4u);
  position = 99;
  EXPECT_EQ((*cache.get(107, tag_of(1), 2, &position))[0], 7);
  EXPECT_EQ(position, 8u);
  EXPECT_EQ(cache.get(107, tag_of(2), 2, &position), nullptr);
  EXPECT_EQ(position, 8u);
  // Five more push the five oldest out; a position among them is stale.
  for (PageNo p = 10; p < 15; ++p) cache.insert(2, items({item(100 + p, 1, 4, uint16_t(p))}));
  position = 1;
  EXPECT_EQ(cache.get(101, tag_of(1), 2, &position), nullptr);
  EXPECT_EQ((*cache.get(105, tag_of(1), 2, &position))[0], 5);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ((*cache.get(106, tag_of(1), 2, &position))[0], 6);
  EXPECT_EQ(position, 7u);
}

TEST(FieldOffsetCacheTest, SeenPairsAreBoundedByEmptyingTheSet) {
  FieldOffsetCache cache(0);
  EXPECT_FALSE(cache.note_seen(16, 1));
  EXPECT_TRUE(cache.note_seen(16, 1));
  EXPECT_FALSE(cache.note_seen(16, 2));
  EXPECT_FALSE(cache.note_seen(17, 1));
  for (uint64_t f = 3; f < 1024; ++f) EXPECT_FALSE(cache.note_seen(16, f));  // 1024 pairs now
  EXPECT_TRUE(cache.note_seen(16, 1));
  EXPECT_FALSE(cache.note_seen(99, 99));  // the 1025th empties the set first
  EXPECT_FALSE(cache.note_seen(16, 1));   // so an earlier pair is new again
  EXPECT_TRUE(cache.note_seen(99, 99));
}

TEST(FieldOffsetCacheTest, ManyThreadsAtOnce) {
  FieldOffsetCache cache(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        cache.note_seen(TreeId(t), uint64_t(i % 50));
        cache.insert(uint64_t(t), items({item(PageNo(i), uint8_t(t), 10, uint16_t(i))}));
        if (auto a = cache.get(PageNo(i), tag_of(uint8_t(t)), uint64_t(t))) {
          EXPECT_EQ((*a)[9], uint16_t(i));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.bytes_in_use(), 4000u);
}

}  // namespace
}  // namespace tamsor
