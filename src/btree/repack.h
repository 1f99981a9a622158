// The tree operations compaction is made of, each inside one write
// transaction on one tree: listing the trees of a catalog, rebuilding a tree
// into completely filled nodes on fresh pages, and moving the pages that lie
// past a target page to free pages below it. None changes a key or a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/tree.h"

namespace tamsor {

// Every tree name of a catalog in key (byte) order, the engine's own
// NUL-prefixed names included. A name that is not UTF-8 is the catalog's
// corruption.
Result<std::vector<std::string>> list_trees(const NodeStore& store, const Child& catalog_root);
Result<std::vector<std::string>> list_trees(const NodeStore& store, const PageRef& catalog_root);

// Bytes one leaf entry takes in a leaf of `layout`, its slot included.
size_t packed_entry_size(LeafLayout layout, size_t key_length, const LeafValue& value);

// Rebuilds the tree under `root` into full leaves and branches on pages
// allocated now, freeing every page of the old tree; the slot then holds the
// new root (none for an empty tree). Overflow runs stay where they are.
Status repack_tree(const NodeStore& store, SpaceMap& space, TreeId tree, Child& root);

// True when the page, a page below it, or an overflow run referenced from
// its leaves lies at or past `target`.
Result<bool> reaches_past(const NodeStore& store, TreeId tree, const PageRef& ref, bool check_level, uint8_t level,
                          PageNo target);

// Moves the node pages and overflow runs under `slot` that lie at or past
// `target` to pages before it, where free pages allow; returns the number of
// pages vacated at or past the target.
Result<uint64_t> relocate_tail_pages(const NodeStore& store, SpaceMap& space, TreeId tree, Child& slot,
                                     bool check_level, uint8_t level, PageNo target);

// The nodes of a stored tree and the bytes their contents would take in
// leaves of `layout`: what deciding on a repack needs.
struct TreeFill {
  uint64_t nodes = 0;
  uint64_t bytes = 0;
};
Result<TreeFill> measure_tree(const NodeStore& store, TreeId tree, const PageRef& root, LeafLayout layout);

}  // namespace tamsor
