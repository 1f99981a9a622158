#include "common/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tamsor {
namespace {

TEST(HugePages, RegionsAreAlignedZeroedAndWritable) {
  for (size_t bytes : {size_t(1), kHugeRegion, kHugeRegion + 1, 3 * kHugeRegion}) {
    auto* p = static_cast<uint8_t*>(map_huge_regions(bytes));
    ASSERT_NE(p, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugeRegion, 0u) << bytes;
    EXPECT_TRUE(std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; })) << bytes;
    std::memset(p, 0xAB, bytes);
    unmap_huge_regions(p, bytes);
  }
  unmap_huge_regions(nullptr, kHugeRegion);  // nothing to do
}

TEST(HugePages, AllocatorServesLargeAndSmallArrays) {
  struct Slot {
    uint64_t a = 7;
    void* p = nullptr;
  };
  // A table past a region and a small one, grown and copied as the node
  // cache's table is.
  std::vector<Slot, HugePageAllocator<Slot>> large(kHugeRegion / sizeof(Slot) + 10);
  std::vector<Slot, HugePageAllocator<Slot>> small(10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large.data()) % kHugeRegion, 0u);
  EXPECT_TRUE(std::all_of(large.begin(), large.end(), [](const Slot& s) { return s.a == 7 && !s.p; }));
  large.back().a = 9;
  auto moved = std::move(large);
  EXPECT_EQ(moved.back().a, 9u);
  small.resize(kHugeRegion / sizeof(Slot) * 2);
  EXPECT_EQ(small.front().a, 7u);
}

TEST(BlockPool, BlocksAreDistinctAlignedAndReused) {
  BlockPool pool(128);
  std::vector<void*> taken;
  // More than one region's worth.
  const size_t count = kHugeRegion / 128 + 100;
  for (size_t i = 0; i < count; ++i) {
    void* b = pool.take();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % 128, 0u);
    std::memset(b, int(i), 128);
    taken.push_back(b);
  }
  std::set<void*> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), count);
  for (size_t i = 0; i < count; ++i) {
    const auto* b = static_cast<const uint8_t*>(taken[i]);
    ASSERT_TRUE(std::all_of(b, b + 128, [&](uint8_t x) { return x == uint8_t(i); })) << i;
  }
  // Blocks given back come out again before any new memory.
  for (size_t i = 0; i < 50; ++i) pool.give(taken[i]);
  std::set<void*> again;
  for (size_t i = 0; i < 50; ++i) again.insert(pool.take());
  EXPECT_EQ(again, std::set<void*>(taken.begin(), taken.begin() + 50));
}

TEST(BlockPool, ThreadsTakeAndGiveAtOnce) {
  BlockPool pool(128);
  std::vector<std::thread> threads;
  std::vector<std::vector<void*>> kept(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int round = 0; round < 2000; ++round) {
        void* b = pool.take();
        std::memset(b, t, 128);
        mine.push_back(b);
        if (round % 3 == 0) {
          const auto* check = static_cast<const uint8_t*>(mine.front());
          for (int i = 0; i < 128; ++i) ASSERT_EQ(check[i], uint8_t(t));
          pool.give(mine.front());
          mine.erase(mine.begin());
        }
      }
      kept[size_t(t)] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  std::set<void*> all;
  size_t total = 0;
  for (size_t t = 0; t < kept.size(); ++t) {
    for (void* b : kept[t]) {
      const auto* check = static_cast<const uint8_t*>(b);
      ASSERT_EQ(check[0], uint8_t(t));
      all.insert(b);
      ++total;
    }
  }
  EXPECT_EQ(all.size(), total);  // no block held by two threads
}

}  // namespace
}  // namespace tamsor
