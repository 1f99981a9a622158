// What every tree operation reads through: the pager, the node cache shared
// by all transactions of the file, and the field-offset cache of the query
// executor. Also the one door by which readers reach stored nodes.
#pragma once

#include <memory>

#include "common/error.h"
#include "format/node.h"
#include "format/page_ref.h"
#include "storage/field_offset_cache.h"
#include "storage/node_cache.h"
#include "storage/pager.h"

namespace tamsor {

struct NodeStore {
  std::shared_ptr<Pager> pager;
  std::shared_ptr<NodeCache> nodes;
  std::shared_ptr<FieldOffsetCache> field_offsets;

  // With a new, empty field-offset cache of a sixteenth of the node cache's
  // capacity.
  static NodeStore make(std::shared_ptr<Pager> pager, std::shared_ptr<NodeCache> nodes);
};

// The checked node that `ref` names, from the cache or from the file, refused
// unless it is the node the parent meant: written by the commit the reference
// names, of `tree`, and (when `check_level`) at `level`.
Result<NodePtr> load_node(const NodeStore& store, const PageRef& ref, TreeId tree, bool check_level, uint8_t level);

// The checks of a node against the reference that reached it; a static message
// or nullptr.
const char* node_parent_problem(const Node& node, CommitId commit, TreeId tree, bool check_level, uint8_t level);

// Reads, opens and checks a node page that is not cached; the result is not
// put into the cache.
Result<NodePtr> read_node(const Pager& pager, const PageRef& ref);

}  // namespace tamsor
