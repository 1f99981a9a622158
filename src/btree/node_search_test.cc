// Search on every node form against a plain binary search over the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "btree/dirty_node.h"
#include "btree/key_index.h"

namespace tamsor {
namespace {

using namespace std::string_literals;

ByteView B(const std::string& s) { return as_bytes(s); }

// Builds the same key set as an in-memory leaf of each layout, a stored leaf
// of each form, an owned KeyIndex and a KeyIndex over a stored branch page.
struct Forms {
  std::vector<std::unique_ptr<DirtyNode>> leaves;
  std::vector<NodePtr> stored;
  std::vector<KeyIndex> indexes;

  // The keys must be sorted and free of duplicates, because key i is inserted at position i
  // without a search; check_all sees to that. They must also fit one 4096-byte page in every form.
  explicit Forms(const std::vector<std::string>& keys) {
    for (LeafLayout layout : {LeafLayout::Plain, LeafLayout::Varint}) {
      auto leaf = DirtyNode::empty_leaf(4096, layout);
      for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(leaf_insert_entry(*leaf, i, B(keys[i]), LeafValue::inline_bytes(B("v"))));
      NodeHeader h;
      h.commit = 1;
      h.tree = 16;
      h.count = uint16_t(keys.size());
      h.form = leaf_form_of(layout);
      // Validation consumes the page it is given, and the in-memory leaf is still searched later,
      // so it gets a copy.
      auto copy = leaf->page;
      auto node = validate_node_page(std::move(copy), h);
      EXPECT_TRUE(node) << node.error();
      stored.push_back(*node);
      leaves.push_back(std::move(leaf));
    }
    KeyIndex owned;
    for (size_t i = 0; i < keys.size(); ++i) owned.insert_key(i, B(keys[i]));
    indexes.push_back(owned);
    // The same keys as a stored branch page read in place.
    std::vector<uint8_t> page(4096, 0);
    size_t n = keys.size();
    // The n + 1 child references take 32 bytes each from offset 56 on. With three keys they start
    // at 56, 88, 120 and 152 and end at 184.
    for (size_t i = 0; i <= n; ++i) PageRef{1 + i, 1, {}}.encode(page.data() + 56 + 32 * i);
    size_t at = 4080;
    for (size_t i = 0; i < n; ++i) {
      // Keys are laid down from 4080 towards the references, each behind a 2-byte length. "user/a"
      // takes 8 bytes and starts at 4072, the next key of that length at 4064. The slot of key i
      // then records that offset.
      at -= 2 + keys[i].size();
      store_u16_le(page.data() + at, uint16_t(keys[i].size()));
      std::memcpy(page.data() + at + 2, keys[i].data(), keys[i].size());
      store_u16_le(page.data() + node_page::branch_key_slot(n, i), uint16_t(at));
    }
    NodeHeader h;
    h.commit = 1;
    h.tree = 16;
    h.count = uint16_t(n);
    h.level = 1;
    h.form = NodeForm::Branch;
    auto node = validate_node_page(page, h);
    EXPECT_TRUE(node) << node.error();
    stored.push_back(*node);
    KeyIndex in_page;
    in_page.page.assign(page.begin(), page.end());
    // The heads and the prefix length come from the validated node, so this index searches the
    // same page bytes with the values worked out for them.
    in_page.heads = (*node)->heads;
    in_page.prefix_len = (*node)->prefix_len;
    indexes.push_back(std::move(in_page));
  }

  // Every form's answer, checked against the reference.
  void expect(const std::vector<std::string>& keys, const std::string& key) {
    // Lower counts the keys below the probe, Upper those below or equal to it. For "ab", "abc",
    // "abd" the probe "abc" gives 1 and 2, while the absent "abb" gives 1 for both.
    for (SearchBound bound : {SearchBound::Lower, SearchBound::Upper}) {
      const int mode = int(bound);
      size_t want = bound == SearchBound::Lower
                        ? size_t(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin())
                        : size_t(std::upper_bound(keys.begin(), keys.end(), key) - keys.begin());
      for (auto& l : leaves) EXPECT_EQ(l->search(B(key), bound), want) << key << " mode " << mode;
      // The leaf lookup decides "absent" from the heads alone where it can;
      // it must agree with comparing the key bytes.
      if (bound == SearchBound::Lower) {
        bool found = want < keys.size() && keys[want] == key;
        for (auto& l : leaves) EXPECT_EQ(l->search_leaf(B(key)), (std::pair{want, found})) << key;
      }
      for (auto& s : stored) EXPECT_EQ(s->search(B(key), bound), want) << key << " mode " << mode;
      for (auto& k : indexes) EXPECT_EQ(k.search(B(key), bound), want) << key << " mode " << mode;
    }
  }
};

// Besides the given probes, each key is tried itself, with a zero byte added, which is the
// smallest string above it, and with its last byte cut off. These land on and right next to each
// key's position.
void check_all(std::vector<std::string> keys, const std::vector<std::string>& probes) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Forms f(keys);
  for (auto& p : probes) f.expect(keys, p);
  for (auto& k : keys) {
    f.expect(keys, k);
    // The s suffix keeps the zero byte; a plain "\0" literal would append nothing.
    f.expect(keys, k + "\0"s);
    if (!k.empty()) f.expect(keys, k.substr(0, k.size() - 1));
  }
}

TEST(NodeSearch, SharedPrefix) {
  // The probes fall on each side of the shared prefix "user/". "usa", "user" and "user/" come
  // before all keys and give 0; "uz" and "user0" come after them and give 3, since '0' sorts just
  // above '/'.
  check_all({"user/a", "user/b", "user/c"}, {"usa", "uz", "user", "user/", "user/bb", "user0", ""});
}

TEST(NodeSearch, SearchKeyEqualToPrefix) {
  // Here the shared prefix "ab" is itself a key, so nothing of that key is left after the prefix.
  // In the second set "ab" is only the prefix, and both bounds give 0.
  check_all({"ab", "abc", "abd"}, {"ab", "a", "abb"});
  check_all({"abc", "abd"}, {"ab"});
}

TEST(NodeSearch, DistinctHeadsAndLongHeadRuns) {
  std::vector<std::string> ks;
  // These keys differ only in the eighth byte, right after the shared prefix, so each gets its own
  // head.
  for (int i = 0; i < 10; ++i) ks.push_back("k000000" + std::to_string(i));
  check_all(ks, {"k", "k0000000", "k00000099", "l"});
  // "a" and "z" leave no shared prefix, so the ten keys between them all begin with the same four
  // bytes, as many as a 32-bit head can hold. Only the bytes after the head tell them apart.
  std::vector<std::string> run = {"a", "z"};
  for (int i = 0; i < 10; ++i) run.push_back("bcde" + std::to_string(i));
  check_all(run, {"bcde7", "bcde", "bcde77", "bcdf", "bcdd9"});
}

TEST(NodeSearch, EqualHeadsAndProperPrefixes) {
  // After the prefix "ab" the first four keys have nothing or only zero bytes left, so their heads
  // are all 0 and length alone orders them. The probe with three zero bytes belongs at 3, between
  // the keys with two and five.
  check_all({"ab", "ab\0"s, "ab\0\0"s, "ab\0\0\0\0\0"s, "abc"}, {"ab\0\0\0"s, "ab\1"s});
}

TEST(NodeSearch, RandomKeysWithNarrowAlphabet) {
  // A fixed seed makes every run use the same keys. With only three byte values, duplicates, equal
  // heads and keys that are prefixes of others are likely.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> keys, probes;
    std::string common = std::string(rng() % 10, 'p');
    for (int i = 0; i < 40; ++i) {
      std::string k = common;
      size_t len = rng() % 12;
      for (size_t j = 0; j < len; ++j) k.push_back(char(rng() % 3));
      (i < 30 ? keys : probes).push_back(k);
    }
    check_all(keys, probes);
  }
}

TEST(NodeSearch, BranchModesAndLeafLookups) {
  KeyIndex k;
  k.insert_key(0, B("b"));
  k.insert_key(1, B("d"));
  // Without a bound the index counts the keys less than or equal to the probe, which is the child
  // to descend into: a key equal to a separator goes to its right, so "b" gives 1.
  EXPECT_EQ(k.search(B("a")), 0u);
  EXPECT_EQ(k.search(B("b")), 1u);
  EXPECT_EQ(k.search(B("c")), 1u);
  EXPECT_EQ(k.search(B("d")), 2u);
  EXPECT_EQ(k.search(B("e")), 2u);
  KeyIndex one = KeyIndex::build(B("abc"));
  // A lone key is all prefix, which leaves an empty rest and a head of 0. The probes must then be
  // settled by comparing them with the prefix.
  EXPECT_EQ(one.prefix_len, 3u);
  EXPECT_EQ(one.heads, std::vector<uint32_t>{0});
  EXPECT_EQ(one.search(B("abc")), 1u);
  EXPECT_EQ(one.search(B("abb")), 0u);
  EXPECT_EQ(one.search(B("abd")), 1u);
  auto leaf = DirtyNode::empty_leaf(4096, LeafLayout::Varint);
  leaf_insert_entry(*leaf, 0, B("b"), LeafValue::inline_bytes({}));
  leaf_insert_entry(*leaf, 1, B("d"), LeafValue::inline_bytes({}));
  // A leaf lookup returns the position of the key, or the one where it would be inserted, and
  // whether it was found. "c" gives 1, between "b" and "d".
  EXPECT_EQ(leaf->search_leaf(B("b")), (std::pair<size_t, bool>{0, true}));
  EXPECT_EQ(leaf->search_leaf(B("c")), (std::pair<size_t, bool>{1, false}));
  EXPECT_EQ(leaf->search_leaf(B("e")), (std::pair<size_t, bool>{2, false}));
}

}  // namespace
}  // namespace tamsor
