// Tree delete: remove the entry, then repair every node on the way up that
// became too empty, and collapse the root.
#include "btree/tree.h"
#include "common/assert.h"

namespace tamsor {

namespace {

struct DeleteResult {
  bool removed = false;
  OldValue old;
  std::optional<Split> split;
};

// Takes a child out of its slot for merging; its page is freed and the slot
// left empty for the caller to remove or refill.
Result<std::unique_ptr<DirtyNode>> take_child(const NodeStore& store, SpaceMap& space, Child& slot, TreeId tree,
                                              uint8_t level) {
  // A merge takes the slot of a node beside the one it repairs.
  TAMSOR_INVARIANT(!slot.is_none(), "expected a page of this transaction");
  std::unique_ptr<DirtyNode> node;
  if (slot.is_owned()) {
    node = std::move(slot.node);
    space.free_own(slot.page);
  } else {
    TAMSOR_ASSIGN_OR_RETURN(node, load_dirty_node(store, space, slot.ref, tree, true, level));
    space.free(slot.ref.page, slot.ref.commit);
  }
  slot = Child();
  return node;
}

Status replace_separator(DirtyNode& parent, size_t t, ByteView separator) {
  branch_remove_key(parent.keys, t);
  branch_insert_key(parent.keys, t, separator);
  return {};
}

// Repairs child f of `parent` after a removal below it. The parent's fill
// may grow (a longer separator); the caller splits it when it overflows.
Status rebalance_node(const NodeStore& store, SpaceMap& space, TreeId tree, DirtyNode& parent, size_t f) {
  const size_t ps = space.page_size();
  const size_t cap = node_page::capacity(ps);
  Child& slot = parent.children[f];
  // The removal below made the child this transaction's own.
  TAMSOR_INVARIANT(slot.is_owned(), "expected a page of this transaction");
  DirtyNode& child = *slot.node;
  if (child.leaf && child.count == 0) {
    if (parent.children.size() < 2) return {};
    space.free_own(slot.page);
    parent.children.erase(parent.children.begin() + ptrdiff_t(f));
    branch_remove_key(parent.keys, f == 0 ? 0 : f - 1);
    return {};
  }
  if (child.fill() >= node_page::quarter(ps) || parent.children.size() < 2) return {};
  size_t t = f == 0 ? 0 : f - 1;
  ByteView sep_view = parent.keys.key(t);
  std::vector<uint8_t> separator(sep_view.begin(), sep_view.end());
  uint8_t below = uint8_t(parent.level - 1);
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<DirtyNode> right,
                          take_child(store, space, parent.children[t + 1], tree, below));
  TAMSOR_ASSIGN_OR_RETURN(DirtyNode * left, load_for_change(store, space, parent.children[t], tree, true, below));
  if (parent.level == 1) {
    // Both were loaded at the level below the parent, and a page's kind
    // matches its level.
    TAMSOR_INVARIANT(left->leaf && right->leaf, "a leaf's neighbour is a branch");
    auto entries = leaf_entries(*left);
    if (!entries) return fail(Error::internal(entries.error()));
    auto more = leaf_entries(*right);
    if (!more) return fail(Error::internal(more.error()));
    for (LeafEntry& e : *more) entries->push_back(std::move(e));
    // The fill counts the entries as the rebuilt leaf lays them out: a leaf
    // of the other layout changes size when it is converted.
    const LeafLayout layout = space.leaf_layout();
    size_t fill = 0;
    for (const LeafEntry& e : *entries) fill += leaf_entry_size(layout, e.key.size(), e.value()) + 2;
    if (fill <= cap) {
      TAMSOR_ASSIGN_OR_RETURN(parent.children[t].node, leaf_from_entries(ps, layout, *entries));
      branch_remove_key(parent.keys, t);
      parent.children.erase(parent.children.begin() + ptrdiff_t(t + 1));
      return {};
    }
    TAMSOR_ASSIGN_OR_RETURN(LeafSplit halves, split_leaf_by_size(*entries, ps, layout));
    TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
    parent.children[t].node = std::move(halves.left);
    parent.children[t + 1] = Child::owned(page, std::move(halves.right));
    return replace_separator(parent, t, halves.separator);
  }
  TAMSOR_INVARIANT(!left->leaf && !right->leaf, "a branch's neighbour is a leaf");
  branch_insert_key(left->keys, left->keys.count(), separator);
  branch_append_keys(left->keys, right->keys);
  for (Child& c : right->children) left->children.push_back(std::move(c));
  right->children.clear();
  if (left->fill() <= cap) {
    branch_remove_key(parent.keys, t);
    parent.children.erase(parent.children.begin() + ptrdiff_t(t + 1));
    return {};
  }
  TAMSOR_ASSIGN_OR_RETURN(Split split, split_branch(space, *left, cap, false, 0));
  parent.children[t + 1] = std::move(split.right);
  return replace_separator(parent, t, split.separator);
}

Result<DeleteResult> delete_in(const NodeStore& store, SpaceMap& space, TreeId tree, Child& child, bool check_level,
                               uint8_t level, const DeleteRequest& request, bool lookup_first) {
  if (lookup_first && child.is_stored()) {
    TAMSOR_ASSIGN_OR_RETURN(NodePtr top, load_node(store, child.ref, tree, check_level, level));
    TAMSOR_ASSIGN_OR_RETURN(auto found, Tree::find(store, tree, NodeRef(std::move(top)), request.key));
    if (!found) return DeleteResult{};
    lookup_first = false;
  }
  TAMSOR_ASSIGN_OR_RETURN(DirtyNode * node, load_for_change(store, space, child, tree, check_level, level));
  if (node->leaf) {
    auto [index, found] = node->search_leaf(request.key);
    if (!found) return DeleteResult{};
    if (request.on_delete) {
      auto e = node->entry(index);
      if (!e) return fail(Error::internal(e.error()));
      if (!e->value.overflow) {
        TAMSOR_TRY(request.on_delete(e->value.bytes));
      } else {
        TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_overflow(*store.pager, e->value.ref, tree));
        TAMSOR_TRY(request.on_delete(bytes));
      }
    }
    auto old = leaf_remove_entry(*node, index);
    if (!old) return fail(Error::internal(old.error()));
    return DeleteResult{true, *old, std::nullopt};
  }
  size_t i = node->keys.search(request.key);
  TAMSOR_ASSIGN_OR_RETURN(DeleteResult r, delete_in(store, space, tree, node->children[i], true,
                                                    uint8_t(node->level - 1), request, lookup_first));
  if (!r.removed) return r;
  if (r.split) {
    // A child that grew past its page while it was repaired has split:
    // both halves are well filled.
    TAMSOR_ASSIGN_OR_RETURN(r.split, absorb_split(space, *node, i, std::move(*r.split)));
    return r;
  }
  TAMSOR_TRY(rebalance_node(store, space, tree, *node, i));
  // Repairs can put a longer separator into this branch; one that no longer
  // fits its page splits, and the split goes up like an insert's.
  size_t cap = node_page::capacity(space.page_size());
  if (node->fill() > cap) {
    TAMSOR_ASSIGN_OR_RETURN(Split up, split_branch(space, *node, cap, false, 0));
    r.split = std::move(up);
  }
  return r;
}

}  // namespace

Result<bool> Tree::remove(const NodeStore& store, SpaceMap& space, TreeId tree, Child& root,
                          const DeleteRequest& request) {
  if (root.is_none()) return false;
  TAMSOR_ASSIGN_OR_RETURN(DeleteResult r,
                          delete_in(store, space, tree, root, false, 0, request, request.lookup_first));
  if (!r.removed) return false;
  if (r.split) TAMSOR_TRY(grow_root(space, root, std::move(*r.split)));
  if (r.old.overflow) free_overflow(space, r.old.ref);
  while (root.is_owned()) {
    DirtyNode& n = *root.node;
    if (n.entry_count() > 0) break;
    if (n.leaf) {
      space.free_own(root.page);
      root = Child();
      break;
    }
    TAMSOR_INVARIANT(!n.children.empty(), "a branch without children");
    Child last = std::move(n.children.back());
    space.free_own(root.page);
    root = std::move(last);
  }
  return true;
}

}  // namespace tamsor
