// The structural check every stored node passes before anything reads it.
#include <algorithm>
#include <array>
#include <vector>

#include "format/node.h"
#include "format/page_buffers.h"

namespace tamsor {

using namespace node_page;

namespace {

constexpr const char* kOutside = "a leaf entry lies outside the page";

// A LEB128 length as a leaf entry holds it: at most three bytes, in the
// fewest bytes, every byte before the content end.
const char* read_checked_leb(const uint8_t* page, size_t* at, size_t end, uint64_t* out) {
  uint64_t v = 0;
  for (size_t j = 0;; ++j) {
    if (*at >= end) return kOutside;
    uint8_t b = page[(*at)++];
    if (j == 2 && (b & 0x80)) return "a leaf entry's length is longer than a page";
    v |= uint64_t(b & 0x7f) << (7 * j);
    if (!(b & 0x80)) {
      if (j > 0 && b == 0) return "a leaf entry's length is written in more bytes than it needs";
      *out = v;
      return nullptr;
    }
  }
}

// The bytes of a page that a leaf's entries cover, one bit per byte: an
// entry whose span finds a bit already set shares bytes with an earlier one.
// Marking as the check walks the entries costs a few word operations each,
// where sorting the spans was n log n and a second pass decoded every entry
// again.
class SpanMap {
 public:
  explicit SpanMap(size_t page_size) { std::fill_n(bits_.begin(), page_size / 64, 0); }

  // Marks [at, at + size); false when some of it was marked before.
  bool mark(size_t at, size_t size) {
    const size_t last = at + size - 1;
    const size_t first_word = at / 64, last_word = last / 64;
    const uint64_t head = ~uint64_t(0) << (at % 64), tail = ~uint64_t(0) >> (63 - last % 64);
    if (first_word == last_word) {
      const uint64_t m = head & tail;
      const bool clear = (bits_[first_word] & m) == 0;
      bits_[first_word] |= m;
      return clear;
    }
    uint64_t seen = bits_[first_word] & head;
    bits_[first_word] |= head;
    for (size_t w = first_word + 1; w < last_word; ++w) {
      seen |= bits_[w];
      bits_[w] = ~uint64_t(0);
    }
    seen |= bits_[last_word] & tail;
    bits_[last_word] |= tail;
    return seen == 0;
  }

 private:
  std::array<uint64_t, 65536 / 64> bits_;
};

struct Checked {
  size_t prefix_len = 0;
  size_t used = 0;
  size_t lowest = 0;
};

// Both checks note each key's place as (offset | length << 16) in `keys`, one
// word per key, which validate_node_page turns into the heads in place: the
// keys are decoded once.
std::expected<Checked, const char*> check_leaf(ByteView buf, const NodeHeader& h, std::vector<uint32_t>& keys) {
  const uint8_t* page = buf.data();
  size_t n = h.count;
  size_t end = content_end(buf.size());
  size_t max_key = max_key_length(buf.size());
  LeafLayout layout = leaf_layout_of(h.form);
  if (n == 0) return std::unexpected("a leaf holds no entry");
  if (kContent + 2 * n > end) return std::unexpected("a leaf's slots run past its content");
  size_t slots_end = kContent + 2 * n;
  take_heads_buffer(n, keys);
  // Sharing bytes is reported only after every entry passed its own checks,
  // so that a page with several faults names the same one whatever order
  // its entries lie in.
  SpanMap spans(buf.size());
  bool disjoint = true;
  ByteView prev_key;
  Checked c;
  c.lowest = end;
  for (size_t i = 0; i < n; ++i) {
    size_t p = load_u16_le(page + kContent + 2 * i);
    if (p < slots_end || p >= end) return std::unexpected(kOutside);
    size_t key_len, key_at, size;
    bool overflow;
    if (layout == LeafLayout::Plain) {
      if (p + 3 > end) return std::unexpected(kOutside);
      uint8_t kind = page[p + 2];
      if (kind > 1) return std::unexpected("a leaf entry's value is of no known kind");
      key_len = load_u16_le(page + p);
      overflow = kind == 1;
      if (!overflow) {
        if (p + 5 > end) return std::unexpected(kOutside);
        size = 5 + key_len + load_u16_le(page + p + 3);
        key_at = p + 5;
      } else {
        size = 47 + key_len;
        key_at = p + 3;
      }
    } else {
      size_t at = p;
      uint64_t k, w;
      if (const char* m = read_checked_leb(page, &at, end, &k)) return std::unexpected(m);
      if (const char* m = read_checked_leb(page, &at, end, &w)) return std::unexpected(m);
      if ((w & 1) && w != 1) return std::unexpected("a leaf entry's value is of no known kind");
      key_len = k;
      overflow = w == 1;
      key_at = at;
      size = (at - p) + k + (overflow ? OverflowRef::kSize : w / 2);
    }
    if (key_len > max_key) return std::unexpected("a leaf key is longer than the page allows");
    if (p + size > end) return std::unexpected(kOutside);
    if (overflow) {
      auto ref = OverflowRef::decode(page + key_at + key_len, buf.size());
      if (!ref) return std::unexpected(ref.error());
    }
    ByteView key(page + key_at, key_len);
    if (i > 0 && compare_keys(key, prev_key) <= 0) return std::unexpected("a leaf's keys are out of order");
    keys[i] = uint32_t(key_at | key_len << 16);
    disjoint &= spans.mark(p, size);
    prev_key = key;
    c.used += size + 2;
    c.lowest = std::min(c.lowest, p);
  }
  if (!disjoint) return std::unexpected("two leaf entries share bytes");
  c.prefix_len = common_prefix_length(ByteView(page + (keys[0] & 0xffff), keys[0] >> 16),
                                      ByteView(page + (keys[n - 1] & 0xffff), keys[n - 1] >> 16));
  return c;
}

std::expected<Checked, const char*> check_branch(ByteView buf, const NodeHeader& h, std::vector<uint32_t>& keys) {
  const uint8_t* page = buf.data();
  size_t n = h.count;
  size_t end = content_end(buf.size());
  size_t max_key = max_key_length(buf.size());
  if (n == 0) return std::unexpected("a branch holds no key");
  if (88 + 34 * n > end) return std::unexpected("a branch's children run past its content");
  take_heads_buffer(n, keys);
  for (size_t i = 0; i <= n; ++i) {
    const uint8_t* r = page + kContent + 32 * i;
    if (load_u64_le(r) == 0 || load_u64_le(r + 8) == 0) return std::unexpected("a branch points at no page");
  }
  Checked c;
  ByteView prev;
  for (size_t i = 0; i < n; ++i) {
    size_t s = load_u16_le(page + branch_key_slot(n, i));
    if (s < 88 + 34 * n || s + 2 > end) return std::unexpected("a branch key lies outside the page");
    size_t len = load_u16_le(page + s);
    if (len > max_key || s + 2 + len > end) return std::unexpected("a branch key lies outside the page");
    ByteView key(page + s + 2, len);
    if (i > 0 && compare_keys(key, prev) <= 0) return std::unexpected("a branch's keys are out of order");
    keys[i] = uint32_t((s + 2) | len << 16);
    prev = key;
    c.used += len + 36;
  }
  c.used += 32;
  c.prefix_len = common_prefix_length(ByteView(page + (keys[0] & 0xffff), keys[0] >> 16),
                                      ByteView(page + (keys[n - 1] & 0xffff), keys[n - 1] >> 16));
  return c;
}

}  // namespace

std::expected<NodePtr, const char*> validate_node_page(PageBytes page, const NodeHeader& header) {
  if (header.form == NodeForm::Overflow) return std::unexpected("a tree points at an overflow page");
  std::vector<uint32_t> heads;
  auto checked =
      header.form == NodeForm::Branch ? check_branch(page, header, heads) : check_leaf(page, header, heads);
  if (!checked) {
    give_back_heads_buffer(std::move(heads));
    return std::unexpected(checked.error());
  }
  for (uint32_t& h : heads) h = key_head(ByteView(page.data() + (h & 0xffff), h >> 16), checked->prefix_len);
  return Node::build(std::move(page), header, checked->prefix_len, std::move(heads), checked->used, checked->lowest);
}

std::expected<NodePtr, const char*> validate_node_page(ByteView page, const NodeHeader& header) {
  return validate_node_page(page_buffer_copy(page), header);
}

}  // namespace tamsor
