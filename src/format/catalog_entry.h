// Entries of the catalog (tree 1), which maps a tree name to its descriptor,
// and the identifiers of the engine's own trees.
//
// Key: the tree name, 1 to max_key_length(page size) bytes, compared bytewise.
// Value: a TreeDescriptor, exactly 56 bytes, little-endian:
//    0  8  tree id, at least 16
//    8 32  root PageRef (page 0: the tree is empty, and bytes 8..48 are zero)
//   40  8  entry count: 0 exactly when the root page is 0
//   48  8  reserved: written as zero, never read
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "format/header.h"
#include "format/page_ref.h"

namespace tamsor {

inline constexpr TreeId kCatalogTreeId = 1;
inline constexpr TreeId kFreeTreeId = 2;
inline constexpr TreeId kRetainedTreeId = 3;
// Identifiers below this one are the engine's (0 and 4..15 are never used);
// named trees are numbered from here by the commit record's next tree id.
inline constexpr TreeId kFirstNamedTreeId = 16;

struct TreeDescriptor {
  static constexpr size_t kSize = 56;

  TreeId tree_id = 0;
  PageRef root;  // root.page == 0: the tree is empty
  uint64_t entry_count = 0;

  std::array<uint8_t, kSize> encode() const;
  // Checks a catalog value; the failure is one of the catalog's check texts.
  static std::expected<TreeDescriptor, const char*> decode(ByteView value);

  friend bool operator==(const TreeDescriptor&, const TreeDescriptor&) = default;
};

// Error::Corrupted on `path` with "the catalog: {message}".
Error catalog_error(const std::string& path, std::string_view message);

}  // namespace tamsor
