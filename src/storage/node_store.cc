/*
 * Turns a page reference into a checked node. load_node asks the cache first and otherwise calls
 * read_node, which reads and opens the page, decodes its header and validates the rest. Nodes from
 * both paths must pass node_parent_problem, and a freshly read one enters the cache after it has
 * passed.
 */
#include "storage/node_store.h"

namespace tamsor {

NodeStore NodeStore::make(std::shared_ptr<Pager> pager, std::shared_ptr<NodeCache> nodes) {
  NodeStore s;
  s.pager = std::move(pager);
  s.nodes = std::move(nodes);
  // The capacity is asked of s.nodes because the parameter has been moved from; the cache must not
  // be null.
  s.field_offsets =
      std::make_shared<FieldOffsetCache>(FieldOffsetCache::capacity_for_node_cache(s.nodes->capacity()));
  return s;
}

const char* node_parent_problem(const Node& node, CommitId commit, TreeId tree, bool check_level, uint8_t level) {
  if (node.commit_id != commit) return "written by another commit than its parent says";
  if (node.tree_id != tree) return "belongs to another tree than its parent's";
  if (check_level && node.level != level) return "sits at another level than its parent expects";
  return nullptr;
}

Result<NodePtr> read_node(const Pager& pager, const PageRef& ref) {
  TAMSOR_ASSIGN_OR_RETURN(PageBytes page, pager.read_node_page(ref.page, ref.tag));
  NodeHeader header = read_node_header(page.data());
  if (const char* m = node_form_of(page[node_page::kKind], header.level, &header.form))
    return fail(pager.page_error(ref.page, m));
  // The page moves into the validation, so it must not be used after this line.
  auto node = validate_node_page(std::move(page), header);
  if (!node) return fail(pager.page_error(ref.page, node.error()));
  return std::move(*node);
}

Result<NodePtr> load_node(const NodeStore& store, const PageRef& ref, TreeId tree, bool check_level, uint8_t level) {
  if (NodePtr hit = store.nodes->lookup(ref.page, ref.tag)) {
    // The lookup knows just page and tag, so a hit is still held against the tree and level this
    // caller expects.
    if (const char* m = node_parent_problem(*hit, ref.commit, tree, check_level, level))
      return fail(store.pager->page_error(ref.page, m));
    return hit;
  }
  TAMSOR_ASSIGN_OR_RETURN(NodePtr node, read_node(*store.pager, ref));
  if (const char* m = node_parent_problem(*node, ref.commit, tree, check_level, level))
    return fail(store.pager->page_error(ref.page, m));
  store.nodes->insert(ref.page, ref.tag, node);
  return node;
}

}  // namespace tamsor
