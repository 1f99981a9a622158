// Tree repack, tail relocation and the catalog listing of compaction.
#include "btree/repack.h"

#include <format>
#include <unordered_set>

#include "btree/cursor.h"
#include "common/assert.h"
#include "format/catalog_entry.h"
#include "format/node_layout.h"
#include "format/object/utf8.h"

namespace tamsor {
namespace {

// One node still to visit: an owned in-memory node or a stored page.
struct WalkFrame {
  // check_level is false for a root, whose level is not known beforehand; level then carries no
  // meaning. Children are checked against their parent's level less one.
  Child node;
  bool check_level = false;
  uint8_t level = 0;
};

// A finished node of the tree being built and the first key under it.
struct ChildItem {
  std::vector<uint8_t> separator;
  Child child;
};

// Cost of a branch item: the first of a branch takes its child reference
// only, every later one its key and reference too.
constexpr size_t kFirstItemBytes = 32;
// The 36 bytes are the 32-byte child reference, the key's 2-byte length and its 2-byte slot. A
// 10-byte separator thus costs 46.
size_t joined_item_bytes(const ChildItem& item) { return item.separator.size() + 36; }

// Packs entries into leaves as full as they go, in the order they arrive, so they must come in
// ascending key order. The last leaf stays pending until close() is called, which has to happen
// before take_items().
class LeafPacker {
 public:
  LeafPacker(SpaceMap& space, size_t page_size) : space_(space), page_size_(page_size) {}

  Status add(LeafEntry entry) {
    const size_t size = packed_entry_size(space_.leaf_layout(), entry.key.size(), entry.value());
    // The first entry of a leaf is taken without a size test, so close() is not called here with
    // nothing pending.
    if (!pending_.empty() && pending_size_ + size > node_page::capacity(page_size_)) TAMSOR_TRY(close());
    pending_size_ += size;
    pending_.push_back(std::move(entry));
    return {};
  }

  Status close() {
    // With nothing pending no leaf is made, so a tree without entries ends with no items at all.
    if (pending_.empty()) return {};
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<DirtyNode> leaf,
                            leaf_from_entries(page_size_, space_.leaf_layout(), pending_));
    TAMSOR_ASSIGN_OR_RETURN(PageNo page, space_.allocate());
    // The first key can be moved out only now, since the leaf was built from pending_ just above.
    // It becomes the separator for the level above.
    items_.push_back(ChildItem{std::move(pending_.front().key), Child::owned(page, std::move(leaf))});
    pending_.clear();
    pending_size_ = 0;
    return {};
  }

  std::vector<ChildItem> take_items() { return std::move(items_); }

 private:
  SpaceMap& space_;
  size_t page_size_;
  std::vector<LeafEntry> pending_;
  size_t pending_size_ = 0;
  std::vector<ChildItem> items_;
};

// Groups one level's items into branches, every one full but the last two,
// which share their items so that none is left with a single child.
Result<std::vector<ChildItem>> build_branch_level(SpaceMap& space, size_t page_size, std::vector<ChildItem> items,
                                                  uint8_t level) {
  std::vector<std::vector<ChildItem>> groups;
  size_t used = 0;
  for (ChildItem& item : items) {
    // An item joins the open branch only if its key and reference still fit. Otherwise it starts a
    // new branch, where it costs only kFirstItemBytes because its separator goes up a level
    // instead of into this branch.
    if (!groups.empty() && used + joined_item_bytes(item) <= node_page::capacity(page_size)) {
      used += joined_item_bytes(item);
      groups.back().push_back(std::move(item));
      continue;
    }
    groups.emplace_back();
    groups.back().push_back(std::move(item));
    used = kFirstItemBytes;
  }
  // A branch with one child would have no key. It borrows the last item of the branch before,
  // placed in front to keep the key order; the borrowed separator then stands for the whole group,
  // and the old first one becomes a key inside it.
  if (groups.size() > 1 && groups.back().size() == 1) {
    std::vector<ChildItem>& before = groups[groups.size() - 2];
    ChildItem moved = std::move(before.back());
    before.pop_back();
    if (before.empty()) return fail(Error::internal("an empty branch while repacking"));
    groups.back().insert(groups.back().begin(), std::move(moved));
  }
  std::vector<ChildItem> next;
  next.reserve(groups.size());
  for (std::vector<ChildItem>& group : groups) {
    KeyIndex keys;
    std::vector<Child> children;
    children.reserve(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
      // The separator of item i is key i - 1, so three items give two keys and three children. The
      // first separator is left out here and handed to the level above below.
      if (i > 0) keys.insert_key(i - 1, group[i].separator);
      children.push_back(std::move(group[i].child));
    }
    TAMSOR_ASSIGN_OR_RETURN(PageNo page, space.allocate());
    next.push_back(ChildItem{std::move(group.front().separator),
                             Child::owned(page, DirtyNode::branch(std::move(keys), std::move(children), level))});
  }
  return next;
}

// Takes the result of opening the cursor, so that both forms of list_trees can pass a failed open
// straight on. One name that is not UTF-8 fails the whole listing.
Result<std::vector<std::string>> list_from_cursor(const NodeStore& store, Result<Cursor> opened) {
  if (!opened) return fail(std::move(opened).error());
  Cursor cursor = std::move(*opened);
  std::vector<std::string> names;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor.next());
    if (!item) break;
    if (!is_valid_utf8(item->key)) return fail(catalog_error(store.pager->path(), "a tree name is not UTF-8"));
    names.emplace_back(item->key.begin(), item->key.end());
  }
  return names;
}

// The overflow run of leaf entry i when it ends past the target.
Result<std::optional<OverflowRef>> run_past(const DirtyNode& leaf, size_t i, PageNo target) {
  auto entry = leaf.entry(i);
  if (!entry) return fail(Error::internal(entry.error()));
  if (!entry->value.overflow) return std::nullopt;
  const OverflowRef& ref = entry->value.ref;
  // The sum is the page just after the run. With a target of 100, a run of 10 pages from 90 ends
  // at 99 and stays; one of 11 pages is reported.
  if (ref.first + ref.pages <= target) return std::nullopt;
  return ref;
}

// Moves each run that reaches past the target in a fixed order: find room below, copy the value
// there, point the entry at the copy, then free the old run. Returns how many pages at or past the
// target were given up.
Result<uint64_t> relocate_leaf_runs(const NodeStore& store, SpaceMap& space, TreeId tree, DirtyNode& leaf,
                                    PageNo target) {
  uint64_t vacated = 0;
  for (size_t i = 0; i < leaf.count; ++i) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<OverflowRef> old, run_past(leaf, i, target));
    if (!old) continue;
    std::optional<PageNo> first = space.allocate_run_below(old->pages, target);
    if (!first) continue;  // no room below the target: the value stays
    TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> value, read_overflow(*store.pager, *old, tree));
    TAMSOR_ASSIGN_OR_RETURN(OverflowRef moved, write_overflow_at(store, space, tree, *first, value));
    const ByteView key_view = leaf.key(i);
    // The key is copied because its view comes from the leaf that the overwrite is about to
    // change.
    const std::vector<uint8_t> key(key_view.begin(), key_view.end());
    auto written = leaf_overwrite_entry(leaf, i, key, LeafValue::overflow_ref(moved));
    if (!written) return fail(Error::internal(written.error()));
    // One reference replaces another here, so the entry is expected to fit in its old place;
    // anything else is an internal error, not a reason to split the leaf.
    if (written->first != OverwriteResult::Done)
      return fail(Error::internal("a relocated value does not fit where it was"));
    free_overflow(space, *old);
    // A run may straddle the target, and only its pages at or past it count. Ten pages from 95
    // with a target of 100 add 5.
    for (uint64_t p = 0; p < old->pages; ++p) vacated += (old->first + p >= target) ? 1u : 0u;
  }
  return vacated;
}

}  // namespace

// The entry plus its 2-byte slot. LeafPacker and measure_tree both use this sum, so the measured
// size follows the same rule as the packing.
size_t packed_entry_size(LeafLayout layout, size_t key_length, const LeafValue& value) {
  return leaf_entry_size(layout, key_length, value) + 2;
}

Result<std::vector<std::string>> list_trees(const NodeStore& store, const Child& catalog_root) {
  if (catalog_root.is_none()) return std::vector<std::string>{};
  return list_from_cursor(store, Cursor::range_from_root(store, kCatalogTreeId, catalog_root, KeyBound::unbounded(),
                                                         KeyBound::unbounded(), false));
}

Result<std::vector<std::string>> list_trees(const NodeStore& store, const PageRef& catalog_root) {
  if (catalog_root.empty()) return std::vector<std::string>{};
  return list_from_cursor(
      store, Cursor::range(store, kCatalogTreeId, catalog_root, KeyBound::unbounded(), KeyBound::unbounded(), false));
}

// Takes the old tree apart from left to right, frees its nodes on the way, packs the entries into
// new leaves and builds branch levels on top until one node is left. Overflow runs stay where they
// are; only their references move.
Status repack_tree(const NodeStore& store, SpaceMap& space, TreeId tree, Child& root) {
  if (root.is_none()) return {};
  const size_t page_size = store.pager->page_size();
  LeafPacker packer(space, page_size);
  std::vector<WalkFrame> stack;
  // The root slot is emptied here and filled again only at the very end, so after an error it
  // holds no node.
  stack.push_back(WalkFrame{std::exchange(root, Child()), false, 0});
  while (!stack.empty()) {
    WalkFrame frame = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DirtyNode> node;
    if (frame.node.is_owned()) {
      // An owned node is already in memory, so its page number is given back and the node taken
      // over. A stored one is loaded first and its page freed under the commit that wrote it.
      space.free_own(frame.node.page);
      node = std::move(frame.node.node);
    } else {
      const PageRef ref = frame.node.ref;
      TAMSOR_ASSIGN_OR_RETURN(node, load_dirty_node(store, space, ref, tree, frame.check_level, frame.level));
      space.free(ref.page, ref.commit);
    }
    if (!node->leaf) {
      const uint8_t below = uint8_t(node->level - 1);
      // Children are pushed last to first so that the leftmost is popped first. The packer depends
      // on this for its key order.
      for (size_t i = node->children.size(); i-- > 0;) {
        if (node->children[i].is_none()) return fail(Error::internal("a branch child holds no node"));
        stack.push_back(WalkFrame{std::move(node->children[i]), true, below});
      }
      continue;
    }
    auto entries = leaf_entries(*node);
    if (!entries) return fail(Error::internal(entries.error()));
    // The old node is dropped before packing, so the entries must hold their own bytes and not
    // views into its page.
    node.reset();
    for (LeafEntry& entry : *entries) TAMSOR_TRY(packer.add(std::move(entry)));
  }
  TAMSOR_TRY(packer.close());
  std::vector<ChildItem> items = packer.take_items();
  // Level 1 is the one right above the leaves. If 1000 leaves go 100 to a branch, the first pass
  // leaves 10 items and the second a single root at level 2. A tree of one leaf skips the loop.
  for (uint8_t level = 1; items.size() > 1; ++level) {
    TAMSOR_ASSIGN_OR_RETURN(items, build_branch_level(space, page_size, std::move(items), level));
  }
  if (!items.empty()) root = std::move(items.front().child);
  return {};
}

namespace {

// Stored pages whose subtrees were found to lie wholly below the target:
// relocation asks about each page once instead of at every level above it.
using BelowTarget = std::unordered_set<PageNo>;

// Answers whether the node, anything under it or an overflow run of its leaves lies at or past the
// target. It stops at the first hit, and notes a page in below only once its whole subtree has
// been searched without one.
Result<bool> reaches_past_noting(const NodeStore& store, TreeId tree, const PageRef& ref, bool check_level,
                                 uint8_t level, PageNo target, BelowTarget& below) {
  // Tested before loading, so a page past the target is not read just to answer this.
  if (ref.page >= target) return true;
  if (below.contains(ref.page)) return false;
  TAMSOR_ASSIGN_OR_RETURN(NodePtr node, load_node(store, ref, tree, check_level, level));
  if (!node->is_leaf()) {
    const uint8_t under = uint8_t(node->level - 1);
    for (size_t i = 0; i <= node->count(); ++i) {
      TAMSOR_ASSIGN_OR_RETURN(bool past,
                              reaches_past_noting(store, tree, node->child_ref(i), true, under, target, below));
      if (past) return true;
    }
  } else {
    for (size_t i = 0; i < node->count(); ++i) {
      auto entry = node->leaf_entry(i);
      if (!entry) return fail(store.pager->page_error(ref.page, entry.error()));
      if (entry->value.overflow && entry->value.ref.first + entry->value.ref.pages > target) return true;
    }
  }
  below.insert(ref.page);
  return false;
}

// Leaves a stored subtree alone when it lies wholly below the target. Otherwise it copies the
// node, even one that is itself below, since its references to moved children or runs must change.
// A node that is already owned keeps its page number and is only searched further.
Result<uint64_t> relocate_noting(const NodeStore& store, SpaceMap& space, TreeId tree, Child& slot, bool check_level,
                                 uint8_t level, PageNo target, BelowTarget& below) {
  if (slot.is_none()) return uint64_t(0);
  uint64_t vacated = 0;
  if (slot.is_stored()) {
    TAMSOR_ASSIGN_OR_RETURN(bool past, reaches_past_noting(store, tree, slot.ref, check_level, level, target, below));
    if (!past) return uint64_t(0);
    // Kept now because load_for_change replaces the slot, and with it the old page number.
    const PageNo old_page = slot.ref.page;
    TAMSOR_TRY(load_for_change(store, space, slot, tree, check_level, level));
    TAMSOR_INVARIANT(slot.is_owned(), "a page stayed clean after being copied");
    if (old_page >= target) ++vacated;
  }
  DirtyNode& node = *slot.node;
  if (node.leaf) {
    TAMSOR_ASSIGN_OR_RETURN(uint64_t moved, relocate_leaf_runs(store, space, tree, node, target));
    return vacated + moved;
  }
  const uint8_t under = uint8_t(node.level - 1);
  // Each child is passed by reference so that the recursion can put the copied node into this
  // parent's slot.
  for (Child& child : node.children) {
    TAMSOR_ASSIGN_OR_RETURN(uint64_t moved, relocate_noting(store, space, tree, child, true, under, target, below));
    vacated += moved;
  }
  return vacated;
}

}  // namespace

Result<bool> reaches_past(const NodeStore& store, TreeId tree, const PageRef& ref, bool check_level, uint8_t level,
                          PageNo target) {
  // The noted pages hold for one target only, so each call starts with an empty set.
  BelowTarget below;
  return reaches_past_noting(store, tree, ref, check_level, level, target, below);
}

Result<uint64_t> relocate_tail_pages(const NodeStore& store, SpaceMap& space, TreeId tree, Child& slot,
                                     bool check_level, uint8_t level, PageNo target) {
  BelowTarget below;
  return relocate_noting(store, space, tree, slot, check_level, level, target, below);
}

// Counts the nodes and adds up the bytes they use, with leaves measured as if stored in the given
// layout. root must name a stored page, as it is loaded without a test for an empty reference.
Result<TreeFill> measure_tree(const NodeStore& store, TreeId tree, const PageRef& root, LeafLayout layout) {
  TreeFill fill;
  struct Frame {
    PageRef ref;
    bool check_level;
    uint8_t level;
  };
  std::vector<Frame> stack{{root, false, 0}};
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    TAMSOR_ASSIGN_OR_RETURN(NodePtr node, load_node(store, frame.ref, tree, frame.check_level, frame.level));
    ++fill.nodes;
    if (!node->is_leaf()) {
      fill.bytes += node->used;
      for (size_t i = node->count() + 1; i-- > 0;) {
        stack.push_back(Frame{node->child_ref(i), true, uint8_t(node->level - 1)});
      }
      continue;
    }
    // A leaf already in the wanted form can use its stored total. One in another form is sized
    // again entry by entry, because an entry's size depends on the layout.
    if (node->form == leaf_form_of(layout)) {
      fill.bytes += node->used;
      continue;
    }
    for (size_t i = 0; i < node->count(); ++i) {
      auto entry = node->leaf_entry(i);
      if (!entry) return fail(store.pager->page_error(frame.ref.page, entry.error()));
      fill.bytes += packed_entry_size(layout, entry->key.size(), entry->value);
    }
  }
  return fill;
}

}  // namespace tamsor
