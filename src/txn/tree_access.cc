/*
 * Looks up one key in a tree whose root is a stored page, a node held in memory or nothing.
 * root_node turns each of these into a NodeRef, and tree_visit goes down from it and lends the
 * value to a visitor. tree_get and read_catalog_entry are built on tree_visit, one copying the
 * bytes and the other decoding them. An absent root or key is an ordinary result, not an error.
 */
#include "txn/tree_access.h"

#include <format>

#include "format/node_layout.h"

namespace tamsor {

// Looks at the length alone, so the name of an engine tree, which begins with a NUL, passes.
bool valid_tree_name(ByteView name, uint64_t page_size) {
  return !name.empty() && name.size() <= node_page::max_key_length(page_size);
}

Error tree_name_error(uint64_t page_size) {
  return Error::invalid_argument(
      std::format("a tree name is 1 to {} bytes long and does not start with a NUL character",
                  node_page::max_key_length(page_size)));
}

Error key_too_long_error(size_t limit, size_t length) {
  return Error::invalid_argument(
      std::format("a key is at most {} bytes long with this page size, not {}", limit, length));
}

Error key_too_long_error(LongKeySource source, std::string_view collection, size_t limit) {
  const std::string_view made_of =
      source == LongKeySource::IndexBuild ? "an indexed value" : "a key or an indexed value";
  return Error::invalid_argument(
      std::format("an object of `{}` has {} too long for the file's keys, which are at most {} bytes", collection,
                  made_of, limit));
}

Result<NodeRef> root_node(const NodeStore& store, TreeId tree, const PageRef& root) {
  if (root.empty()) return NodeRef();
  TAMSOR_ASSIGN_OR_RETURN(NodePtr node, load_node(store, root, tree, false, 0));
  return NodeRef(std::move(node));
}

Result<NodeRef> root_node(const NodeStore& store, TreeId tree, const Child& root) {
  switch (root.tag) {
    case Child::None: return NodeRef();
    // The raw pointer does not keep the node alive, so the result must not outlive the slot's
    // node.
    case Child::Owned: return NodeRef(root.node.get());
    case Child::Stored: break;
  }
  return root_node(store, tree, root.ref);
}

Result<bool> tree_visit(const NodeStore& store, TreeId tree, const NodeRef& root, ByteView key,
                        const ValueVisitor& visitor, BranchMemo* memo) {
  if (root.empty()) return false;
  TAMSOR_ASSIGN_OR_RETURN(auto found, Tree::find(store, tree, root, key, memo));
  if (!found) return false;
  TAMSOR_ASSIGN_OR_RETURN(LeafValue value, found->leaf.value(found->index));
  if (!value.overflow) {
    TAMSOR_TRY(visitor(value.bytes));
    return true;
  }
  // The bytes shown to the visitor live in `whole` and go when this returns.
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> whole, read_overflow(*store.pager, value.ref, tree));
  TAMSOR_TRY(visitor(whole));
  return true;
}

Result<std::optional<std::vector<uint8_t>>> tree_get(const NodeStore& store, TreeId tree, const NodeRef& root,
                                                     ByteView key) {
  std::optional<std::vector<uint8_t>> out;
  TAMSOR_TRY(tree_visit(store, tree, root, key, [&](ByteView v) -> Status {
    out.emplace(v.begin(), v.end());
    return {};
  }));
  return out;
}

Result<std::optional<TreeDescriptor>> read_catalog_entry(const NodeStore& store, const NodeRef& catalog_root,
                                                         ByteView name) {
  std::optional<TreeDescriptor> out;
  // Kept outside the visitor, because `out` is empty both for a name that is absent and for an
  // entry that does not decode; this tells the two apart.
  const char* problem = nullptr;
  TAMSOR_TRY(tree_visit(store, kCatalogTreeId, catalog_root, name, [&](ByteView v) -> Status {
    auto d = TreeDescriptor::decode(v);
    if (d) {
      out = *d;
    } else {
      problem = d.error();
    }
    return {};
  }));
  if (problem != nullptr) return fail(catalog_error(store.pager->path(), problem));
  return out;
}

}  // namespace tamsor
