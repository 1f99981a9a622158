// Fuzzes the structural check of node pages: a page that validate_node_page
// accepts must be safe to read through every accessor (keys, children, leaf
// entries, searches) without reading outside the page, and its heads must be
// the ones a separate pass over its keys computes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/node.h"
#include "format/node_layout.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the page size; the rest fills the page.
  if (size < 2) return 0;
  const size_t page_size = size_t(4096) << (data[0] % 2);
  std::vector<uint8_t> page(page_size, 0);
  for (size_t i = 1; i < size && i - 1 < page_size; ++i) page[i - 1] = data[i];
  NodeHeader header = read_node_header(page.data());
  if (node_form_of(page[node_page::kKind], header.level, &header.form) != nullptr) return 0;
  auto node = validate_node_page(std::move(page), header);
  if (!node) return 0;
  const Node& n = **node;
  if (n.heads != key_heads(n.page.data(), n.form, n.count(), n.prefix_len)) std::abort();
  size_t total = 0;
  for (size_t i = 0; i < n.count(); ++i) {
    ByteView key = n.key(i);
    total += key.size();
    if (n.is_leaf()) {
      auto entry = n.leaf_entry(i);
      if (entry && !entry->value.overflow) total += entry->value.bytes.size();
    }
    (void)n.search(key, SearchBound::Lower);
    (void)n.search(key, SearchBound::Upper);
  }
  if (!n.is_leaf()) {
    for (size_t i = 0; i <= n.count(); ++i) total += n.child_ref(i).page & 1;
  }
  (void)n.prefix();
  if (total > (size_t(1) << 40)) std::abort();
  return 0;
}
