// The bytes of a node page after the 56-byte page header, and the small
// key helpers every node form shares.
//
// Page header fields a node uses: kind (24), level (25), entry count (u16 at
// 26), commit (32), tree (40), run position (48). Contents run from 56 to the
// content end, page size - 16, where the tag begins.
//
// Leaf (kind 1 plain, kind 4 varint): u16 slots at 56 + 2i holding each
// entry's page offset, in key order; entries anywhere between the slot array
// and the content end, never sharing a byte.
//   plain entry:  u16 K, kind byte (0 inline, 1 overflow),
//                 inline: u16 V, key, value; overflow: key, OverflowRef
//   varint entry: LEB128 K, LEB128 W, key; W = 1: OverflowRef; W even: W/2
//                 inline bytes. Each LEB128 in the fewest bytes, at most 3.
// Branch (kind 2): n keys, n + 1 children. Child i as a PageRef at 56 + 32i;
// key slot i at 88 + 32n + 2i; each key a u16 length and its bytes.
// Overflow page (kind 3): value bytes from 56; never a node.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "format/page.h"
#include "format/page_ref.h"

namespace tamsor {

namespace node_page {
// The page header fields a node uses, by the page layout's offsets.
inline constexpr size_t kKind = kPageKindOffset;
inline constexpr size_t kLevel = kPageLevelOffset;
inline constexpr size_t kCount = kPageEntryCountOffset;
inline constexpr size_t kCommit = kPageCommitOffset;
inline constexpr size_t kTree = kPageTreeOffset;
inline constexpr size_t kRunPosition = kPageRunPositionOffset;
inline constexpr size_t kContent = kPageHeaderSize;
inline constexpr size_t kTagSize = kPageTagSize;

inline constexpr uint8_t kKindPlainLeaf = uint8_t(PageKind::PlainLeaf);
inline constexpr uint8_t kKindBranch = uint8_t(PageKind::Branch);
inline constexpr uint8_t kKindOverflow = uint8_t(PageKind::Overflow);
inline constexpr uint8_t kKindVarintLeaf = uint8_t(PageKind::VarintLeaf);

inline constexpr size_t content_end(size_t page_size) { return page_size - kTagSize; }
// Room for entries (with their slots) or branch keys and children.
inline constexpr size_t capacity(size_t page_size) { return page_contents_size(page_size); }
// An inline entry with its slot larger than this goes to an overflow run; a
// node whose fill is below it is underfull.
inline constexpr size_t quarter(size_t page_size) { return page_contents_size(page_size) / 4; }
// A plain overflow entry's bytes beside its key: its slot, the key's length,
// the kind byte and the overflow reference.
inline constexpr size_t kPlainOverflowEntryOverhead = 2 + 2 + 1 + OverflowRef::kSize;
// The longest key a leaf or a branch may hold: 957 bytes in 4096-byte pages.
// A plain overflow entry of such a key fills exactly a quarter of the
// contents, so that every entry obeys the overflow rule and a leaf holds at
// least four entries.
inline constexpr size_t max_key_length(size_t page_size) { return quarter(page_size) - kPlainOverflowEntryOverhead; }
static_assert(max_key_length(4096) == 957 && max_key_length(65536) == 16317);
// Offset of branch key slot i in a branch of n keys.
inline constexpr size_t branch_key_slot(size_t n, size_t i) { return 88 + 32 * n + 2 * i; }
}  // namespace node_page

// The forms a stored node takes; the page kind maps onto them.
enum class NodeForm : uint8_t { PlainLeaf = 0, VarintLeaf = 1, Branch = 2, Overflow = 3 };

// How a leaf lays out its entries: plain (kind 1) or varint (kind 4). A
// leaf form's number is its layout's.
enum class LeafLayout : uint8_t { Plain = 0, Varint = 1 };

// The layout of a leaf form (PlainLeaf or VarintLeaf).
inline constexpr LeafLayout leaf_layout_of(NodeForm form) { return LeafLayout(uint8_t(form)); }
inline constexpr NodeForm leaf_form_of(LeafLayout layout) { return NodeForm(uint8_t(layout)); }

// Bytes of an unsigned LEB128 of v in the fewest bytes (v below 2^21).
inline constexpr size_t leb_size(uint64_t v) { return v < 128 ? 1 : v < 16384 ? 2 : 3; }

inline uint64_t load_u64_be(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Bytewise unsigned order, a proper prefix before every key it begins;
// compares eight bytes at a time as big-endian words.
inline int compare_keys(ByteView a, ByteView b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load_u64_be(pa + i), y = load_u64_be(pb + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < n) {
    uint64_t x = 0, y = 0;
    for (size_t j = i; j < n; ++j) {
      x = (x << 8) | pa[j];
      y = (y << 8) | pb[j];
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool keys_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline size_t common_prefix_length(ByteView a, ByteView b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The four bytes of `key` that follow the shared prefix, big-endian, padded
// with zeros on the right.
inline uint32_t key_head(ByteView key, size_t prefix_len) {
  uint32_t h = 0;
  for (size_t j = 0; j < 4; ++j) {
    size_t at = prefix_len + j;
    h = (h << 8) | (at < key.size() ? key[at] : 0);
  }
  return h;
}

}  // namespace tamsor
