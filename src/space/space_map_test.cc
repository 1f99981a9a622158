#include "space/space_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tamsor {
namespace {

SpaceMap make(uint64_t pages = 100, CommitId base = 10) { return SpaceMap("/db", 4096, pages, base, 12, true); }

TEST(SpaceMap, FreedOwnPageComesBack) {
  SpaceMap s = make();
  auto p = s.allocate();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 100u);
  EXPECT_EQ(s.page_count(), 101u);
  s.free(*p, 12);
  EXPECT_EQ(s.free_extents().size(), 1u);
  EXPECT_EQ(*s.allocate(), 100u);
  s.begin_commit();
  s.free(100, 12);
  EXPECT_TRUE(s.free_extents().empty());
  s.insert_free_run(50, 1);
  EXPECT_EQ(*s.allocate(), 100u);  // reusable first, last freed first
  EXPECT_EQ(*s.allocate(), 50u);
}

// Every transaction's set of allocated pages hashes with a seed of its own.
TEST(SpaceMap, EachMapDrawsItsOwnSeed) {
  std::vector<uint64_t> seeds;
  for (int i = 0; i < 8; ++i) seeds.push_back(make().allocated().hash_function().seed);
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());
}

TEST(SpaceMap, PublishedPagesAreOnlyRecorded) {
  SpaceMap s = make();
  s.free(7, 10);
  s.free(8, 11);
  EXPECT_EQ(s.freed(), std::vector<PageNo>{7});
  EXPECT_EQ(s.freed_newer(), std::vector<PageNo>{8});
  EXPECT_TRUE(s.free_extents().empty());
  EXPECT_EQ(s.changes(), 2u);
  EXPECT_EQ(*s.allocate(), 100u);
}

TEST(SpaceMap, ExtentsMergeAndRunsFitFirst) {
  SpaceMap s = make();
  s.insert_free_run(10, 2);
  s.insert_free_run(14, 3);
  s.insert_free_run(12, 2);
  EXPECT_EQ(s.free_extents(), (std::map<PageNo, uint64_t>{{10, 7}}));
  SpaceMap t = make();
  t.insert_free_run(5, 2);
  t.insert_free_run(9, 4);
  EXPECT_EQ(*t.allocate_run(3), 9u);
  EXPECT_EQ(t.free_extents(), (std::map<PageNo, uint64_t>{{5, 2}, {12, 1}}));
  EXPECT_EQ(*t.allocate_run(3), 100u);
  EXPECT_EQ(t.page_count(), 103u);
  EXPECT_TRUE(t.is_allocated(101));
}

TEST(SpaceMap, GrowthStopsAtTheLargestFile) {
  SpaceMap s = make();
  uint64_t room = s.max_page_count() - s.page_count();
  ASSERT_TRUE(s.grow(room));
  auto e = s.grow(1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::Io);
  EXPECT_NE(e.error().text().find("the database has reached the largest size a file may have"), std::string::npos);
  EXPECT_EQ(s.page_count(), s.max_page_count());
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
  EXPECT_EQ(s.free_extents(), (std::map<PageNo, uint64_t>{{10, 6}}));
}

}  // namespace
}  // namespace tamsor
