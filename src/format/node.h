// The decoded, shared form of a checked node page, the accessors that read
// single entries and keys of a page in place, and the encoders the tree
// writer lays entries, child references and branch keys with.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/bytes.h"
#include "format/header.h"
#include "format/node_layout.h"
#include "format/node_search.h"
#include "format/page_buffers.h"
#include "format/page_ref.h"

namespace tamsor {

// A leaf entry's value as stored: inline bytes or a reference to a run.
struct LeafValue {
  bool overflow = false;
  ByteView bytes;  // inline only
  OverflowRef ref;  // overflow only

  static LeafValue inline_bytes(ByteView b) { return LeafValue{false, b, {}}; }
  static LeafValue overflow_ref(const OverflowRef& r) { return LeafValue{true, {}, r}; }
};

struct LeafEntryView {
  ByteView key;
  LeafValue value;
};

// Header fields a node load takes from a page.
struct NodeHeader {
  CommitId commit = 0;
  TreeId tree = 0;
  uint64_t run_position = 0;
  uint16_t count = 0;
  uint8_t level = 0;
  NodeForm form = NodeForm::PlainLeaf;
};

class NodePtr;

// A checked node page and its search summary. Never changes once built;
// shared by the node cache and every reader that holds it.
//
// The fields a lookup touches (the reference count, the parent's checks, the
// prefix, the heads' and the page's addresses) share the first cache line.
class alignas(64) Node {
  friend class NodePtr;
  mutable std::atomic<uint32_t> refs_{0};

 public:
  uint16_t prefix_len = 0;
  uint8_t level = 0;
  NodeForm form = NodeForm::PlainLeaf;
  std::array<uint8_t, 8> inline_prefix{};
  CommitId commit_id = 0;
  TreeId tree_id = 0;
  std::vector<uint32_t> heads;   // one per entry or branch key
  PageBytes page;                // the opened page, header and tag included
  uint16_t used = 0;
  uint16_t lowest_entry = 0;

  Node() = default;
  // Hands the page buffer and the heads on to the next node the thread builds.
  ~Node();
  // The node's own block comes from and goes back to the thread's spares.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  static NodePtr build(PageBytes page, const NodeHeader& header, size_t prefix_len, std::vector<uint32_t> heads,
                       size_t used, size_t lowest_entry);
  // The same from a page in other storage, copied into a page buffer.
  static NodePtr build(const std::vector<uint8_t>& page, const NodeHeader& header, size_t prefix_len,
                       std::vector<uint32_t> heads, size_t used, size_t lowest_entry);

  size_t count() const { return heads.size(); }
  bool is_leaf() const { return form != NodeForm::Branch; }
  size_t page_size() const { return page.size(); }
  // What the node costs the cache: its heads and its page.
  uint64_t weight() const { return 4 * heads.size() + page.size(); }

  ByteView prefix() const;
  ByteView key(size_t i) const;
  // The lower or upper bound of `key` among the keys.
  size_t search(ByteView key, SearchBound bound) const;
  // Entry i of a leaf; the message of an undecodable overflow reference.
  std::expected<LeafEntryView, const char*> leaf_entry(size_t i) const;
  PageRef child_ref(size_t i) const { return PageRef::decode(page.data() + node_page::kContent + 32 * i); }
  // Starts the loads of the first heads and slots, which a search reads
  // next, so that they overlap.
  void prefetch_for_search() const {
    __builtin_prefetch(heads.data());
    __builtin_prefetch(page.data() + node_page::kContent);
  }
  // Starts the loads of a small page's every line at once, for a walk over
  // all its entries (whose bytes lie anywhere in the page) to find in cache.
  void prefetch_page() const {
    if (page.size() > 8192) return;
    for (size_t at = node_page::kContent; at < page.size(); at += 64) __builtin_prefetch(page.data() + at);
  }
};

// A counted reference to a Node. The count is the node's own, so that the
// writer can tell for sure when it is the last holder of a node that has
// left the cache (see sole_holder).
class NodePtr {
 public:
  NodePtr() = default;
  explicit NodePtr(Node* n) : n_(n) {
    if (n_) n_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  NodePtr(const NodePtr& o) : NodePtr(o.n_) {}
  NodePtr(NodePtr&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  NodePtr& operator=(NodePtr o) noexcept {
    std::swap(n_, o.n_);
    return *this;
  }
  ~NodePtr() { reset(); }

  void reset() {
    if (n_ && n_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n_;
    n_ = nullptr;
  }
  const Node* get() const { return n_; }
  const Node& operator*() const { return *n_; }
  const Node* operator->() const { return n_; }
  explicit operator bool() const { return n_ != nullptr; }

  // The node for change when this is its only reference. The acquire load
  // pairs with the release of every other holder's drop, so nothing another
  // thread did with the node can still be in flight; without it the writer
  // could move the buffers out from under a reader that just let go.
  Node* sole_holder() const {
    if (n_ && n_->refs_.load(std::memory_order_acquire) == 1) return n_;
    return nullptr;
  }

 private:
  Node* n_ = nullptr;
};

// The node form of a page kind at a level; nullptr for a known pairing,
// else the static message that refuses the page.
const char* node_form_of(uint8_t kind, uint8_t level, NodeForm* form);

// The whole structural check of a node page. Takes the buffer over and
// returns the built node, or a static message (the buffer is released).
std::expected<NodePtr, const char*> validate_node_page(PageBytes page, const NodeHeader& header);
// The same for a page in other storage, copied into a page buffer first.
std::expected<NodePtr, const char*> validate_node_page(ByteView page, const NodeHeader& header);

// The header fields of a page as a node load reads them (form set by the caller).
NodeHeader read_node_header(const uint8_t* page);

// --- accessors on checked pages or on images the writer built ---

ByteView plain_leaf_key(const uint8_t* page, size_t i);
ByteView varint_leaf_key(const uint8_t* page, size_t i);
inline ByteView leaf_key(LeafLayout layout, const uint8_t* page, size_t i) {
  return layout == LeafLayout::Plain ? plain_leaf_key(page, i) : varint_leaf_key(page, i);
}
ByteView branch_key(const uint8_t* page, size_t count, size_t i);
inline ByteView node_page_key(const uint8_t* page, NodeForm form, size_t count, size_t i) {
  return form == NodeForm::Branch ? branch_key(page, count, i) : leaf_key(leaf_layout_of(form), page, i);
}
// (offset, size) of leaf entry i; an overflow entry counts its 44 reference bytes.
std::pair<size_t, size_t> leaf_entry_span(LeafLayout layout, const uint8_t* page, size_t i);
std::expected<LeafEntryView, const char*> decode_leaf_entry(LeafLayout layout, const uint8_t* page, size_t page_size,
                                                            size_t i);
// Where entry or key i of a node page starts.
inline size_t node_slot(const uint8_t* page, size_t i) { return load_u16_le(page + node_page::kContent + 2 * i); }

// An unchecked LEB128 of at most three bytes (pages the check accepted).
inline const uint8_t* read_short_leb(const uint8_t* p, uint64_t* v) {
  uint64_t x = p[0] & 0x7f;
  if (!(p[0] & 0x80)) {
    *v = x;
    return p + 1;
  }
  x |= uint64_t(p[1] & 0x7f) << 7;
  if (!(p[1] & 0x80)) {
    *v = x;
    return p + 2;
  }
  *v = x | (uint64_t(p[2]) << 14);
  return p + 3;
}

// Key and value of leaf entry i when its value is inline (false for an
// overflow value, whose reference is not decoded): the scans' step, inline
// so that a walk's loop keeps it in place.
inline bool leaf_inline_entry(LeafLayout layout, const uint8_t* page, size_t i, ByteView* key, ByteView* value) {
  const uint8_t* q = page + node_slot(page, i);
  if (layout == LeafLayout::Plain) {
    if (q[2] != 0) return false;
    const size_t k = load_u16_le(q);
    *key = ByteView(q + 5, k);
    *value = ByteView(q + 5 + k, load_u16_le(q + 3));
    return true;
  }
  // The key length, then twice the value length (1 for an overflow reference).
  uint64_t k, w;
  q = read_short_leb(q, &k);
  q = read_short_leb(q, &w);
  if (w == 1) return false;
  *key = ByteView(q, k);
  *value = ByteView(q + k, w / 2);
  return true;
}
std::vector<uint32_t> key_heads(const uint8_t* page, NodeForm form, size_t count, size_t prefix_len);

// Bytes one entry takes in a layout (without its slot).
inline size_t leaf_entry_size(LeafLayout layout, size_t key_len, const LeafValue& v) {
  if (layout == LeafLayout::Plain) return v.overflow ? 47 + key_len : 5 + key_len + v.bytes.size();
  return v.overflow ? key_len + 45 + leb_size(key_len)
                    : key_len + v.bytes.size() + leb_size(key_len) + leb_size(2 * uint64_t(v.bytes.size()));
}

// Writes one whole entry at `offset` of a leaf page image; returns its size.
size_t write_leaf_entry(LeafLayout layout, uint8_t* page, size_t offset, ByteView key, const LeafValue& v);

// Writes `count` child references at 56 + 32i.
void encode_branch_children(const PageRef* refs, size_t count, uint8_t* page);

// Writes the `count` keys of a branch, key_at(i) giving key i: each a u16
// length and its bytes, packed down from the content end in key order, with
// key slot i holding the offset of key i. The caller has checked that keys
// and children fit the page.
template <typename KeyAt>
void encode_branch_keys(uint8_t* page, size_t page_size, size_t count, KeyAt key_at) {
  size_t at = node_page::content_end(page_size);
  for (size_t i = 0; i < count; ++i) {
    const ByteView key = key_at(i);
    TAMSOR_DCHECK_MSG(node_page::branch_key_slot(count, count) + 2 + key.size() <= at,
                      "a branch's keys run into its key slots");
    at -= 2 + key.size();
    store_u16_le(page + at, uint16_t(key.size()));
    if (!key.empty()) std::memcpy(page + at + 2, key.data(), key.size());
    store_u16_le(page + node_page::branch_key_slot(count, i), uint16_t(at));
  }
}

}  // namespace tamsor
