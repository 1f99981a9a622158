// The layout of every page after the header page.
//
//    0 24  nonce: random per seal in an encrypted file; zero in a plain file
//   24  1  page kind (PageKind)
//   25  1  level: 0 for leaves and overflow pages, height above the leaves
//          for a branch
//   26  2  entry count, u16
//   28  4  zero
//   32  8  CommitId of the commit that wrote the page
//   40  8  TreeId of the tree the page belongs to
//   48  8  an overflow page's position within its run; 0 otherwise
//   56  .  contents (page size - 72 bytes)
//   -16 16 tag: the AEAD tag, or in a plain file XXH3-128 of the page
//          number (8 bytes LE) and bytes 0..page size - 16
//
// In an encrypted file bytes 24..page size - 16 are ciphertext: only the
// nonce and the tag are in clear. The page number is bound into every tag, so
// a page copied to another position does not open there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "format/header.h"

namespace tamsor {

using PageTag = std::array<uint8_t, 16>;

enum class PageKind : uint8_t {
  PlainLeaf = 1,
  Branch = 2,
  Overflow = 3,
  VarintLeaf = 4,
};

inline constexpr size_t kPageNonceSize = 24;
inline constexpr size_t kPageKindOffset = 24;
inline constexpr size_t kPageLevelOffset = 25;
inline constexpr size_t kPageEntryCountOffset = 26;
inline constexpr size_t kPageCommitOffset = 32;
inline constexpr size_t kPageTreeOffset = 40;
inline constexpr size_t kPageRunPositionOffset = 48;
inline constexpr size_t kPageHeaderSize = 56;   // where the contents start
inline constexpr size_t kPageTagSize = 16;
// Bytes of a page outside its contents: the header and the tag.
inline constexpr size_t kPageOverhead = kPageHeaderSize + kPageTagSize;
// Where encryption starts: everything after the nonce up to the tag.
inline constexpr size_t kPageSealedOffset = kPageNonceSize;

// The file never grows past 2^62 bytes: the lock bytes start there.
inline constexpr uint64_t kMaxFileBytes = uint64_t(1) << 62;

inline constexpr size_t page_tag_offset(size_t page_size) { return page_size - kPageTagSize; }
// The bytes a page holds for its contents (page size - 72): a node's entries
// or keys and children, an overflow page's share of a value. Every size
// derived from a page's room starts here.
inline constexpr size_t page_contents_size(size_t page_size) { return page_size - kPageOverhead; }

// The fixed fields of a page between its nonce and its contents.
struct PageHeader {
  uint8_t kind = 0;
  uint8_t level = 0;
  uint16_t entry_count = 0;
  CommitId commit = 0;
  TreeId tree = 0;
  uint64_t run_position = 0;

  static PageHeader read(const uint8_t* page) {
    PageHeader h;
    h.kind = page[kPageKindOffset];
    h.level = page[kPageLevelOffset];
    h.entry_count = load_u16_le(page + kPageEntryCountOffset);
    h.commit = load_u64_le(page + kPageCommitOffset);
    h.tree = load_u64_le(page + kPageTreeOffset);
    h.run_position = load_u64_le(page + kPageRunPositionOffset);
    return h;
  }
  // Writes bytes 24..56 (the zero field included); the nonce is the seal's.
  void write(uint8_t* page) const {
    page[kPageKindOffset] = kind;
    page[kPageLevelOffset] = level;
    store_u16_le(page + kPageEntryCountOffset, entry_count);
    store_u32_le(page + 28, 0);
    store_u64_le(page + kPageCommitOffset, commit);
    store_u64_le(page + kPageTreeOffset, tree);
    store_u64_le(page + kPageRunPositionOffset, run_position);
  }
  // Bytes 28..32 must be zero in every page.
  static bool reserved_is_zero(const uint8_t* page) { return load_u32_le(page + 28) == 0; }
};

// The tag of a page: its last 16 bytes.
inline PageTag page_tag(ByteView page) {
  PageTag tag;
  for (size_t i = 0; i < kPageTagSize; ++i) tag[i] = page[page.size() - kPageTagSize + i];
  return tag;
}

}  // namespace tamsor
