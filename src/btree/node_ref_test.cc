// The cursor's view of a stored leaf entry (NodeRef::entry, with its inline
// step) against the node format's full decode, on every leaf form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree/dirty_node.h"
#include "format/node.h"
#include "support/leaf_pages.h"

namespace tamsor {
namespace {

using namespace node_page;

ByteView B(const std::string& s) { return as_bytes(s); }

using E = testing::LeafEntry;
using testing::leaf_header;
using testing::leaf_page;
using testing::sample_ref;

class NodeRefLeafForms : public ::testing::TestWithParam<LeafLayout> {};

// Reads every entry three ways: the full decode, NodeRef::entry and leaf_inline_entry. The data()
// pointers are compared as well as the sizes, so a view passes only if it points at the same bytes
// of the page; an equal copy elsewhere would fail.
TEST_P(NodeRefLeafForms, InlineEntryStepAgreesWithTheFullDecode) {
  // Lengths around every length-field boundary, on small and large pages.
  LeafLayout layout = GetParam();
  for (size_t page_size : {size_t(4096), size_t(65536)}) {
    std::vector<E> es;
    const size_t lengths[] = {0, 1, 63, 64, 65, 127, 128, 300, 1000, 8191, 8192, 9000};
    size_t room = content_end(page_size) - kContent;
    for (size_t i = 0; i < 40; ++i) {
      size_t len = lengths[i % std::size(lengths)];
      // Three-digit numbers keep the keys, "k100" to "k139", in ascending order as they are built.
      // Every seventh entry from i = 3 on becomes an overflow reference.
      E e{"k" + std::to_string(100 + i), std::string(len, char('a' + i % 26)), i % 7 == 3};
      LeafValue v =
          e.overflow ? LeafValue::overflow_ref(sample_ref(5000, page_size)) : LeafValue::inline_bytes(B(e.value));
      // The reference, not the value's length, sets an overflow entry's size. The 2 bytes are the
      // entry's place in the slot array.
      size_t need = leaf_entry_size(layout, e.key.size(), v) + 2;
      // Skips instead of stopping, so later, smaller entries still get in. On the 4096-byte page i
      // = 9 (8191 bytes inline) is left out, while i = 10 (8192 bytes) goes in as a reference.
      if (need > room) continue;
      room -= need;
      es.push_back(std::move(e));
    }
    auto r = validate_node_page(leaf_page(layout, es, page_size, sample_ref(5000, page_size)),
                                leaf_header(layout, es.size()));
    ASSERT_TRUE(r) << r.error();
    const Node& n = **r;
    const NodeRef as_ref(*r);
    for (size_t i = 0; i < n.count(); ++i) {
      auto full = n.leaf_entry(i);
      ASSERT_TRUE(full);
      // The cursor's entry: the inline step where it applies, else the full
      // decode, the same view either way.
      auto via_ref = as_ref.entry(i);
      ASSERT_TRUE(via_ref) << i;
      EXPECT_EQ(via_ref->key.data(), full->key.data()) << i;
      EXPECT_EQ(via_ref->key.size(), full->key.size()) << i;
      // Has to stop the test on a mismatch, as the flag decides which half of the value is read
      // below.
      ASSERT_EQ(via_ref->value.overflow, full->value.overflow) << i;
      if (full->value.overflow) {
        EXPECT_EQ(via_ref->value.ref.first, full->value.ref.first) << i;
        EXPECT_EQ(via_ref->value.ref.length, full->value.ref.length) << i;
        EXPECT_EQ(via_ref->value.ref.check, full->value.ref.check) << i;
      } else {
        EXPECT_EQ(via_ref->value.bytes.data(), full->value.bytes.data()) << i;
        EXPECT_EQ(via_ref->value.bytes.size(), full->value.bytes.size()) << i;
      }
      ByteView key, value;
      bool is_inline = leaf_inline_entry(layout, n.page.data(), i, &key, &value);
      // The inline step must refuse exactly the overflow entries; its two views are looked at only
      // when it accepts.
      ASSERT_EQ(is_inline, !full->value.overflow) << i;
      if (!is_inline) continue;
      EXPECT_EQ(key.data(), full->key.data());
      EXPECT_EQ(key.size(), full->key.size());
      EXPECT_EQ(value.data(), full->value.bytes.data());
      EXPECT_EQ(value.size(), full->value.bytes.size()) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, NodeRefLeafForms, ::testing::Values(LeafLayout::Plain, LeafLayout::Varint));

}  // namespace
}  // namespace tamsor
