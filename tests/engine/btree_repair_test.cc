// The repair of underfull leaves after deletes, measured on the written
// pages: a leaf emptied to two entries shares its neighbour's, and two
// neighbours merge exactly when their entries and slots fit one page.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "btree_harness.h"
#include "support/memory_file.h"

namespace tamsor::testing {
namespace {

ByteView B(const std::string& s) { return as_bytes(s); }

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%06d", i);
  return buf;
}

struct StoredLeaf {
  std::vector<std::string> keys;
  size_t used = 0;
};

class RepairTest : public ::testing::Test {
 protected:
  RepairTest() : h_(MemoryFile::make()->open(), 4096, true, PageSeal::checksum()) { h_.begin(); }

  void put(const std::string& k, const std::string& v) {
    PutRequest r;
    r.key = B(k);
    r.value = B(v);
    auto done = Tree::put(h_.store(), h_.space(), h_.tree(), h_.root_slot(), r);
    ASSERT_TRUE(done) << done.error().text();
  }
  void del(const std::string& k) {
    DeleteRequest r;
    r.key = B(k);
    auto removed = Tree::remove(h_.store(), h_.space(), h_.tree(), h_.root_slot(), r);
    ASSERT_TRUE(removed) << removed.error().text();
    ASSERT_TRUE(*removed) << k;
  }
  // Publishes the transaction and starts the next one on a cold cache, so
  // that what follows reads the pages as written.
  void commit() {
    ASSERT_TRUE(h_.commit());
    h_.drop_cache();
    h_.begin();
  }
  // The published tree's leaves in key order, each read from the file.
  std::vector<StoredLeaf> leaves() {
    std::vector<StoredLeaf> out;
    if (!h_.root().empty()) collect(h_.root(), false, 0, out);
    return out;
  }

  TreeHarness h_;

 private:
  void collect(const PageRef& ref, bool check_level, uint8_t level, std::vector<StoredLeaf>& out) {
    auto node = load_node(h_.store(), ref, h_.tree(), check_level, level);
    ASSERT_TRUE(node) << node.error().text();
    if (!(*node)->is_leaf()) {
      for (size_t i = 0; i <= (*node)->count(); ++i)
        ASSERT_NO_FATAL_FAILURE(collect((*node)->child_ref(i), true, uint8_t((*node)->level - 1), out));
      return;
    }
    StoredLeaf leaf;
    leaf.used = (*node)->used;
    for (size_t i = 0; i < (*node)->count(); ++i) {
      ByteView k = (*node)->key(i);
      leaf.keys.emplace_back(k.begin(), k.end());
    }
    out.push_back(std::move(leaf));
  }
};

TEST_F(RepairTest, ALeafEmptiedToTwoEntriesSharesItsNeighbours) {
  const std::string value(100, 'v');
  for (int i = 0; i < 2000; ++i) ASSERT_NO_FATAL_FAILURE(put(key_of(i), value));
  ASSERT_NO_FATAL_FAILURE(commit());
  const std::vector<StoredLeaf> before = leaves();
  ASSERT_GE(before.size(), 10u);
  const size_t quarter = node_page::quarter(4096);
  // Ascending inserts leave full leaves behind them.
  for (size_t i = 0; i + 1 < before.size(); ++i) ASSERT_GT(before[i].used, 4024u - 130) << i;

  const StoredLeaf& middle = before[before.size() / 2];
  const size_t n = middle.keys.size();
  ASSERT_GT(n, 20u);
  for (size_t i = 0; i + 2 < n; ++i) ASSERT_NO_FATAL_FAILURE(del(middle.keys[i]));
  ASSERT_NO_FATAL_FAILURE(commit());

  const std::vector<StoredLeaf> after = leaves();
  size_t total = 0, holder = after.size();
  for (size_t i = 0; i < after.size(); ++i) {
    total += after[i].keys.size();
    for (const std::string& k : after[i].keys)
      if (k == middle.keys[n - 1]) holder = i;
    // The last leaf took only the appends that followed the last split.
    if (i + 1 < after.size()) {
      EXPECT_GE(after[i].used, quarter) << "leaf " << i << " of " << after.size();
    }
  }
  EXPECT_EQ(total, 2000 - (n - 2));
  ASSERT_LT(holder, after.size());
  ASSERT_GT(holder, 0u);
  // The two survivors were joined by the tail of the left neighbour, and
  // both of them are at least a quarter full.
  EXPECT_GT(after[holder].keys.size(), 2u);
  EXPECT_GE(after[holder].used, quarter);
  EXPECT_GE(after[holder - 1].used, quarter);
  EXPECT_EQ(after[holder].keys.back(), middle.keys[n - 1]);
}

// Two leaves under one root; the right one drops below a quarter with one
// delete. Whether they merge is decided on the bytes the merged leaf would
// take, its slots included: at exactly the capacity they merge, one byte
// more and they share their entries around the balanced point.
TEST_F(RepairTest, NeighboursMergeExactlyWhenTheyFitOnePage) {
  const size_t cap = node_page::capacity(4096);
  const size_t quarter = node_page::quarter(4096);
  // A varint entry of a 9-byte key and a value of 64 .. 8191 bytes takes
  // key + value + 1 + 2 bytes, and its slot 2 more.
  auto entry = [](size_t value_len) { return 9 + value_len + 3 + 2; };
  for (size_t over : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(over ? "one byte over the capacity" : "exactly the capacity");
    TreeHarness fresh(MemoryFile::make()->open(), 4096, true, PageSeal::checksum());
    std::swap(h_, fresh);
    h_.begin();
    int next = 0;
    while (leaves().size() < 2) {
      ASSERT_NO_FATAL_FAILURE(put(key_of(next++), std::string(100, 'v')));
      ASSERT_NO_FATAL_FAILURE(commit());
    }
    // A few more so that the right leaf can lose one and stay above a
    // quarter until the delete under test.
    for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(put(key_of(next++), std::string(100, 'v')));
    ASSERT_NO_FATAL_FAILURE(commit());
    std::vector<StoredLeaf> two = leaves();
    ASSERT_EQ(two.size(), 2u);

    // Tune the right leaf to quarter + 150 bytes with a first entry of a
    // 300-byte value, so that losing that entry leaves it underfull; it
    // stays above a quarter while it is tuned.
    const size_t right_target = quarter + 150;
    const size_t right_after = right_target - entry(300);
    ASSERT_NO_FATAL_FAILURE(put(two[1].keys.front(), std::string(300, 'f')));
    size_t right = two[1].used + 200;
    while (right > right_target) {
      ASSERT_GT(two[1].keys.size(), 2u);
      ASSERT_NO_FATAL_FAILURE(del(two[1].keys.back()));
      two[1].keys.pop_back();
      right -= entry(100);
    }
    ASSERT_NO_FATAL_FAILURE(put(two[1].keys.back(), std::string(100 + right_target - right, 'r')));
    // Tune the left leaf to cap + over - right_after: drop whole entries,
    // then lengthen its last value by what is missing.
    const size_t left_target = cap + over - right_after;
    size_t left = two[0].used, dropped = 0;
    while (left > left_target) {
      ASSERT_NO_FATAL_FAILURE(del(two[0].keys[dropped++]));
      left -= entry(100);
    }
    ASSERT_NO_FATAL_FAILURE(put(two[0].keys.back(), std::string(100 + left_target - left, 'l')));
    ASSERT_NO_FATAL_FAILURE(commit());
    two = leaves();
    ASSERT_EQ(two.size(), 2u);
    ASSERT_EQ(two[0].used, left_target);
    ASSERT_EQ(two[1].used, right_target);
    const size_t keys = two[0].keys.size() + two[1].keys.size() - 1;

    ASSERT_NO_FATAL_FAILURE(del(two[1].keys.front()));
    ASSERT_NO_FATAL_FAILURE(commit());
    const std::vector<StoredLeaf> after = leaves();
    if (over == 0) {
      ASSERT_EQ(after.size(), 1u) << "two leaves that fit one page were not merged";
      EXPECT_EQ(after[0].used, cap);
      EXPECT_EQ(after[0].keys.size(), keys);
    } else {
      ASSERT_EQ(after.size(), 2u);
      EXPECT_EQ(after[0].used + after[1].used, cap + 1);
      EXPECT_GE(after[1].used, quarter);
      EXPECT_GE(after[0].used, quarter);
      EXPECT_EQ(after[0].keys.size() + after[1].keys.size(), keys);
    }
  }
}

}  // namespace
}  // namespace tamsor::testing
