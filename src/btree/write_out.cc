// The write-out at commit: every owned node, children first, is encoded into
// the page allocated for it and sealed in memory; the commit writes the pages.
#include <cstring>

#include "btree/tree.h"
#include "common/assert.h"

namespace tamsor {

using namespace node_page;

namespace {

constexpr const char* kTooFull = "a node does not fit in its page";

void write_header(uint8_t* page, uint8_t kind, uint8_t level, size_t count, CommitId commit, TreeId tree) {
  std::memset(page, 0, kContent);
  PageHeader{kind, level, uint16_t(count), commit, tree, 0}.write(page);
}

// Every edit places a key where a search of the node put it, and a split or
// merge moves runs of keys in order, so a node's keys ascend strictly.
bool keys_ascend(const DirtyNode& n) {
  for (size_t i = 1; i < n.entry_count(); ++i) {
    if (compare_keys(n.key(i - 1), n.key(i)) >= 0) return false;
  }
  return true;
}

}  // namespace

NodePtr node_from_written_page(PageBytes page, const NodeHeader& header, std::vector<uint32_t> heads,
                               size_t prefix_len, size_t used, size_t lowest_entry) {
  size_t count = header.count;
  size_t actual = 0;
  if (count > 0) {
    actual = common_prefix_length(node_page_key(page.data(), header.form, count, 0),
                                  node_page_key(page.data(), header.form, count, count - 1));
  }
  if (actual != prefix_len || heads.size() != count) heads = key_heads(page.data(), header.form, count, actual);
  return Node::build(std::move(page), header, actual, std::move(heads), used, lowest_entry);
}

Result<PageRef> Tree::write_node(const Pager& pager, CommitId commit, TreeId tree, Child child,
                                 std::vector<WrittenNode>& written) {
  if (child.is_stored()) return child.ref;
  if (child.is_none()) return PageRef{};
  const size_t ps = pager.page_size();
  const PageNo number = child.page;
  std::unique_ptr<DirtyNode> n = std::move(child.node);
  PageBytes page;
  NodeHeader header;
  header.commit = commit;
  header.tree = tree;
  std::vector<uint32_t> heads;
  size_t prefix_len, used, lowest = 0;
  uint8_t kind;
  TAMSOR_DCHECK_MSG(keys_ascend(*n), "a node's keys are out of order");
  if (!n->leaf) {
    std::vector<PageRef> refs;
    refs.reserve(n->children.size());
    for (Child& c : n->children) {
      TAMSOR_ASSIGN_OR_RETURN(PageRef r, write_node(pager, commit, tree, std::move(c), written));
      refs.push_back(r);
    }
    size_t count = n->keys.count();
    // Splits keep a branch within its page, and so within what a page can
    // count; a stored branch was checked when it was read.
    TAMSOR_INVARIANT(count <= 0xffff, "more entries than a page can count");
    TAMSOR_INVARIANT(refs.size() == count + 1, "a branch without a child for every key");
    used = n->fill();
    // A branch's keys and children must not run into each other.
    TAMSOR_INVARIANT(used <= capacity(ps), kTooFull);
    if (n->keys.reads_page()) {
      page = std::move(n->keys.page);
      n->keys.page.clear();
      encode_branch_children(refs.data(), refs.size(), page.data());
    } else {
      page.assign(ps, 0);
      encode_branch_children(refs.data(), refs.size(), page.data());
      encode_branch_keys(page.data(), ps, count, [&n](size_t i) { return n->keys.key(i); });
    }
    kind = kKindBranch;
    header.level = n->level;
    header.count = uint16_t(count);
    header.form = NodeForm::Branch;
    heads = std::move(n->keys.heads);
    prefix_len = n->keys.prefix_len;
  } else {
    size_t count = n->count;
    TAMSOR_INVARIANT(count <= 0xffff, "more entries than a page can count");
    // The slot array must end at or below the lowest entry.
    TAMSOR_INVARIANT(kContent + 2 * count <= n->low && n->page.size() == ps, kTooFull);
    used = content_end(ps) + 2 * count - n->low - n->holes;
    TAMSOR_DCHECK_MSG(used <= capacity(ps), kTooFull);
    lowest = n->low;
    if (n->holes > 0) {
      lowest = content_end(ps);
      for (size_t i = 0; i < count; ++i)
        lowest = std::min<size_t>(lowest, load_u16_le(n->page.data() + kContent + 2 * i));
    }
    page = std::move(n->page);
    kind = n->layout == LeafLayout::Plain ? kKindPlainLeaf : kKindVarintLeaf;
    header.level = 0;
    header.count = uint16_t(count);
    header.form = leaf_form_of(n->layout);
    heads = std::move(n->heads);
    prefix_len = n->prefix_len;
  }
  write_header(page.data(), kind, header.level, header.count, commit, tree);
  std::memset(page.data() + content_end(ps), 0, kTagSize);
  n.reset();

  WrittenNode w;
  w.page = number;
  if (pager.seal().cipher() == CipherKind::None) {
    TAMSOR_ASSIGN_OR_RETURN(w.tag, pager.seal_page(number, page));
    w.node = node_from_written_page(std::move(page), header, std::move(heads), prefix_len, used, lowest);
  } else {
    PageBytes plain = page;
    w.node = node_from_written_page(std::move(plain), header, std::move(heads), prefix_len, used, lowest);
    TAMSOR_ASSIGN_OR_RETURN(w.tag, pager.seal_page(number, page));
    w.sealed = std::move(page);
  }
  PageTag tag = w.tag;
  written.push_back(std::move(w));
  return PageRef{number, commit, tag};
}

}  // namespace tamsor
