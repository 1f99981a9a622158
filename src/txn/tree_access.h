// Reading one key of a tree whose root is a stored page, an in-memory node of
// a write transaction, or nothing; and reading the catalog.
#pragma once

#include <optional>
#include <vector>

#include "btree/tree.h"
#include "format/catalog_entry.h"
#include "txn/tree_store.h"

namespace tamsor {

// The root of a root slot as readers take it: empty for none, the owned
// node borrowed, a stored root loaded (without a level check).
Result<NodeRef> root_node(const NodeStore& store, TreeId tree, const Child& root);
Result<NodeRef> root_node(const NodeStore& store, TreeId tree, const PageRef& root);

// The value of `key` (an overflow run read whole), or none.
Result<std::optional<std::vector<uint8_t>>> tree_get(const NodeStore& store, TreeId tree, const NodeRef& root,
                                                     ByteView key);
// Calls `visitor` with the value of `key`; false when the key is absent.
// A memo, when given, serves and keeps the branches of the descent.
Result<bool> tree_visit(const NodeStore& store, TreeId tree, const NodeRef& root, ByteView key,
                        const ValueVisitor& visitor, BranchMemo* memo = nullptr);

// The catalog's descriptor for `name` under `catalog_root`, checked; none
// when the catalog does not name the tree.
Result<std::optional<TreeDescriptor>> read_catalog_entry(const NodeStore& store, const NodeRef& catalog_root,
                                                         ByteView name);

}  // namespace tamsor
