/*
 * Pins the stored bytes of free tree entries and of retained tree keys and values, and what their
 * decoders and the free run checker refuse. Keys must sort bytewise in page or commit order, while
 * numbers in values are little-endian. Page lists are joined into runs, and the runs cut into
 * values that must decode to the same runs. Several refusals are compared as exact text, so
 * rewording a message breaks its test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "format/free_extent.h"
#include "format/retained_group.h"

namespace tamsor {
namespace {

TEST(FreeEntry, KeysSortByPageAndRoundTrip) {
  // These neighbours differ in both low bytes: stored little-endian, FF 01 would sort after 00 02
  // and page order would be lost.
  auto a = encode_free_key(0x01FF), b = encode_free_key(0x0200);
  EXPECT_LT(a, b);  // big-endian: byte order is page order
  EXPECT_EQ(a, (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0x01, 0xFF}));
  auto value = encode_free_value(0x0102);
  EXPECT_EQ(value, (std::array<uint8_t, 8>{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  auto decoded = decode_free_entry(a, value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (FreeExtent{0x01FF, 0x0102}));
}

TEST(FreeEntry, RefusesKeysAndValuesOfTheWrongSize) {
  std::vector<uint8_t> seven(7), eight(8), nine(9);
  EXPECT_STREQ(decode_free_entry(seven, eight).error(), "a free tree key is not a page number");
  EXPECT_STREQ(decode_free_entry(eight, nine).error(), "a free tree value is not a run length");
}

TEST(FreeExtentChecker, AcceptsOrderedRunsInsideTheFileOnly) {
  struct Case {
    std::vector<FreeExtent> runs;
    bool sound;
  };
  // In the last case 1 + (2^64 - 1) wraps to 0, an end that a plain comparison with 10 would let
  // through.
  const Case cases[] = {
      {{{1, 3}, {4, 2}}, true},     // adjacent runs are allowed
      {{{3, 2}, {4, 1}}, false},    // overlaps the run before
      {{{5, 1}, {2, 1}}, false},    // out of order
      {{{0, 1}}, false},            // page 0 is the header
      {{{5, 0}}, false},            // empty run
      {{{8, 2}}, true},             // ends exactly at the page count of 10
      {{{9, 2}}, false},            // ends past it
      {{{1, ~0ull}}, false},        // would wrap around
  };
  for (const Case& c : cases) {
    // Order and overlap are judged against the runs admitted before, so each case needs a fresh
    // checker.
    FreeExtentChecker checker(10);
    bool sound = true;
    for (const FreeExtent& run : c.runs) {
      const char* problem = checker.admit(run);
      if (problem != nullptr) {
        EXPECT_STREQ(problem, "the free tree holds an impossible run");
        sound = false;
      }
    }
    EXPECT_EQ(sound, c.sound) << c.runs.front().first << "+" << c.runs.front().count;
  }
}

TEST(RetainedKey, SortsByCommitThenGroup) {
  // The largest group of commit 7 still sorts before group 0 of commit 8, because the commit fills
  // the key's first eight bytes.
  auto k1 = encode_retained_key({7, 0xFFFFFFFF});
  auto k2 = encode_retained_key({8, 0});
  EXPECT_LT(k1, k2);
  EXPECT_EQ(k2, (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}));
  auto decoded = decode_retained_key(k1);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (RetainedGroupKey{7, 0xFFFFFFFF}));
  std::vector<uint8_t> eleven(11);
  EXPECT_STREQ(decode_retained_key(eleven).error(), "a retained tree key is not a group key");
}

TEST(RetainedValue, RunsPerValueFollowThePageSize) {
  EXPECT_EQ(retained_runs_per_value(4096), 82u);
  EXPECT_EQ(retained_runs_per_value(65536), 1362u);
}

TEST(RetainedValue, JoinsConsecutivePagesAndCutsValues) {
  // Unsorted input: 9, 11 and 10 still join into the run of three pages from 9.
  std::vector<PageNo> pages = {9, 3, 4, 5, 11, 10, 20};
  auto runs = join_page_runs(pages);
  EXPECT_EQ(runs, (std::vector<PageRun>{{3, 3}, {9, 3}, {20, 1}}));

  // 83 pages, none consecutive: two values, of 82 runs and of 1.
  std::vector<PageNo> scattered;
  for (PageNo p = 0; p < 83; ++p) scattered.push_back(2 + 2 * p);
  auto values = encode_retained_values(join_page_runs(scattered), 4096);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].size(), 82u * 12);
  EXPECT_EQ(values[1].size(), 12u);
  EXPECT_EQ(load_u64_le(values[1].data()), 166u);
  EXPECT_EQ(load_u32_le(values[1].data() + 8), 1u);
  EXPECT_TRUE(encode_retained_values({}, 4096).empty());
}

TEST(RetainedValue, LaysRunsOutLittleEndian) {
  // The second page number needs more than 32 bits and the last count fills all four bytes, so a
  // narrowed field would show.
  std::vector<PageRun> runs = {{1, 2}, {0x0102030405, 7}, {99, 0xFFFFFFFF}};
  auto values = encode_retained_values(runs, 4096);
  ASSERT_EQ(values.size(), 1u);
  ASSERT_EQ(values[0].size(), 36u);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(load_u64_le(values[0].data() + 12 * i), runs[i].first);
    EXPECT_EQ(load_u32_le(values[0].data() + 12 * i + 8), runs[i].count);
  }
}

TEST(RetainedValue, DecodesWholeRunsOnly) {
  // 25 bytes are two runs of 12 and one byte over, which refuses the whole value.
  std::vector<uint8_t> v(25, 0);
  EXPECT_FALSE(decode_retained_runs(v));
  std::vector<uint8_t> w(24, 0);
  store_u64_le(w.data(), 7);
  store_u32_le(w.data() + 8, 3);
  store_u64_le(w.data() + 12, 20);
  store_u32_le(w.data() + 20, 1);
  auto runs = decode_retained_runs(w);
  ASSERT_TRUE(runs);
  EXPECT_EQ(*runs, (std::vector<PageRun>{{7, 3}, {20, 1}}));
  // What the commit stores is read back run for run.
  const std::vector<PageRun> stored = {{1, 2}, {0x0102030405, 7}, {99, 0xFFFFFFFF}};
  auto read = decode_retained_runs(encode_retained_values(stored, 4096).at(0));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, stored);
}

}  // namespace
}  // namespace tamsor
