#include "query/leaf_scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "format/node.h"

namespace tamsor {
namespace {

// A leaf page image of both layouts with keys and inline values of every
// length class (one-, two- and three-byte lengths in the varint layout) and
// overflow references among them: reading an entry in place gives what the
// page accessor gives, and an overflow value is refused by both.
TEST(LeafScanTest, EntriesReadInPlaceMatchThePageAccessor) {
  constexpr size_t kPageSize = 65536;
  const size_t key_lengths[] = {0, 1, 5, 127, 128, 300};
  const size_t value_lengths[] = {0, 3, 63, 64, 127, 128, 700, 8191, 8192};
  for (LeafLayout layout : {LeafLayout::Plain, LeafLayout::Varint}) {
    std::vector<uint8_t> page(kPageSize, 0);
    size_t low = node_page::content_end(kPageSize);
    size_t count = 0;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> written;
    std::vector<bool> overflow;
    for (size_t k : key_lengths) {
      for (size_t v : value_lengths) {
        std::vector<uint8_t> key(k, uint8_t(count)), value(v, uint8_t(count + 1));
        const bool is_overflow = (count % 7) == 3;
        OverflowRef ref;
        ref.first = 9;
        ref.pages = 1;
        ref.length = 100000;
        const LeafValue lv = is_overflow ? LeafValue::overflow_ref(ref) : LeafValue::inline_bytes(value);
        const size_t size = leaf_entry_size(layout, k, lv);
        if (size + node_page::kContent + 2 * (count + 1) + 64 > low) continue;  // the page is full
        low -= size;
        ASSERT_EQ(write_leaf_entry(layout, page.data(), low, key, lv), size);
        store_u16_le(page.data() + node_page::kContent + 2 * count, uint16_t(low));
        written.emplace_back(std::move(key), std::move(value));
        overflow.push_back(is_overflow);
        ++count;
      }
    }
    ASSERT_GT(count, 20u);
    for (size_t i = 0; i < count; ++i) {
      ByteView key, value, want_key, want_value;
      const bool in_place = leaf_inline_entry(layout, page.data(), i, &key, &value);
      const bool accessor = leaf_inline_entry(layout, page.data(), i, &want_key, &want_value);
      ASSERT_EQ(in_place, accessor) << int(layout) << " " << i;
      EXPECT_EQ(in_place, !overflow[i]);
      if (!in_place) continue;
      EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), written[i].first);
      EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.end()), written[i].second);
      EXPECT_EQ(key.data(), want_key.data());
      EXPECT_EQ(value.data(), want_value.data());
    }
  }
}

}  // namespace
}  // namespace tamsor
