// Loading stored nodes for readers and, copy-on-write, for the writer.
#include <algorithm>
#include <type_traits>

#include "btree/tree.h"
#include "common/assert.h"

namespace tamsor {

namespace {

size_t sub0(size_t a, size_t b) { return a > b ? a - b : 0; }

// The dirty node of a stored node. Taken (kTake), it takes the node's page
// and heads, for a node that nobody else holds; otherwise it copies them into
// a spare buffer with one copy (assigning from iterators would construct the
// page byte by byte through the pool's allocator). A branch keeps its page
// image too: its keys are read in place until one changes, and a write-out
// that finds them unchanged rewrites only the child references. The page
// goes last: the child references are read from it.
template <bool kTake>
std::unique_ptr<DirtyNode> dirty_node_of(std::conditional_t<kTake, Node&, const Node&> n) {
  auto page = [&n] {
    if constexpr (kTake)
      return std::move(n.page);
    else
      return page_buffer_copy(n.page);
  };
  auto heads = [&n] {
    if constexpr (kTake)
      return std::move(n.heads);
    else
      return n.heads;
  };
  auto d = std::make_unique<DirtyNode>();
  const size_t count = n.count();
  if (n.is_leaf()) {
    d->leaf = true;
    d->prefix_len = n.prefix_len;
    d->count = count;
    d->low = n.lowest_entry;
    d->holes = sub0(sub0(node_page::content_end(n.page.size()), d->low), sub0(n.used, 2 * count));
    d->layout = leaf_layout_of(n.form);
    d->heads = heads();
    d->page = page();
    return d;
  }
  d->leaf = false;
  d->level = n.level;
  d->children.reserve(count + 1);
  for (size_t i = 0; i <= count; ++i) d->children.push_back(Child::stored(n.child_ref(i)));
  d->keys.page_key_bytes = sub0(n.used, 36 * count + 32);
  d->keys.prefix_len = n.prefix_len;
  d->keys.heads = heads();
  d->keys.page = page();
  return d;
}

std::unique_ptr<DirtyNode> copy_node(const Node& n) { return dirty_node_of<false>(n); }

// Only for a node that nobody else holds.
std::unique_ptr<DirtyNode> take_over(Node& n) { return dirty_node_of<true>(n); }

Result<std::unique_ptr<DirtyNode>> in_layout(std::unique_ptr<DirtyNode> d, LeafLayout layout) {
  if (d->leaf && d->layout != layout) TAMSOR_TRY(convert_leaf_layout(*d, layout));
  return d;
}

}  // namespace

Result<std::unique_ptr<DirtyNode>> load_dirty_node(const NodeStore& store, SpaceMap& space, const PageRef& ref,
                                                   TreeId tree, bool check_level, uint8_t level) {
  const Pager& pager = *store.pager;
  if (ref.commit <= space.base_commit()) {
    // A durable commit's node may be read by any snapshot: copy it and leave
    // it cached.
    TAMSOR_ASSIGN_OR_RETURN(NodePtr node, load_node(store, ref, tree, check_level, level));
    space.note_replaced_cached(ref);
    return in_layout(copy_node(*node), space.leaf_layout());
  }
  NodePtr taken = store.nodes->remove(ref.page, ref.tag);
  if (taken) {
    if (const char* m = node_parent_problem(*taken, ref.commit, tree, check_level, level))
      return fail(pager.page_error(ref.page, m));
    // Out of the cache nobody can take a new reference, so a count of one is
    // final; the acquire in sole_holder orders every earlier holder's reads
    // before the buffers move.
    if (Node* sole = taken.sole_holder()) return in_layout(take_over(*sole), space.leaf_layout());
    auto copy = copy_node(*taken);
    store.nodes->insert(ref.page, ref.tag, std::move(taken));
    space.note_replaced_cached(ref);
    return in_layout(std::move(copy), space.leaf_layout());
  }
  TAMSOR_ASSIGN_OR_RETURN(NodePtr node, read_node(pager, ref));
  if (const char* m = node_parent_problem(*node, ref.commit, tree, check_level, level))
    return fail(pager.page_error(ref.page, m));
  Node* own = node.sole_holder();
  return in_layout(own ? take_over(*own) : copy_node(*node), space.leaf_layout());
}

Result<DirtyNode*> load_for_change(const NodeStore& store, SpaceMap& space, Child& slot, TreeId tree,
                                   bool check_level, uint8_t level) {
  if (slot.is_owned()) return slot.node.get();
  TAMSOR_INVARIANT(!slot.is_none(), "changed a tree slot that holds no node");
  TAMSOR_ASSIGN_OR_RETURN(auto node, load_dirty_node(store, space, slot.ref, tree, check_level, level));
  // The new page is allocated before the old one is freed, so it is never
  // the old one.
  TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
  space.free(slot.ref.page, slot.ref.commit);
  slot = Child::owned(page, std::move(node));
  return slot.node.get();
}

Result<NodeRef> node_child(const NodeStore& store, const NodeRef& node, TreeId tree, size_t i, BranchMemo* memo) {
  TAMSOR_INVARIANT(!node.is_leaf(), "descended into a leaf");
  TAMSOR_DCHECK(i <= node.count());
  uint8_t below = uint8_t(node.level() - 1);
  PageRef ref;
  if (node.is_stored()) {
    ref = node.stored()->child_ref(i);
  } else {
    const Child& c = node.dirty()->children[i];
    if (c.is_owned()) return NodeRef(c.node.get());
    TAMSOR_INVARIANT(!c.is_none(), "descended into a slot that holds no node");
    ref = c.ref;
  }
  // Only branches are remembered: leaves are many and seldom read twice.
  if (memo != nullptr && below == 0) memo = nullptr;
  if (memo != nullptr) {
    if (const NodePtr* known = memo->find(ref)) {
      if (const char* m = node_parent_problem(**known, ref.commit, tree, true, below))
        return fail(store.pager->page_error(ref.page, m));
      return NodeRef(*known);
    }
  }
  TAMSOR_ASSIGN_OR_RETURN(NodePtr child, load_node(store, ref, tree, true, below));
  if (memo != nullptr) memo->remember(ref, child);
  return NodeRef(std::move(child));
}

}  // namespace tamsor
