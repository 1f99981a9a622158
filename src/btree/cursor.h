// Range cursors: the entries of a key range in key order, forwards or
// backwards, leaf by leaf, over stored and in-memory nodes alike.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "btree/tree.h"

namespace tamsor {

// One end of a key range.
struct KeyBound {
  enum Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Unbounded;
  std::vector<uint8_t> key;

  static KeyBound included(ByteView k) { return KeyBound{Included, {k.begin(), k.end()}}; }
  static KeyBound excluded(ByteView k) { return KeyBound{Excluded, {k.begin(), k.end()}}; }
  static KeyBound unbounded() { return KeyBound{}; }
};

struct CursorFrame {
  NodeRef node;
  uint64_t index = 0;
};

// The current leaf's entries that lie inside the end bound.
struct LeafSpan {
  NodeRef leaf;
  size_t first = 0;
  size_t end = 0;
  bool cut = false;  // the end bound falls inside this leaf
};

class Cursor {
 public:
  // A cursor over a stored tree (page 0: an empty tree).
  static Result<Cursor> range(const NodeStore& store, TreeId tree, const PageRef& root, KeyBound lower,
                              KeyBound upper, bool reverse);
  // The same from a root slot: none, owned (borrowed) or stored.
  static Result<Cursor> range_from_root(const NodeStore& store, TreeId tree, const Child& root, KeyBound lower,
                                        KeyBound upper, bool reverse);
  static Result<Cursor> range_from_node(const NodeStore& store, TreeId tree, NodeRef root, KeyBound lower,
                                        KeyBound upper, bool reverse);

  struct Item {
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
  };
  // The next entry in range and direction, or none at the end. After an
  // error the cursor is exhausted.
  Result<std::optional<Item>> next();

  // The current leaf's span, or none when exhausted; does not move.
  Result<std::optional<LeafSpan>> leaf_span() const;
  // To the first position of the next leaf / the last of the previous one.
  Status advance();
  Status retreat();
  // The reference by which the parent names the current stored leaf.
  std::optional<PageRef> leaf_ref() const;

  bool exhausted() const { return frames_.empty(); }
  // The store and tree the cursor reads: overflow runs are read through them.
  const NodeStore& node_store() const { return store_; }
  TreeId tree_id() const { return tree_id_; }
  // The node the cursor descended from (empty when exhausted).
  NodeRef top_node() const { return frames_.empty() ? NodeRef() : frames_.front().node; }
  bool reverse() const { return reverse_; }
  const KeyBound& end_bound() const { return end_bound_; }

 private:
  Cursor(const NodeStore& store, TreeId tree, KeyBound end, bool reverse)
      : end_bound_(std::move(end)), store_(store), tree_id_(tree), reverse_(reverse) {}
  Status seek(NodeRef root, const KeyBound& start);
  Status descend_edge(NodeRef node, bool leftmost);
  bool past_end(ByteView key) const;

  KeyBound end_bound_;
  std::vector<CursorFrame> frames_;
  NodeStore store_;
  TreeId tree_id_;
  bool reverse_;
};

}  // namespace tamsor
