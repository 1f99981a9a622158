/*
 * Builds the shared in-memory form of a node page and reads or writes single entries in the page
 * bytes. A page's kind and level give its form, key_heads extracts the heads, and build joins them
 * with the page into a Node that search and leaf_entry then read. Keys and inline values come back
 * as views into the page, so they last no longer than its buffer. The accessors test neither
 * indexes nor offsets and rely on a page that was checked or written here.
 */
#include "format/node.h"

#include "common/assert.h"
#include "format/node_search.h"
#include "format/page_buffers.h"

namespace tamsor {

using namespace node_page;

namespace {

// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
// becomes 0xAC 0x02. Zero still takes one byte.
inline uint8_t* write_leb(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

}  // namespace

// Runs before operator delete, while the two members still exist, so their buffers can be moved
// out before the block goes back.
Node::~Node() {
  give_back_page_buffer(std::move(page));
  give_back_heads_buffer(std::move(heads));
}

static_assert(sizeof(Node) <= kNodeBlockSize && alignof(Node) <= 64);

// Node is aligned to 64 bytes, but no overload takes an alignment, so this one is chosen and the
// block itself has to start on a 64-byte boundary.
void* Node::operator new(size_t size) { return take_node_block(size); }

void Node::operator delete(void* block, size_t size) noexcept { give_back_node_block(block, size); }

NodePtr Node::build(PageBytes page, const NodeHeader& header, size_t prefix_len, std::vector<uint32_t> heads,
                    size_t used, size_t lowest_entry) {
  Node* n = new Node();
  n->heads = std::move(heads);
  n->page = std::move(page);
  n->tree_id = header.tree;
  n->commit_id = header.commit;
  // Clamped before narrowing: 65536 would become 65535 and not wrap to 0.
  n->used = uint16_t(std::min<size_t>(used, 0xffff));
  n->lowest_entry = uint16_t(std::min<size_t>(lowest_entry, 0xffff));
  n->prefix_len = uint16_t(std::min<size_t>(prefix_len, 0xffff));
  n->level = header.level;
  n->form = header.form;
  // key(0) reads the page, the form and the number of heads, so this has to follow their
  // assignment. Without heads there is no key 0 to copy from.
  if (!n->heads.empty() && prefix_len <= 8) {
    ByteView k0 = n->key(0);
    std::copy_n(k0.begin(), std::min(prefix_len, k0.size()), n->inline_prefix.begin());
  }
  return NodePtr(n);
}

// A prefix of up to 8 bytes is read from the node itself. A longer one is the start of key 0,
// which needs at least one key in the node.
ByteView Node::prefix() const {
  if (prefix_len <= 8) return ByteView(inline_prefix.data(), prefix_len);
  return key(0).first(prefix_len);
}

NodePtr Node::build(const std::vector<uint8_t>& page, const NodeHeader& header, size_t prefix_len,
                    std::vector<uint32_t> heads, size_t used, size_t lowest_entry) {
  return build(page_buffer_copy(page), header, prefix_len, std::move(heads), used, lowest_entry);
}

ByteView Node::key(size_t i) const { return node_page_key(page.data(), form, heads.size(), i); }

// The form is tested once per search, and each case passes a reader for its own layout. The branch
// reader also needs n, because its key slots lie behind the child references.
size_t Node::search(ByteView k, SearchBound bound) const {
  const uint8_t* p = page.data();
  size_t n = heads.size();
  ByteView pre = prefix();
  switch (form) {
    case NodeForm::PlainLeaf:
      return search_node_keys(heads.data(), n, pre, k, bound, [p](size_t i) { return plain_leaf_key(p, i); });
    case NodeForm::VarintLeaf:
      return search_node_keys(heads.data(), n, pre, k, bound, [p](size_t i) { return varint_leaf_key(p, i); });
    default:
      return search_node_keys(heads.data(), n, pre, k, bound, [p, n](size_t i) { return branch_key(p, n, i); });
  }
}

std::expected<LeafEntryView, const char*> Node::leaf_entry(size_t i) const {
  return decode_leaf_entry(leaf_layout_of(form), page.data(), page.size(), i);
}

const char* node_form_of(uint8_t kind, uint8_t level, NodeForm* form) {
  switch (kind) {
    case kKindPlainLeaf: *form = NodeForm::PlainLeaf; break;
    case kKindVarintLeaf: *form = NodeForm::VarintLeaf; break;
    case kKindOverflow: *form = NodeForm::Overflow; break;
    case kKindBranch: *form = NodeForm::Branch; break;
    default: return "the page is of no known kind";
  }
  // Branches need a level above 0 and the other kinds level 0, so a leaf at level 1 is refused, as
  // is a branch at level 0. `form` has been written by then, so callers must go by the result.
  if ((kind == kKindBranch) != (level > 0)) return "the page's level does not match its kind";
  return nullptr;
}

NodeHeader read_node_header(const uint8_t* page) {
  PageHeader p = PageHeader::read(page);
  NodeHeader h;
  h.commit = p.commit;
  h.tree = p.tree;
  h.run_position = p.run_position;
  h.count = p.entry_count;
  h.level = p.level;
  return h;
}

ByteView plain_leaf_key(const uint8_t* page, size_t i) {
  size_t p = node_slot(page, i);
  size_t k = load_u16_le(page + p);
  // An inline entry has a two-byte value length after the kind byte, which puts its key at 5; an
  // overflow entry has none, so its key starts at 3.
  return ByteView(page + p + (page[p + 2] == 0 ? 5 : 3), k);
}

ByteView varint_leaf_key(const uint8_t* page, size_t i) {
  const uint8_t* q = page + node_slot(page, i);
  uint64_t k, w;
  q = read_short_leb(q, &k);
  // The value's length is not used, but it must be read to find where the key starts.
  q = read_short_leb(q, &w);
  return ByteView(q, k);
}

// `count` is the number of keys and moves the slots: with 3 keys, four children fill 56 to 183 and
// key slot 0 is at 88 + 96 = 184.
ByteView branch_key(const uint8_t* page, size_t count, size_t i) {
  size_t s = load_u16_le(page + branch_key_slot(count, i));
  return ByteView(page + s + 2, load_u16_le(page + s));
}

std::pair<size_t, size_t> leaf_entry_span(LeafLayout layout, const uint8_t* page, size_t i) {
  size_t p = node_slot(page, i);
  if (layout == LeafLayout::Plain) {
    size_t k = load_u16_le(page + p);
    if (page[p + 2] == 0) return {p, 5 + k + load_u16_le(page + p + 3)};
    // 3 bytes before the key and 44 of reference after it.
    return {p, 47 + k};
  }
  uint64_t k, w;
  const uint8_t* q = read_short_leb(page + p, &k);
  q = read_short_leb(q, &w);
  size_t head = size_t(q - (page + p));
  // W = 40 stands for 20 inline bytes. With a 10-byte key and one byte for each length, the entry
  // takes 2 + 10 + 20 = 32.
  return {p, head + k + (w == 1 ? OverflowRef::kSize : w / 2)};
}

std::expected<LeafEntryView, const char*> decode_leaf_entry(LeafLayout layout, const uint8_t* page, size_t page_size,
                                                            size_t i) {
  size_t p = node_slot(page, i);
  LeafEntryView e;
  const uint8_t* after_key;
  bool overflow;
  uint64_t vlen = 0;
  if (layout == LeafLayout::Plain) {
    size_t k = load_u16_le(page + p);
    overflow = page[p + 2] != 0;
    if (overflow) {
      e.key = ByteView(page + p + 3, k);
    } else {
      vlen = load_u16_le(page + p + 3);
      e.key = ByteView(page + p + 5, k);
    }
    after_key = e.key.data() + k;
  } else {
    uint64_t k, w;
    const uint8_t* q = read_short_leb(page + p, &k);
    q = read_short_leb(q, &w);
    e.key = ByteView(q, k);
    after_key = q + k;
    overflow = w == 1;
    // Comes to 0 for an overflow entry, where it is not used.
    vlen = w / 2;
  }
  if (!overflow) {
    e.value = LeafValue::inline_bytes(ByteView(after_key, vlen));
    return e;
  }
  // In both layouts the reference directly follows the key. Decoding it is the one step here that
  // can fail, and its message is passed on.
  auto ref = OverflowRef::decode(after_key, page_size);
  if (!ref) return std::unexpected(ref.error());
  e.value = LeafValue::overflow_ref(*ref);
  return e;
}

// `prefix_len` must be the one later given to the node, as heads start after it: with a prefix of
// 3, "abcdef" gives the bytes d, e, f and 0.
std::vector<uint32_t> key_heads(const uint8_t* page, NodeForm form, size_t count, size_t prefix_len) {
  std::vector<uint32_t> heads = take_heads_buffer(count);
  for (size_t i = 0; i < count; ++i) heads[i] = key_head(node_page_key(page, form, count, i), prefix_len);
  return heads;
}

// The slot that points to `offset` is not written here. The key and value bytes must not overlap
// the target, since they are copied with memcpy.
size_t write_leaf_entry(LeafLayout layout, uint8_t* page, size_t offset, ByteView key, const LeafValue& v) {
  // Keys within the longest a tree takes and inline values within a quarter
  // page fit the lengths' fields: two bytes each, or three-byte LEB128s.
  TAMSOR_DCHECK(layout == LeafLayout::Plain ? key.size() <= 0xffff && v.bytes.size() <= 0xffff
                                            : key.size() < (1u << 21) && 2 * uint64_t(v.bytes.size()) < (1u << 21));
  uint8_t* start = page + offset;
  uint8_t* q = start;
  if (layout == LeafLayout::Plain) {
    store_u16_le(q, uint16_t(key.size()));
    if (v.overflow) {
      q[2] = 1;
      q += 3;
    } else {
      q[2] = 0;
      store_u16_le(q + 3, uint16_t(v.bytes.size()));
      q += 5;
    }
  } else {
    q = write_leb(q, key.size());
    // Doubling keeps inline lengths even, which leaves 1 free to mark a reference; an empty inline
    // value is written as 0.
    q = v.overflow ? write_leb(q, 1) : write_leb(q, 2 * uint64_t(v.bytes.size()));
  }
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!key.empty()) std::memcpy(q, key.data(), key.size());
  q += key.size();
  if (v.overflow) {
    v.ref.encode(q);
    q += OverflowRef::kSize;
  } else {
    if (!v.bytes.empty()) std::memcpy(q, v.bytes.data(), v.bytes.size());
    q += v.bytes.size();
  }
  // Ties the bytes written to the size used for planning space; a change to either layout has to
  // be made in both places.
  TAMSOR_DCHECK(size_t(q - start) == leaf_entry_size(layout, key.size(), v));
  return size_t(q - start);
}

// A branch of n keys has n + 1 children, so `count` is one more than the count branch_key takes.
// The references then end at 56 + 32(n + 1), exactly where key slot 0 begins.
void encode_branch_children(const PageRef* refs, size_t count, uint8_t* page) {
  for (size_t i = 0; i < count; ++i) refs[i].encode(page + kContent + 32 * i);
}

}  // namespace tamsor
