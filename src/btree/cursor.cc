/*
 * Finds keys in a tree, either one at a time or as an ordered walk over a range. A range cursor
 * keeps its path as a stack of frames: each branch frame holds the index of the child taken, and
 * the last frame holds a leaf and a position between its entries. Seeking builds the stack from
 * the start bound, which is then dropped, while the far bound is kept and checked as entries are
 * read. When a leaf runs out, the stack is popped to a branch with another child in the direction
 * of travel, and the path is rebuilt down that child's near edge. An empty stack means the cursor
 * is exhausted.
 */
#include "btree/cursor.h"

namespace tamsor {

Result<std::optional<Tree::Found>> Tree::find(const NodeStore& store, TreeId tree, NodeRef node, ByteView key,
                                              BranchMemo* memo) {
  while (!node.is_leaf()) {
    // A key equal to a separator lives to its right, so the search passes equal separators: with
    // separators 10 and 20, key 20 gives child 2.
    size_t i = node.search(key, SearchBound::Upper);
    TAMSOR_ASSIGN_OR_RETURN(NodeRef child, node_child(store, node, tree, i, memo));
    node = std::move(child);
    if (node.is_stored()) node.stored()->prefetch_for_search();
  }
  size_t i = node.search(key, SearchBound::Lower);
  if (i < node.count() && keys_equal(node.key(i), key)) return Found{std::move(node), i};
  return std::nullopt;
}

Result<Cursor> Cursor::range(const NodeStore& store, TreeId tree, const PageRef& root, KeyBound lower, KeyBound upper,
                             bool reverse) {
  // A cursor without frames is already exhausted, so an empty tree needs no node.
  if (root.empty()) return Cursor(store, tree, reverse ? std::move(lower) : std::move(upper), reverse);
  // The level check is switched off for the root, so the 0 is not an expected level.
  TAMSOR_ASSIGN_OR_RETURN(NodePtr node, load_node(store, root, tree, false, 0));
  return range_from_node(store, tree, NodeRef(std::move(node)), std::move(lower), std::move(upper), reverse);
}

Result<Cursor> Cursor::range_from_root(const NodeStore& store, TreeId tree, const Child& root, KeyBound lower,
                                       KeyBound upper, bool reverse) {
  if (root.is_none()) return Cursor(store, tree, reverse ? std::move(lower) : std::move(upper), reverse);
  // The in-memory root is only borrowed: its owner must keep it alive and unchanged while the
  // cursor is in use.
  if (root.is_owned())
    return range_from_node(store, tree, NodeRef(root.node.get()), std::move(lower), std::move(upper), reverse);
  return range(store, tree, root.ref, std::move(lower), std::move(upper), reverse);
}

Result<Cursor> Cursor::range_from_node(const NodeStore& store, TreeId tree, NodeRef root, KeyBound lower,
                                       KeyBound upper, bool reverse) {
  // Each bound is moved exactly once, because both choices hang on the same flag. For 10 to 20 in
  // reverse, the cursor seeks to 20 and stops at 10.
  KeyBound start = reverse ? std::move(upper) : std::move(lower);
  Cursor c(store, tree, reverse ? std::move(lower) : std::move(upper), reverse);
  TAMSOR_TRY(c.seek(std::move(root), start));
  return c;
}

Status Cursor::seek(NodeRef node, const KeyBound& b) {
  ByteView key(b.key);
  while (!node.is_leaf()) {
    size_t i;
    if (b.kind == KeyBound::Unbounded) {
      // Index count() is valid in a branch, which has one child more than it has separators.
      i = reverse_ ? node.count() : 0;
    } else {
      i = node.search(key, SearchBound::Upper);
    }
    auto child = node_child(store_, node, tree_id_, i);
    frames_.push_back(CursorFrame{std::move(node), i});
    // A half-built path must not be read, so a failure leaves the cursor exhausted.
    if (!child) {
      frames_.clear();
      return fail(std::move(child).error());
    }
    node = std::move(*child);
  }
  size_t i;
  if (b.kind == KeyBound::Unbounded) {
    i = reverse_ ? node.count() : 0;
  } else if (!reverse_) {
    // With keys 10, 20, 30 and start 20, Included gives position 1 (20 is read next) and Excluded
    // gives 2 (30 is next). A position at the leaf's end is fine: next() moves on.
    i = node.search(key, b.kind == KeyBound::Included ? SearchBound::Lower : SearchBound::Upper);
  } else {
    // Backwards the entry before the position is read, so the searches swap: for the same keys,
    // Included gives 2 (20 is next) and Excluded gives 1 (10 is next).
    i = node.search(key, b.kind == KeyBound::Included ? SearchBound::Upper : SearchBound::Lower);
  }
  if (node.is_stored()) node.stored()->prefetch_page();
  frames_.push_back(CursorFrame{std::move(node), i});
  return {};
}

bool Cursor::past_end(ByteView key) const {
  if (end_bound_.kind == KeyBound::Unbounded) return false;
  int c = compare_keys(key, end_bound_.key);
  bool inc = end_bound_.kind == KeyBound::Included;
  if (!reverse_) return inc ? c > 0 : c >= 0;
  return inc ? c < 0 : c <= 0;
}

// Loops because a move to another leaf yields no entry by itself, and may also empty the stack at
// the end of the tree.
Result<std::optional<Cursor::Item>> Cursor::next() {
  for (;;) {
    if (frames_.empty()) return std::nullopt;
    CursorFrame& leaf = frames_.back();
    if (!leaf.node.is_leaf()) {
      frames_.clear();
      return fail(Error::internal("a range stopped on a branch"));
    }
    size_t i;
    if (!reverse_) {
      if (leaf.index >= leaf.node.count()) {
        Status s = advance();
        if (!s) {
          // A failed move can leave a partly built path behind, so it is dropped here.
          frames_.clear();
          return fail(std::move(s).error());
        }
        // The move replaced the frames, so `leaf` no longer refers to a live one and must be
        // fetched again.
        continue;
      }
      i = leaf.index++;
    } else {
      if (leaf.index == 0) {
        Status s = retreat();
        if (!s) {
          frames_.clear();
          return fail(std::move(s).error());
        }
        continue;
      }
      i = --leaf.index;
    }
    auto entry = leaf.node.entry(i);
    if (!entry) {
      frames_.clear();
      return fail(std::move(entry).error());
    }
    // Keys come in order, so the first one outside the bound ends the whole range, and later calls
    // return none.
    if (past_end(entry->key)) {
      frames_.clear();
      return std::nullopt;
    }
    Item item;
    item.key.assign(entry->key.begin(), entry->key.end());
    if (entry->value.overflow) {
      auto bytes = read_overflow(*store_.pager, entry->value.ref, tree_id_);
      if (!bytes) {
        frames_.clear();
        return fail(std::move(bytes).error());
      }
      item.value = std::move(*bytes);
    } else {
      item.value.assign(entry->value.bytes.begin(), entry->value.bytes.end());
    }
    return item;
  }
}

Status Cursor::descend_edge(NodeRef node, bool leftmost) {
  while (!node.is_leaf()) {
    // In a branch count() is the last child; in the leaf below, the same value means one past the
    // last entry, where a backward read starts.
    size_t i = leftmost ? 0 : node.count();
    TAMSOR_ASSIGN_OR_RETURN(NodeRef child, node_child(store_, node, tree_id_, i));
    frames_.push_back(CursorFrame{std::move(node), i});
    node = std::move(child);
  }
  size_t i = leftmost ? 0 : node.count();
  if (node.is_stored()) node.stored()->prefetch_page();
  frames_.push_back(CursorFrame{std::move(node), i});
  return {};
}

Status Cursor::advance() {
  if (frames_.empty()) return {};
  frames_.pop_back();
  while (!frames_.empty()) {
    CursorFrame& top = frames_.back();
    if (top.node.is_leaf()) return fail(Error::internal("a leaf above a leaf"));
    // With two separators the children are 0 to 2, so a branch at index 2 is used up and the climb
    // goes on.
    if (top.index + 1 > top.node.count()) {
      frames_.pop_back();
      continue;
    }
    // The index is stored in the frame, not just passed on, because leaf_ref() uses it to name the
    // current leaf.
    ++top.index;
    TAMSOR_ASSIGN_OR_RETURN(NodeRef child, node_child(store_, top.node, tree_id_, top.index));
    return descend_edge(std::move(child), true);
  }
  return {};
}

// Mirrors advance(): the new leaf is entered at its end, and running out of branches leaves the
// stack empty, which is success.
Status Cursor::retreat() {
  if (frames_.empty()) return {};
  frames_.pop_back();
  while (!frames_.empty()) {
    CursorFrame& top = frames_.back();
    if (top.node.is_leaf()) return fail(Error::internal("a leaf above a leaf"));
    if (top.index == 0) {
      frames_.pop_back();
      continue;
    }
    --top.index;
    TAMSOR_ASSIGN_OR_RETURN(NodeRef child, node_child(store_, top.node, tree_id_, top.index));
    return descend_edge(std::move(child), false);
  }
  return {};
}

Result<std::optional<LeafSpan>> Cursor::leaf_span() const {
  if (frames_.empty()) return std::nullopt;
  const CursorFrame& f = frames_.back();
  if (!f.node.is_leaf()) return fail(Error::internal("a range stopped on a branch"));
  size_t count = f.node.count();
  // Only unread entries count: those from the position on when going forwards, those before it
  // when going backwards.
  size_t first = reverse_ ? 0 : f.index;
  size_t end = reverse_ ? f.index : count;
  LeafSpan span{f.node, first, end, false};
  if (end_bound_.kind == KeyBound::Unbounded || first >= end) return span;
  ByteView bound(end_bound_.key);
  bool inc = end_bound_.kind == KeyBound::Included;
  size_t lo = first, hi = end;
  // Forwards: the first key past the bound; backwards: the first key inside it.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare_keys(f.node.key(mid), bound);
    // For keys 10, 20, 30, 40, going forwards from position 1 to Included 30 ends with lo = 3, so
    // the span is [1, 3) and cut. Going backwards from position 4 to Excluded 20 ends with lo = 2,
    // giving [2, 4), also cut.
    bool go_right = !reverse_ ? (inc ? c <= 0 : c < 0) : (inc ? c < 0 : c <= 0);
    if (go_right) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!reverse_) {
    span.end = lo;
    span.cut = lo < count;
  } else {
    span.first = lo;
    span.cut = lo > 0;
  }
  return span;
}

std::optional<PageRef> Cursor::leaf_ref() const {
  // A leaf that is itself the root has no parent to name it.
  if (frames_.size() < 2) return std::nullopt;
  const CursorFrame& leaf = frames_.back();
  const CursorFrame& parent = frames_[frames_.size() - 2];
  if (!leaf.node.is_stored() || !parent.node.is_stored() || !leaf.node.is_leaf()) return std::nullopt;
  return parent.node.stored()->child_ref(parent.index);
}

}  // namespace tamsor
