// The in-place value rewrite: a callback sees the current value and may
// write a new one; only then does the leaf change.
#include <format>

#include "btree/tree.h"

namespace tamsor {

// Replaces the value of an existing key through a callback, descending recursively from a slot to
// the leaf. Each node on the path is made writable on the way down, so a missing key or an
// unchanged value still leaves the path copied, with its contents as before. The callback runs at
// the leaf, and a split there travels back up through absorb_split, one level per return. A split
// of the topmost node is handed to the caller in the result.
Result<RewriteOutcome> call_rewrite(const RewriteFn& rewrite, ByteView value, std::vector<uint8_t>& output) {
  auto r = rewrite(value, output);
  if (!r) return r;
  if (*r == RewriteOutcome::Changed && output.size() >= kValueLengthLimit)
    return fail(Error::invalid_argument(std::format("a value is less than 4 GiB long, not {} bytes", output.size())));
  return r;
}

Result<UpdateResult> Tree::update_value(const NodeStore& store, SpaceMap& space, TreeId tree, Child& child,
                                        bool check_level, uint8_t level, ByteView key, std::vector<uint8_t>& output,
                                        const RewriteFn& rewrite) {
  if (child.is_none()) return UpdateResult{};  // an empty tree holds no key
  TAMSOR_ASSIGN_OR_RETURN(DirtyNode * node, load_for_change(store, space, child, tree, check_level, level));
  if (!node->leaf) {
    size_t i = node->keys.search(key);
    TAMSOR_ASSIGN_OR_RETURN(UpdateResult below, update_value(store, space, tree, node->children[i], true,
                                                             uint8_t(node->level - 1), key, output, rewrite));
    // Only a rewrite can carry a split; the other outcomes pass up untouched.
    if (below.kind != UpdateResult::Rewritten || !below.split) return below;
    // The child's split is replaced by this node's own, or by none once the separator fitted here.
    TAMSOR_ASSIGN_OR_RETURN(below.split, absorb_split(space, *node, i, std::move(*below.split)));
    return below;
  }
  auto [index, found] = node->search_leaf(key);
  if (!found) return UpdateResult{};
  auto entry = node->entry(index);
  if (!entry) return fail(Error::internal(entry.error()));
  RewriteOutcome outcome;
  if (!entry->value.overflow) {
    TAMSOR_ASSIGN_OR_RETURN(outcome, call_rewrite(rewrite, entry->value.bytes, output));
  } else {
    // A value in an overflow run is read whole into memory first, so the callback sees one
    // contiguous view either way.
    TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> current, read_overflow(*store.pager, entry->value.ref, tree));
    TAMSOR_ASSIGN_OR_RETURN(outcome, call_rewrite(rewrite, current, output));
  }
  if (outcome == RewriteOutcome::Unchanged) return UpdateResult{UpdateResult::Unchanged, {}, std::nullopt};
  const size_t ps = space.page_size();
  LeafValue value = LeafValue::inline_bytes(output);
  // The key and the 2-byte slot count too, so a long key can push even a short value into a run.
  if (leaf_entry_size(node->layout, key.size(), value) + 2 > node_page::quarter(ps)) {
    TAMSOR_ASSIGN_OR_RETURN(OverflowRef run, write_overflow(store, space, tree, output));
    value = LeafValue::overflow_ref(run);
  }
  TAMSOR_ASSIGN_OR_RETURN(LevelResult r, split_full_leaf(space, *node, index, key, value, node_page::capacity(ps)));
  return UpdateResult{UpdateResult::Rewritten, r.old, std::move(r.split)};
}

}  // namespace tamsor
