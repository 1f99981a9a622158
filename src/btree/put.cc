// Tree insert: copy the path, place the entry, split full nodes on the way
// back up and grow a new root when the old one splits.
#include <format>

#include "btree/tree.h"
#include "common/assert.h"

namespace tamsor {

namespace {

OldValue old_of(const LeafEntryView& e) { return OldValue{true, e.value.overflow, e.value.ref}; }

// A random insert finds most of a large tree's nodes cold in the CPU cache.
// Asking for the lines an insert reads next at once (the middle of the
// heads, the slot array, the bytes below the lowest entry where a new entry
// goes) lets their misses overlap instead of following one another.
void prefetch_for_insert(const DirtyNode& node) {
  if (node.leaf) {
    if (node.count == 0) return;
    __builtin_prefetch(node.heads.data() + node.count / 2);
    __builtin_prefetch(node.page.data() + node_page::kContent);
    __builtin_prefetch(node.page.data() + node.low - 1, 1);
    return;
  }
  const size_t n = node.keys.count();
  if (n == 0) return;
  __builtin_prefetch(node.keys.heads.data() + n / 2);
  __builtin_prefetch(node.children.data() + n / 2);
}

// The current value's bytes for a callback: in place, or read whole.
Status with_value_bytes(const NodeStore& store, TreeId tree, const LeafValue& v,
                        const std::function<Status(ByteView)>& fn) {
  if (!v.overflow) return fn(v.bytes);
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_overflow(*store.pager, v.ref, tree));
  return fn(bytes);
}

// Splits a leaf that has no room for the new entry at `index`.
Result<LevelResult> split_leaf_for(SpaceMap& space, DirtyNode& leaf, size_t index, ByteView key,
                                   const LeafValue& value, OldValue old, bool balanced_only) {
  size_t cap = node_page::capacity(leaf.page_size());
  std::vector<size_t> sizes = leaf_entry_sizes(leaf, 0, leaf.count);
  sizes.insert(sizes.begin() + ptrdiff_t(index), leaf_entry_size(leaf.layout, key.size(), value) + 2);
  size_t count = leaf.count;
  size_t m;
  SplitKind kind;
  if (!balanced_only && index == count) {
    m = count;
    kind = SplitKind::Append;
  } else if (!balanced_only && index > 0 && leaf.last_insert == std::optional<uint16_t>(uint16_t(index - 1)) &&
             index - 1 < 65536 && split_fits(sizes, index + 1, cap)) {
    m = index + 1;
    kind = SplitKind::Sequential;
  } else {
    auto point = balanced_split_point(sizes, cap);
    if (!point) return fail(Error::internal("a leaf that cannot be split"));
    m = *point;
    kind = SplitKind::Balanced;
  }
  TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
  std::unique_ptr<DirtyNode> right;
  bool placed;
  if (m > index) {
    right = leaf_split_off(leaf, m - 1);
    placed = leaf_insert_entry(leaf, index, key, value);
  } else {
    right = leaf_split_off(leaf, m);
    placed = leaf_insert_entry(*right, index - m, key, value);
  }
  if (!placed) return fail(Error::internal("a split leaf's entry does not fit"));
  ByteView first = right->key(0);
  Split split{Child(), std::vector<uint8_t>(first.begin(), first.end()), kind};
  split.right = Child::owned(page, std::move(right));
  return LevelResult{old, std::move(split)};
}

}  // namespace

Result<LevelResult> split_full_leaf(SpaceMap& space, DirtyNode& leaf, size_t index, ByteView key,
                                    const LeafValue& value, size_t /*capacity*/) {
  auto over = leaf_overwrite_entry(leaf, index, key, value);
  if (!over) return fail(Error::internal(over.error()));
  if (over->first == OverwriteResult::Done) return LevelResult{over->second, std::nullopt};
  auto removed = leaf_remove_entry(leaf, index);
  if (!removed) return fail(Error::internal(removed.error()));
  if (leaf_insert_entry(leaf, index, key, value)) return LevelResult{*removed, std::nullopt};
  return split_leaf_for(space, leaf, index, key, value, *removed, true);
}

Result<std::optional<Split>> absorb_split(SpaceMap& space, DirtyNode& branch, size_t i, Split split) {
  branch_insert_key(branch.keys, i, split.separator);
  branch.children.insert(branch.children.begin() + ptrdiff_t(i + 1), std::move(split.right));
  size_t cap = node_page::capacity(space.page_size());
  if (branch.fill() <= cap) return std::optional<Split>();
  const bool sequential = split.kind != SplitKind::Balanced;
  const size_t position = split.kind == SplitKind::Append ? i + 1 : i;
  TAMSOR_ASSIGN_OR_RETURN(Split up, split_branch(space, branch, cap, sequential, position));
  return std::optional<Split>(std::move(up));
}

Result<LevelResult> Tree::insert_into_leaf(const NodeStore& store, SpaceMap& space, TreeId tree, Child& child,
                                           bool check_level, uint8_t level, const LeafValue& value,
                                           const PutRequest& request, const OverflowRef* new_run) {
  TAMSOR_ASSIGN_OR_RETURN(DirtyNode * node, load_for_change(store, space, child, tree, check_level, level));
  prefetch_for_insert(*node);
  if (!node->leaf) {
    size_t i = node->keys.search(request.key);
    if (const Child& next = node->children[i]; next.is_owned()) {
      // The child's own fields span two cache lines; fetch both at once.
      __builtin_prefetch(next.node.get());
      __builtin_prefetch(&next.node->holes);
    }
    TAMSOR_ASSIGN_OR_RETURN(LevelResult below, insert_into_leaf(store, space, tree, node->children[i], true,
                                                                uint8_t(node->level - 1), value, request, new_run));
    if (!below.split) return below;
    TAMSOR_ASSIGN_OR_RETURN(below.split, absorb_split(space, *node, i, std::move(*below.split)));
    return below;
  }
  auto [index, found] = node->search_leaf(request.key);
  OldValue old;
  if (found) {
    auto current = node->entry(index);
    if (!current) return fail(Error::internal(current.error()));
    if (!request.replace) return LevelResult{old_of(*current), std::nullopt};
    if (request.on_replace) {
      Status s = with_value_bytes(store, tree, current->value, request.on_replace);
      if (!s) {
        if (new_run) free_overflow(space, *new_run);
        return fail(std::move(s).error());
      }
    }
    auto over = leaf_overwrite_entry(*node, index, request.key, value);
    if (!over) return fail(Error::internal(over.error()));
    if (over->first == OverwriteResult::Done) return LevelResult{over->second, std::nullopt};
    auto removed = leaf_remove_entry(*node, index);
    if (!removed) return fail(Error::internal(removed.error()));
    old = *removed;
  }
  if (leaf_insert_entry(*node, index, request.key, value)) return LevelResult{old, std::nullopt};
  return split_leaf_for(space, *node, index, request.key, value, old, false);
}

Result<PutOutcome> Tree::put(const NodeStore& store, SpaceMap& space, TreeId tree, Child& root,
                             const PutRequest& request) {
  const size_t ps = space.page_size();
  const LeafLayout layout = space.leaf_layout();
  LeafValue value = LeafValue::inline_bytes(request.value);
  std::optional<OverflowRef> run;
  if (leaf_entry_size(layout, request.key.size(), value) + 2 > node_page::quarter(ps)) {
    TAMSOR_ASSIGN_OR_RETURN(run, write_overflow(store, space, tree, request.value));
    value = LeafValue::overflow_ref(*run);
  }
  if (root.is_none()) {
    TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
    auto leaf = DirtyNode::empty_leaf(ps, layout);
    // A key within the longest a tree takes, with a value that would not
    // fit a quarter of a page moved to an overflow run, fits an empty leaf.
    TAMSOR_DCHECK(request.key.size() <= node_page::max_key_length(ps));
    if (!leaf_insert_entry(*leaf, 0, request.key, value))
      return fail(Error::internal("an entry does not fit in an empty leaf"));
    root = Child::owned(page, std::move(leaf));
    return PutOutcome::Inserted;
  }
  TAMSOR_ASSIGN_OR_RETURN(
      LevelResult r, insert_into_leaf(store, space, tree, root, false, 0, value, request, run ? &*run : nullptr));
  if (r.split) TAMSOR_TRY(grow_root(space, root, std::move(*r.split)));
  if (!r.old.present) return PutOutcome::Inserted;
  if (!request.replace) {
    if (run) free_overflow(space, *run);
    return PutOutcome::Kept;
  }
  if (r.old.overflow) free_overflow(space, r.old.ref);
  return PutOutcome::Replaced;
}

}  // namespace tamsor
