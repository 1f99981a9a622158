#include "common/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fork_while_held.h"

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

TEST(PagePools, PageSizesArePooledAndAlignedToTheirSize) {
  for (size_t bytes : {size_t(4096), size_t(8192), size_t(16384), size_t(32768), size_t(65536)}) {
    BlockPool& pool = pool_of_size(bytes);
    EXPECT_EQ(pool.block_size(), bytes);
    void* a = pool.take();
    void* b = pool.take();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % bytes, 0u) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % bytes, 0u) << bytes;
    std::memset(a, 1, bytes);
    std::memset(b, 2, bytes);
    pool.give(a);
    pool.give(b);
  }
  // Other sizes are never pooled; page sizes are unless the build checks
  // heap accesses, where every buffer keeps its own guard zones.
  for (size_t bytes : {size_t(0), size_t(100), size_t(2048), size_t(4095), size_t(6000), size_t(131072)}) {
    EXPECT_FALSE(pooled_size(bytes)) << bytes;
  }
  using Page = std::vector<uint8_t, PagePoolAllocator<uint8_t>>;
  Page page(4096, 7), copy = page;
  page.resize(10000, 8);  // grows out of its block and back to operator new
  EXPECT_TRUE(std::all_of(page.begin(), page.begin() + 4096, [](uint8_t x) { return x == 7; }));
  EXPECT_EQ(copy, Page(4096, 7));
}

// The kernel's flags of the mapping holding `p` ("hg" marks huge-page
// advice), from /proc/self/smaps; empty when not found.
std::string mapping_flags(const void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

// Only the small, randomly read structures ask for huge pages; the pages of
// a cache do not, since a fresh huge page can stall for milliseconds.
TEST(PagePools, OnlyNodeBlocksAndTablesAskForHugePages) {
  void* block = pool_of_size(128).take();
  void* page = pool_of_size(4096).take();
  void* table = map_huge_regions(kHugeRegion);
  ASSERT_TRUE(block && page && table);
  const std::string block_flags = mapping_flags(block), page_flags = mapping_flags(page),
                    table_flags = mapping_flags(table);
  if (block_flags.empty()) {
    GTEST_SKIP() << "no /proc/self/smaps here";
  }
  EXPECT_NE(block_flags.find(" hg"), std::string::npos) << block_flags;
  EXPECT_NE(table_flags.find(" hg"), std::string::npos) << table_flags;
  EXPECT_EQ(page_flags.find(" hg"), std::string::npos) << page_flags;
  pool_of_size(128).give(block);
  pool_of_size(4096).give(page);
  unmap_huge_regions(table, kHugeRegion);
}

// Another thread holds a page pool when one forks: the fork waits for it,
// and the child takes pages from the pools it inherited.
TEST(PagePools, ForkWhileAnotherThreadHoldsAPool) {
  for (size_t bytes : {size_t(4096), size_t(65536)}) {
    BlockPool& pool = pool_of_size(bytes);
    pool.give(pool.take());
    const std::string fate = fork_while_another_thread_holds(pool, [&] {
      void* p = pool.take();
      pool.give(p);
      return p != nullptr;
    });
    EXPECT_EQ(fate, "") << bytes;
  }
}

}  // namespace
}  // namespace tamsor
