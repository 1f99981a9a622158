// Leaf pages built by hand, for the tests of the node format and of the
// cursor's view of stored leaves.
#pragma once

#include <string>
#include <vector>

#include "common/bytes.h"
#include "format/node.h"
#include "format/node_layout.h"
#include "format/page_ref.h"

namespace tamsor::testing {

struct LeafEntry {
  std::string key;
  std::string value;
  bool overflow = false;
};

inline OverflowRef sample_ref(uint64_t length, size_t page_size = 4096) {
  OverflowRef r;
  r.first = 7;
  r.commit = 3;
  r.length = length;
  r.pages = uint32_t(overflow_page_count(length, page_size));
  r.check[0] = 0xAB;
  return r;
}

// A leaf page with the entries packed down from the content end in slot order.
inline std::vector<uint8_t> leaf_page(LeafLayout layout, const std::vector<LeafEntry>& entries,
                                      size_t page_size = 4096, const OverflowRef& overflow = sample_ref(5000)) {
  using namespace node_page;
  std::vector<uint8_t> page(page_size, 0);
  size_t at = content_end(page_size);
  for (size_t i = 0; i < entries.size(); ++i) {
    LeafValue v =
        entries[i].overflow ? LeafValue::overflow_ref(overflow) : LeafValue::inline_bytes(as_bytes(entries[i].value));
    at -= leaf_entry_size(layout, entries[i].key.size(), v);
    write_leaf_entry(layout, page.data(), at, as_bytes(entries[i].key), v);
    store_u16_le(page.data() + kContent + 2 * i, uint16_t(at));
  }
  return page;
}

inline NodeHeader leaf_header(LeafLayout layout, size_t count) {
  NodeHeader h;
  h.commit = 9;
  h.tree = 16;
  h.count = uint16_t(count);
  h.form = leaf_form_of(layout);
  return h;
}

}  // namespace tamsor::testing
