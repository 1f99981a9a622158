/*
 * Checks leaf inserts, overwrites, removals, splits, rebuilds and layout conversion, along with
 * the key edits of a branch index. The parameterized cases run once per leaf layout on 4096-byte
 * pages. After edits, a shared helper recomputes the heads and space accounting from the entries
 * and compares them with what the leaf keeps. A random run also plays the same edits on a sorted
 * list of strings, whose positions must match the leaf's search, because edits take the index that
 * a search gave.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "btree/dirty_node.h"

namespace tamsor {
namespace {

// The view borrows the string, so a temporary passed in lasts only to the end of the full
// expression, which is enough for a direct call.
ByteView B(const std::string& s) { return as_bytes(s); }
std::string S(ByteView v) { return std::string(v.begin(), v.end()); }
LeafValue V(const std::string& s) { return LeafValue::inline_bytes(B(s)); }

// The leaf's summary recomputed from its entries must equal the kept one,
// and the image must pass the stored-page check.
void expect_consistent(const DirtyNode& l) {
  // Checked first because the loop below indexes heads by entry. A failed ASSERT_ leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(l.heads.size(), l.count);
  if (l.count > 0) {
    size_t p = l.prefix_len;
    // The prefix kept beside the page must be key 0's.
    ASSERT_GE(l.key(0).size(), p);
    EXPECT_EQ(S(l.prefix()), S(l.key(0).first(p)));
    for (size_t i = 0; i < l.count; ++i) {
      ASSERT_GE(l.key(i).size(), p);
      EXPECT_EQ(l.heads[i], key_head(l.key(i), p));
    }
    size_t lowest = node_page::content_end(l.page.size());
    size_t entries = 0;
    for (size_t i = 0; i < l.count; ++i) {
      auto [off, size] = leaf_entry_span(l.layout, l.page.data(), i);
      lowest = std::min(lowest, off);
      entries += size;
    }
    // Not an equality: removing the lowest entry leaves `low` where it was and counts the bytes as
    // holes.
    EXPECT_LE(l.low, lowest);
    // Whatever lies between `low` and the content end is either an entry or a counted hole, so
    // entries of 20 and 15 bytes with 2 bytes of holes span 37.
    EXPECT_EQ(node_page::content_end(l.page.size()) - l.low - l.holes, entries);
    NodeHeader h;
    h.commit = 1;
    h.tree = 16;
    h.count = uint16_t(l.count);
    h.form = leaf_form_of(l.layout);
    // The check consumes its page, so it gets a copy and the leaf stays usable for further edits.
    auto copy = l.page;
    auto n = validate_node_page(std::move(copy), h);
    EXPECT_TRUE(n) << n.error();
  } else {
    EXPECT_EQ(l.prefix_len, 0u);
  }
}

class LeafEdits : public ::testing::TestWithParam<LeafLayout> {};

TEST_P(LeafEdits, InsertSetsPrefixAndHeads) {
  auto l = DirtyNode::empty_leaf(4096, GetParam());
  ASSERT_TRUE(leaf_insert_entry(*l, 0, B("user/b"), V("1")));
  // A lone key is its own prefix, all 6 bytes, which leaves nothing for the head and makes it 0.
  // Adding "user/a" cuts the prefix to 5, and "zeta" shares no first byte, so it drops to 0.
  EXPECT_EQ(l->prefix_len, 6u);
  EXPECT_EQ(l->heads, std::vector<uint32_t>{0});
  ASSERT_TRUE(leaf_insert_entry(*l, 0, B("user/a"), V("2")));
  EXPECT_EQ(l->prefix_len, 5u);
  ASSERT_TRUE(leaf_insert_entry(*l, 2, B("zeta"), V("3")));
  EXPECT_EQ(l->prefix_len, 0u);
  EXPECT_EQ(l->last_insert, std::optional<uint16_t>(2));
  expect_consistent(*l);
}

TEST_P(LeafEdits, OverwriteRemoveAndHoles) {
  auto l = DirtyNode::empty_leaf(4096, GetParam());
  leaf_insert_entry(*l, 0, B("a"), V("0123456789"));
  leaf_insert_entry(*l, 1, B("b"), V("xyz"));
  auto r = leaf_overwrite_entry(*l, 0, B("a"), V("01234567"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, OverwriteResult::Done);
  EXPECT_TRUE(r->second.present);
  EXPECT_EQ(l->holes, 2u);
  // Nine bytes would have fitted the original ten, but the entry now spans only eight and an
  // overwrite does not take back the 2 bytes of holes beside it.
  auto r2 = leaf_overwrite_entry(*l, 0, B("a"), V("012345678"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->first, OverwriteResult::DoesNotFit);
  EXPECT_EQ(S(l->entry(0)->value.bytes), "01234567");
  expect_consistent(*l);
  // Measured before the removal, which zeroes the entry and shifts its slot away.
  size_t size_b = leaf_entry_span(l->layout, l->page.data(), 1).second;
  auto removed = leaf_remove_entry(*l, 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(l->holes, 2 + size_b);
  EXPECT_FALSE(l->last_insert);
  expect_consistent(*l);
  // This is the size after the shrinking overwrite, so the 2 bytes already counted as holes are
  // added separately below.
  size_t size_a = leaf_entry_span(l->layout, l->page.data(), 0).second;
  ASSERT_TRUE(leaf_remove_entry(*l, 0));
  EXPECT_EQ(l->count, 0u);
  EXPECT_EQ(l->prefix_len, 0u);
  EXPECT_EQ(l->holes, 2 + size_b + size_a);
}

TEST_P(LeafEdits, InsertCompactsWhenHolesMakeRoom) {
  auto l = DirtyNode::empty_leaf(4096, GetParam());
  std::string big(900, 'v');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(leaf_insert_entry(*l, size_t(i), B("k" + std::to_string(i)), V(big)));
  ASSERT_TRUE(leaf_remove_entry(*l, 1));
  size_t gap = l->low - (56 + 2 * l->count);
  // The value alone exceeds the gap by 200 bytes, so the insert cannot succeed without compact,
  // while the removed entry left at least 900 bytes of holes to cover it.
  std::string fits(gap + 200, 'w');
  ASSERT_TRUE(leaf_insert_entry(*l, 1, B("k1"), V(fits)));
  EXPECT_EQ(l->holes, 0u);
  // The old entries were packed in slot order from the top, the new one below them.
  size_t prev = node_page::content_end(4096);
  // Slot 1 is left out because the new entry was written after the packing, so it lies lowest
  // despite its place in key order.
  for (size_t i : {0u, 2u, 3u}) {
    auto [off, size] = leaf_entry_span(l->layout, l->page.data(), i);
    EXPECT_EQ(off + size, prev);
    prev = off;
  }
  EXPECT_EQ(leaf_entry_span(l->layout, l->page.data(), 1).first, l->low);
  expect_consistent(*l);
  // Nothing fits once gap and holes together are short.
  EXPECT_FALSE(leaf_insert_entry(*l, 4, B("k9"), V(std::string(2000, 'x'))));
  // A refused insert must leave the leaf intact.
  expect_consistent(*l);
}

TEST_P(LeafEdits, SplitOffAndRebuild) {
  auto l = DirtyNode::empty_leaf(4096, GetParam());
  for (int i = 0; i < 10; ++i) leaf_insert_entry(*l, size_t(i), B("key" + std::to_string(i)), V("value"));
  // Both halves still share "key", the same 3-byte prefix as before, so this takes the path that
  // keeps the old heads.
  auto right = leaf_split_off(*l, 6);
  EXPECT_EQ(l->count, 6u);
  EXPECT_EQ(right->count, 4u);
  EXPECT_EQ(S(right->key(0)), "key6");
  EXPECT_EQ(right->holes, 0u);
  expect_consistent(*l);
  expect_consistent(*right);
  // The two extreme split points: at the count nothing moves, and at 0 further down everything
  // does.
  auto empty = leaf_split_off(*l, 6);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->low, node_page::content_end(4096));
  auto all = leaf_split_off(*right, 0);
  EXPECT_EQ(all->count, 4u);
  EXPECT_EQ(right->count, 0u);
  expect_consistent(*all);

  auto entries = leaf_entries(*all);
  ASSERT_TRUE(entries);
  auto rebuilt = leaf_from_entries(4096, GetParam(), *entries);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->count, 4u);
  // The pages match byte for byte because a split and a rebuild both pack entries in slot order
  // down from the content end.
  EXPECT_EQ((*rebuilt)->page, all->page);
  std::vector<LeafEntry> too_many(5);
  for (size_t i = 0; i < too_many.size(); ++i) {
    // Keys "a" to "e" are in order, so the order check passes and the size check refuses: five
    // values of 1000 bytes exceed a 4096-byte page.
    too_many[i].key = {uint8_t('a' + i)};
    too_many[i].inline_value.assign(1000, 'x');
  }
  auto refused = leaf_from_entries(4096, GetParam(), too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "internal error, which is a bug in Tamsor: a leaf's entries do not fit in a page");
}

// Registration covers the whole suite, including the LeafEdits case defined after it.
INSTANTIATE_TEST_SUITE_P(Both, LeafEdits, ::testing::Values(LeafLayout::Plain, LeafLayout::Varint));

// Random inserts, removals, overwrites and splits; after each, the search
// (which trusts the kept prefix and heads) must agree with a sorted list.
TEST_P(LeafEdits, RandomEditsKeepSearchExact) {
  // The fixed seed lets a failure be replayed from the round and step it prints.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    auto l = DirtyNode::empty_leaf(4096, GetParam());
    std::vector<std::string> model;
    // Narrow alphabets and a shared start make long prefixes and equal heads;
    // a round switches its start now and then, so the prefix changes wholly.
    std::string start = std::string(rng() % 20, char('a' + round % 3));
    // Appends 0 to 6 letters from x, y and z to the current start. Both parts may be empty, so the
    // empty key is tried too, and the few letters make repeats common, which the overwrite and
    // removal cases need.
    auto random_key = [&] {
      std::string k = start;
      for (size_t j = rng() % 7; j > 0; --j) k.push_back(char('x' + rng() % 3));
      return k;
    };
    for (int step = 0; step < 200; ++step) {
      if (rng() % 25 == 0) start = std::string(rng() % 20, char('a' + rng() % 3));
      const std::string k = random_key();
      const auto pos = size_t(std::lower_bound(model.begin(), model.end(), k) - model.begin());
      const bool present = pos < model.size() && model[pos] == k;
      // For an absent key the search must return the place where it would go, since the insert
      // below uses that index.
      ASSERT_EQ(l->search_leaf(B(k)), (std::pair{pos, present})) << "round " << round << " step " << step;
      switch (rng() % 5) {
        case 0:
        case 1:
          // The list gains the key only if the leaf took it, so a full page does not put the two
          // out of step.
          if (!present && leaf_insert_entry(*l, pos, B(k), V("v"))) model.insert(model.begin() + ptrdiff_t(pos), k);
          break;
        case 2:
          if (present) {
            ASSERT_TRUE(leaf_remove_entry(*l, pos));
            model.erase(model.begin() + ptrdiff_t(pos));
          }
          break;
        case 3:
          if (present) {
            // An empty value is never longer than the old one, so this always fits, and it leaves
            // a hole the first time a key is hit.
            ASSERT_TRUE(leaf_overwrite_entry(*l, pos, B(k), V("")));
          }
          break;
        default:
          if (rng() % 8 == 0 && !model.empty()) {
            // Keep either half, so that the kept leaf's prefix is new.
            const size_t m = rng() % model.size();
            // m may be 0 but is below the count, so only the left side can come out empty.
            auto right = leaf_split_off(*l, m);
            // A split's sides get their full common prefix, whether the old
            // heads were kept or recomputed.
            for (const DirtyNode* side : {l.get(), right.get()}) {
              if (side->count == 0) continue;
              // Stricter than expect_consistent, which accepts a shorter shared prefix because a
              // removal does not lengthen it; a split must find the longest.
              EXPECT_EQ(side->prefix_len, common_prefix_length(side->key(0), side->key(side->count - 1)));
            }
            if (rng() % 2) {
              l = std::move(right);
              model.erase(model.begin(), model.begin() + ptrdiff_t(m));
            } else {
              model.resize(m);
            }
          }
      }
      expect_consistent(*l);
      ASSERT_EQ(l->count, model.size());
    }
  }
}

TEST(LeafLayout, PlainConvertsToVarintWithTheSameEntries) {
  auto l = DirtyNode::empty_leaf(4096, LeafLayout::Plain);
  for (int i = 0; i < 20; ++i) leaf_insert_entry(*l, size_t(i), B("k" + std::to_string(100 + i)), V("value"));
  OverflowRef r;
  r.first = 9;
  r.commit = 2;
  r.pages = 1;
  r.length = 10;
  leaf_insert_entry(*l, 20, B("z"), LeafValue::overflow_ref(r));
  // Leaves a hole, so the zero hole count after conversion shows that the entries were packed
  // again.
  ASSERT_TRUE(leaf_remove_entry(*l, 3));
  auto before = leaf_entries(*l);
  // Saved because conversion does not touch heads or prefix: they depend on the keys, which stay
  // the same.
  auto heads = l->heads;
  auto prefix = l->prefix_len;
  ASSERT_TRUE(convert_leaf_layout(*l, LeafLayout::Varint));
  EXPECT_EQ(l->layout, LeafLayout::Varint);
  EXPECT_EQ(l->holes, 0u);
  EXPECT_EQ(l->heads, heads);
  EXPECT_EQ(l->prefix_len, prefix);
  auto after = leaf_entries(*l);
  ASSERT_EQ(after->size(), before->size());
  for (size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].key, (*before)[i].key);
    EXPECT_EQ((*after)[i].inline_value, (*before)[i].inline_value);
    EXPECT_EQ((*after)[i].overflow, (*before)[i].overflow);
  }
  expect_consistent(*l);
}

TEST(KeyIndexEdits, InsertRemoveAppend) {
  KeyIndex k;
  k.insert_key(0, B("user/b"));
  k.insert_key(1, B("user/d"));
  EXPECT_EQ(k.prefix_len, 5u);
  k.insert_key(0, B("a"));
  EXPECT_EQ(k.prefix_len, 0u);
  EXPECT_EQ(S(k.key(0)), "a");
  EXPECT_EQ(S(k.key(2)), "user/d");
  // prefix_len stays 0 after "a" goes, though both remaining keys start with "user/"; append_keys
  // then works it out afresh and gets 5.
  k.remove_key(0);
  EXPECT_EQ(S(k.key(0)), "user/b");
  KeyIndex r;
  r.insert_key(0, B("user/x"));
  k.append_keys(r);
  EXPECT_EQ(k.count(), 3u);
  EXPECT_EQ(k.prefix_len, 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(k.heads[i], key_head(k.key(i), 5));
  k.remove_key(0);
  k.remove_key(0);
  k.remove_key(0);
  // Removing the last key must reset the prefix, as there is no key 0 left to read it from.
  EXPECT_EQ(k.prefix_len, 0u);
  EXPECT_EQ(k.key_bytes(), 0u);
}

}  // namespace
}  // namespace tamsor
