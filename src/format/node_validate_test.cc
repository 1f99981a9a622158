// The leaf check's test of shared bytes against the plain rule it shortcuts:
// mark every byte of every entry's span and refuse a byte marked twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "format/node.h"

namespace tamsor {
namespace {

using namespace node_page;

bool spans_share_a_byte(LeafLayout layout, const std::vector<uint8_t>& page, size_t n) {
  std::vector<bool> used(page.size(), false);
  for (size_t i = 0; i < n; ++i) {
    auto [off, size] = leaf_entry_span(layout, page.data(), i);
    for (size_t b = off; b < off + size; ++b) {
      if (used[b]) return true;
      used[b] = true;
    }
  }
  return false;
}

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

// Random sound leaves whose entries lie in slot order down from the end, in
// slot order up from the slots, or in any order; some entries sit inside
// the value of the entry before them, so that the two share bytes while
// each still decodes.
TEST(LeafOverlapCheck, AgreesWithMarkingEveryByte) {
  std::mt19937_64 rng(20261212);
  int shared = 0, accepted = 0;
  for (LeafLayout layout : {LeafLayout::Plain, LeafLayout::Varint}) {
    for (int trial = 0; trial < 3000; ++trial) {
      const size_t n = 2 + rng() % 30;
      std::vector<std::string> keys(n), values(n);
      std::vector<bool> inside(n, false);
      int k = 0;
      for (size_t i = 0; i < n; ++i) keys[i] = std::format("k{:05}", k += 1 + int(rng() % 50));
      // Encodings from the last entry back, so that an entry inside the
      // value of the one before it is known when that value is made.
      std::vector<std::vector<uint8_t>> encoded(n);
      std::vector<size_t> offset_in_host(n, 0);
      for (size_t j = n; j-- > 0;) {
        std::string value = random_bytes(rng, rng() % 60);
        if (j + 1 < n && inside[j + 1]) {
          offset_in_host[j + 1] = value.size() / 2;
          value.insert(value.size() / 2, std::string(encoded[j + 1].begin(), encoded[j + 1].end()));
        }
        values[j] = value;
        LeafValue v = LeafValue::inline_bytes(as_bytes(values[j]));
        encoded[j].assign(leaf_entry_size(layout, keys[j].size(), v), 0);
        write_leaf_entry(layout, encoded[j].data(), 0, as_bytes(keys[j]), v);
        // The value comes last in both layouts.
        if (j + 1 < n && inside[j + 1]) offset_in_host[j + 1] += encoded[j].size() - values[j].size();
        inside[j] = j > 0 && rng() % 6 == 0 && encoded[j].size() < 200;
      }
      // Place the entries that are not inside another one.
      std::vector<size_t> order;
      for (size_t i = 0; i < n; ++i)
        if (!inside[i]) order.push_back(i);
      const int mode = int(rng() % 3);
      if (mode == 1) std::reverse(order.begin(), order.end());
      if (mode == 2) std::shuffle(order.begin(), order.end(), rng);
      // Some on the largest pages, whose offsets need all 16 bits.
      const size_t page_size = trial % 4 == 3 ? 65536 : 4096;
      std::vector<uint8_t> page(page_size, 0);
      std::vector<size_t> at(n, 0);
      size_t top = content_end(page_size);
      bool fits = true;
      for (size_t i : order) {
        const size_t gap = rng() % 3 == 0 ? rng() % 4 : 0;
        if (encoded[i].size() + gap + kContent + 2 * n > top) {
          fits = false;
          break;
        }
        top -= encoded[i].size() + gap;
        at[i] = top;
        std::copy(encoded[i].begin(), encoded[i].end(), page.begin() + ptrdiff_t(top));
      }
      if (!fits) continue;
      for (size_t i = 1; i < n; ++i)
        if (inside[i]) at[i] = at[i - 1] + offset_in_host[i];
      for (size_t i = 0; i < n; ++i) store_u16_le(page.data() + kContent + 2 * i, uint16_t(at[i]));

      NodeHeader h;
      h.commit = 9;
      h.tree = 16;
      h.count = uint16_t(n);
      h.form = leaf_form_of(layout);
      const bool expected = spans_share_a_byte(layout, page, n);
      auto r = validate_node_page(page, h);
      SCOPED_TRACE(std::format("layout {} trial {} mode {}", int(layout), trial, mode));
      if (expected) {
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error(), "two leaf entries share bytes");
        ++shared;
      } else {
        ASSERT_TRUE(r) << r.error();
        ++accepted;
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(shared, 500);
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace tamsor
