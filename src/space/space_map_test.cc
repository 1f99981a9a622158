#include "space/space_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace tamsor {

// Reads what the map keeps to itself.
class SpaceMapTestPeer {
 public:
  static uint64_t allocated_seed(const SpaceMap& s) { return s.allocated_.hash_function().seed; }
};

namespace {

SpaceMap make(uint64_t pages = 100, CommitId base = 10) { return SpaceMap("/db", 4096, pages, base, 12, true); }

TEST(SpaceMap, FreedOwnPageComesBack) {
  SpaceMap s = make();
  auto p = s.allocate();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 100u);
  EXPECT_EQ(s.page_count(), 101u);
  s.free(*p, 12);
  EXPECT_EQ(s.copy_free_extents().size(), 1u);
  EXPECT_EQ(*s.allocate(), 100u);
  s.begin_commit();
  s.free(100, 12);
  EXPECT_TRUE(s.copy_free_extents().empty());
  ASSERT_EQ(s.add_free_run(50, 1), nullptr);
  EXPECT_EQ(*s.allocate(), 100u);  // reusable first, last freed first
  EXPECT_EQ(*s.allocate(), 50u);
}

// Every transaction's set of allocated pages hashes with a seed of its own.
TEST(SpaceMap, EachMapDrawsItsOwnSeed) {
  std::vector<uint64_t> seeds;
  for (int i = 0; i < 8; ++i) seeds.push_back(SpaceMapTestPeer::allocated_seed(make()));
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());
}

TEST(SpaceMap, PublishedPagesAreOnlyRecorded) {
  SpaceMap s = make();
  s.free(7, 10);
  s.free(8, 11);
  const SpaceMap::FreedRuns freed = s.freed_runs();
  EXPECT_EQ(freed.up_to_base, (std::vector<PageRun>{{7, 1}}));
  EXPECT_EQ(freed.newer, (std::vector<PageRun>{{8, 1}}));
  EXPECT_TRUE(s.copy_free_extents().empty());
  EXPECT_EQ(s.changes(), 2u);
  EXPECT_EQ(*s.allocate(), 100u);
}

TEST(SpaceMap, ExtentsMergeAndRunsFitFirst) {
  SpaceMap s = make();
  for (auto [first, count] : {std::pair<PageNo, uint64_t>{10, 2}, {14, 3}, {12, 2}})
    ASSERT_EQ(s.add_free_run(first, count), nullptr);
  EXPECT_EQ(s.copy_free_extents(), (std::map<PageNo, uint64_t>{{10, 7}}));
  SpaceMap t = make();
  ASSERT_EQ(t.add_free_run(5, 2), nullptr);
  ASSERT_EQ(t.add_free_run(9, 4), nullptr);
  EXPECT_EQ(*t.allocate_run(3), 9u);
  EXPECT_EQ(t.copy_free_extents(), (std::map<PageNo, uint64_t>{{5, 2}, {12, 1}}));
  EXPECT_EQ(*t.allocate_run(3), 100u);
  EXPECT_EQ(t.page_count(), 103u);
  EXPECT_TRUE(t.is_allocated(101));
}

// Once the file has its largest page count, every allocation that would
// append pages fails, a count that would wrap around the page numbers too.
TEST(SpaceMap, GrowthStopsAtTheLargestFile) {
  const uint64_t largest = make().max_page_count();
  SpaceMap s = make(largest - 1);
  auto last = s.allocate();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, largest - 1);
  const std::function<Result<PageNo>()> past_the_end[] = {
      [&] { return s.allocate(); },
      [&] { return s.allocate_run(2); },
      [&] { return s.allocate_at_end(UINT64_MAX); },
  };
  for (const auto& allocate : past_the_end) {
    auto e = allocate();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code(), ErrorCode::Io);
    EXPECT_NE(e.error().text().find("the database has reached the largest size a file may have"), std::string::npos);
    EXPECT_EQ(s.page_count(), largest);
  }
}

TEST(SpaceMap, AddFreeRunChecks) {
  SpaceMap s = make();
  EXPECT_STREQ(s.add_free_run(UINT64_MAX, 2), "a run of pages past any file");
  EXPECT_STREQ(s.add_free_run(0, 1), "a run of pages lies outside the file");
  EXPECT_STREQ(s.add_free_run(5, 0), "a run of pages lies outside the file");
  EXPECT_STREQ(s.add_free_run(99, 2), "a run of pages lies outside the file");
  EXPECT_EQ(s.add_free_run(10, 5), nullptr);
  EXPECT_STREQ(s.add_free_run(14, 1), "a page is both free and retained");
  EXPECT_STREQ(s.add_free_run(8, 3), "a page is both free and retained");
  EXPECT_EQ(s.add_free_run(15, 1), nullptr);
  EXPECT_EQ(s.copy_free_extents(), (std::map<PageNo, uint64_t>{{10, 6}}));
}

// The changes that turn what a free tree holds into the extents as they
// stand: applied to the held extents, they give exactly those.
TEST(SpaceMap, FreeExtentChangesBringAHeldCopyUpToDate) {
  using Extents = std::map<PageNo, uint64_t>;
  SpaceMap s = make();
  for (auto [first, count] : Extents{{10, 2}, {20, 3}, {30, 1}}) ASSERT_EQ(s.add_free_run(first, count), nullptr);
  struct Case {
    Extents held;
    std::vector<PageNo> gone;
    std::vector<FreeExtent> stored;
  };
  const Case cases[] = {
      {{{10, 2}, {20, 3}, {30, 1}}, {}, {}},                        // up to date
      {{}, {}, {{10, 2}, {20, 3}, {30, 1}}},                        // an empty tree
      {{{10, 2}, {20, 5}, {40, 1}}, {40}, {{20, 3}, {30, 1}}},      // a length changed
      {{{5, 1}, {10, 3}, {25, 1}}, {5, 25}, {{10, 2}, {20, 3}, {30, 1}}},
      {{{10, 2}, {20, 3}, {30, 1}, {50, 4}}, {50}, {}},             // only losses
  };
  for (const Case& c : cases) {
    const SpaceMap::FreeExtentChanges changes = s.free_extent_changes(c.held);
    EXPECT_EQ(changes.gone, c.gone);
    EXPECT_EQ(changes.stored, c.stored);
    Extents applied = c.held;
    for (PageNo first : changes.gone) applied.erase(first);
    for (const FreeExtent& extent : changes.stored) applied[extent.first] = extent.count;
    EXPECT_EQ(applied, s.copy_free_extents());
  }
}

}  // namespace
}  // namespace tamsor
