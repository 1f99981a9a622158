/*
 * Implements size accounting, searching and entry reads for nodes held in memory, and the reads
 * that work on stored and in-memory nodes alike. A leaf is searched through its page image
 * together with the key heads and shared prefix kept beside it, so edits must keep these in step
 * with the page; a branch hands the work to its key index. Decoding failures come back as internal
 * errors, except where a caller asks for inline entries only.
 */
#include "btree/dirty_node.h"

#include <algorithm>
#include <cstring>

#include "format/node_search.h"

namespace tamsor {

using namespace node_page;

std::unique_ptr<DirtyNode> DirtyNode::empty_leaf(size_t page_size, LeafLayout layout) {
  auto n = std::make_unique<DirtyNode>();
  n->leaf = true;
  n->page.assign(page_size, 0);
  // Entries grow downwards from here, so an empty leaf starts at the content end.
  n->low = content_end(page_size);
  n->layout = layout;
  return n;
}

std::unique_ptr<DirtyNode> DirtyNode::branch(KeyIndex keys, std::vector<Child> children, uint8_t level) {
  auto n = std::make_unique<DirtyNode>();
  n->leaf = false;
  n->keys = std::move(keys);
  n->children = std::move(children);
  n->level = level;
  return n;
}

size_t DirtyNode::fill() const {
  if (!leaf) return keys.key_bytes() + 36 * keys.count() + 32;
  // Holes are not counted as used. With a content end of 4000, low 3700, 50 bytes of holes and 10
  // entries, the fill is 20 + 250 = 270.
  return 2 * count + (content_end(page.size()) - low - holes);
}

// The view points into the node, so it must not be held across an edit.
ByteView DirtyNode::prefix() const {
  if (!leaf) return keys.prefix();
  if (count == 0 || prefix_len == 0) return {};
  if (prefix_len <= prefix_cache_len) return ByteView(prefix_cache.data(), prefix_len);
  ByteView p = leaf_key(layout, page.data(), 0).first(prefix_len);
  // A prefix longer than the cache is read from key 0 on every call.
  if (p.size() <= prefix_cache.size()) {
    std::memcpy(prefix_cache.data(), p.data(), p.size());
    prefix_cache_len = uint8_t(p.size());
  }
  return p;
}

size_t DirtyNode::search(ByteView k, SearchBound bound) const {
  if (!leaf) return keys.search(k, bound);
  const uint8_t* p = page.data();
  // The layout is tested once here, so the key reader need not test it for each key.
  if (layout == LeafLayout::Plain)
    return search_node_keys(heads.data(), count, prefix(), k, bound, [p](size_t i) { return plain_leaf_key(p, i); });
  return search_node_keys(heads.data(), count, prefix(), k, bound, [p](size_t i) { return varint_leaf_key(p, i); });
}

std::pair<size_t, bool> DirtyNode::search_leaf(ByteView k) const {
  size_t i = search(k, SearchBound::Lower);
  if (i >= count) return {i, false};
  // Entry i shares the leaf's prefix: when its head differs from the key's,
  // so does the key, and the entry's bytes need not be read.
  if (heads[i] != key_head(k, prefix_len)) return {i, false};
  // Equal heads do not prove equal keys, so the whole key decides.
  return {i, keys_equal(key(i), k)};
}

Result<LeafEntryView> NodeRef::entry_in_general(size_t i) const {
  if (!is_leaf()) return fail(Error::internal("read an entry of a branch"));
  auto e = stored_ ? stored_->leaf_entry(i) : dirty_->entry(i);
  if (!e) return fail(Error::internal(e.error()));
  return *e;
}

Result<LeafValue> NodeRef::value(size_t i) const {
  if (!is_leaf()) return fail(Error::internal("read a value of a branch"));
  auto e = stored_ ? stored_->leaf_entry(i) : dirty_->entry(i);
  if (!e) return fail(Error::internal(e.error()));
  return e->value;
}

// None also covers an entry that cannot be decoded; a caller that needs to tell the cases apart
// uses entry().
std::optional<std::pair<ByteView, ByteView>> NodeRef::inline_entry(size_t i) const {
  if (!is_leaf()) return std::nullopt;
  if (stored_) {
    ByteView key, value;
    if (!leaf_inline_entry(leaf_layout_of(stored_->form), stored_->page.data(), i, &key, &value)) return std::nullopt;
    return std::pair{key, value};
  }
  auto e = stored_ ? stored_->leaf_entry(i) : dirty_->entry(i);
  if (!e || e->value.overflow) return std::nullopt;
  return std::pair{e->key, e->value.bytes};
}

}  // namespace tamsor
