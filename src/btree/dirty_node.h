// The in-memory nodes of a write transaction.
//
// A stored node that a transaction changes is copied (or taken over) into a
// DirtyNode, owned by exactly one Child slot (or a tree's root slot); later
// changes in the same transaction work on it in place, and the write-out at
// commit encodes it into the page it was given when it was made dirty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "btree/key_index.h"
#include "common/assert.h"
#include "format/node.h"
#include "format/page_ref.h"

namespace tamsor {

struct Child;

struct DirtyNode {
  bool leaf = true;

  // Leaf form: a page image in `layout` (slots at 56 + 2i, entries packed
  // down from the content end); only the slots and entries are meaningful.
  PageBytes page;
  std::vector<uint32_t> heads;
  size_t prefix_len = 0;
  size_t count = 0;
  size_t low = 0;      // lowest entry byte in use; content end when empty
  size_t holes = 0;    // entry-area bytes no slot references
  std::optional<uint16_t> last_insert;
  LeafLayout layout = LeafLayout::Varint;
  // The first bytes of the prefix, copied out of key 0 when first needed so
  // that a search need not read key 0 from a page a random insert finds
  // cold. Valid while prefix_len <= prefix_cache_len: shortening the prefix
  // keeps its first bytes, and the edits that choose a new prefix clear it.
  mutable std::array<uint8_t, 16> prefix_cache{};
  mutable uint8_t prefix_cache_len = 0;

  // Branch form.
  KeyIndex keys;
  std::vector<Child> children;
  uint8_t level = 0;

  static std::unique_ptr<DirtyNode> empty_leaf(size_t page_size, LeafLayout layout);
  static std::unique_ptr<DirtyNode> branch(KeyIndex keys, std::vector<Child> children, uint8_t level);

  size_t page_size() const { return page.size(); }
  size_t entry_count() const { return leaf ? count : keys.count(); }
  uint8_t node_level() const { return leaf ? 0 : level; }
  // Bytes in use: slots and entries of a leaf; keys, children of a branch.
  size_t fill() const;
  ByteView prefix() const;
  ByteView key(size_t i) const { return leaf ? leaf_key(layout, page.data(), i) : keys.key(i); }
  size_t search(ByteView key, SearchBound bound) const;
  // (position, found) of a key in a leaf.
  std::pair<size_t, bool> search_leaf(ByteView key) const;
  std::expected<LeafEntryView, const char*> entry(size_t i) const {
    TAMSOR_DCHECK(leaf && i < count);
    return decode_leaf_entry(layout, page.data(), page.size(), i);
  }
};

// A child or root slot: a stored page this transaction has not changed, an
// owned in-memory node with the page allocated for it, or nothing (only a
// root slot: an empty tree, or a root taken out for write-out).
struct Child {
  enum Tag : uint8_t { Stored = 0, Owned = 1, None = 2 };
  Tag tag = None;
  PageRef ref;                       // Stored
  PageNo page = 0;                   // Owned
  std::unique_ptr<DirtyNode> node;   // Owned

  static Child stored(const PageRef& r) {
    Child c;
    c.tag = Stored;
    c.ref = r;
    return c;
  }
  static Child owned(PageNo page, std::unique_ptr<DirtyNode> node) {
    Child c;
    c.tag = Owned;
    c.page = page;
    c.node = std::move(node);
    return c;
  }
  bool is_none() const { return tag == None; }
  bool is_owned() const { return tag == Owned; }
  bool is_stored() const { return tag == Stored; }
};

// One leaf entry as owned data.
struct LeafEntry {
  bool overflow = false;
  std::vector<uint8_t> inline_value;
  OverflowRef ref;
  std::vector<uint8_t> key;

  LeafValue value() const { return overflow ? LeafValue::overflow_ref(ref) : LeafValue::inline_bytes(inline_value); }
};

// A node as the tree operations pass it: a stored Node held by reference, or
// an in-memory node borrowed from the transaction that owns it.
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(NodePtr n) : stored_(std::move(n)) {}
  explicit NodeRef(const DirtyNode* d) : dirty_(d) {}

  bool empty() const { return !stored_ && dirty_ == nullptr; }
  bool is_stored() const { return bool(stored_); }
  const NodePtr& stored() const { return stored_; }
  const DirtyNode* dirty() const { return dirty_; }

  bool is_leaf() const { return stored_ ? stored_->is_leaf() : dirty_->leaf; }
  size_t count() const { return stored_ ? stored_->count() : dirty_->entry_count(); }
  uint8_t level() const { return stored_ ? stored_->level : dirty_->node_level(); }
  ByteView key(size_t i) const { return stored_ ? stored_->key(i) : dirty_->key(i); }
  size_t search(ByteView key, SearchBound bound) const {
    return stored_ ? stored_->search(key, bound) : dirty_->search(key, bound);
  }
  // Entry i of a leaf: Error::Internal on a branch or an undecodable reference.
  // A stored leaf's inline entry, a scan's usual step, is read here, where
  // the caller's compiler sees which fields it uses.
  Result<LeafEntryView> entry(size_t i) const {
    if (stored_ && stored_->is_leaf()) {
      // Filled where it is returned: building the view in a temporary and
      // copying it made the copy's wide loads wait for the narrow stores
      // just made, a stall per entry.
      Result<LeafEntryView> r(std::in_place);
      if (leaf_inline_entry(leaf_layout_of(stored_->form), stored_->page.data(), i, &r->key, &r->value.bytes))
        return r;
    }
    return entry_in_general(i);
  }
  Result<LeafValue> value(size_t i) const;
  // (key, value) of entry i when its value is inline; none for an overflow
  // value or a branch. The visitors' fast path.
  std::optional<std::pair<ByteView, ByteView>> inline_entry(size_t i) const;

 private:
  Result<LeafEntryView> entry_in_general(size_t i) const;

  NodePtr stored_;
  const DirtyNode* dirty_ = nullptr;
};

// --- leaf edits (every one keeps prefix, heads, low, holes exact) ---

// Places a new entry at `index`; false, with the leaf unchanged, when it does not fit.
bool leaf_insert_entry(DirtyNode& leaf, size_t index, ByteView key, const LeafValue& value);

// The old value of an entry that an edit overwrote or removed: its kind and,
// for an overflow value, its reference (inline bytes are gone with the edit).
struct OldValue {
  bool present = false;
  bool overflow = false;
  OverflowRef ref;
};

enum class OverwriteResult : uint8_t { Done, DoesNotFit };
// Writes a new entry for the same key over entry `index` when it is no larger.
std::expected<std::pair<OverwriteResult, OldValue>, const char*> leaf_overwrite_entry(DirtyNode& leaf, size_t index,
                                                                                      ByteView key,
                                                                                      const LeafValue& value);
std::expected<OldValue, const char*> leaf_remove_entry(DirtyNode& leaf, size_t index);
// Size + 2 of entries [from, to).
std::vector<size_t> leaf_entry_sizes(const DirtyNode& leaf, size_t from, size_t to);
// Moves entries m .. count - 1 into a new leaf.
std::unique_ptr<DirtyNode> leaf_split_off(DirtyNode& leaf, size_t m);
// A packed leaf of the entries in order; Error::Internal when they do not fit.
Result<std::unique_ptr<DirtyNode>> leaf_from_entries(size_t page_size, LeafLayout layout,
                                                     const std::vector<LeafEntry>& entries);
// The entries of a leaf as owned values, in slot order.
std::expected<std::vector<LeafEntry>, const char*> leaf_entries(const DirtyNode& leaf);
// The leaf rewritten in another layout; Error::Internal when it does not fit.
Status convert_leaf_layout(DirtyNode& leaf, LeafLayout layout);

}  // namespace tamsor
