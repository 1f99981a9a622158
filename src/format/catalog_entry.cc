/*
 * Turns tree descriptors into fixed-size catalog values and back, refusing a value whose size,
 * tree id or root and count cannot belong to a named tree.
 */
#include "format/catalog_entry.h"

#include <format>

namespace tamsor {

std::array<uint8_t, TreeDescriptor::kSize> TreeDescriptor::encode() const {
  std::array<uint8_t, kSize> out{};
  store_u64_le(out.data(), tree_id);
  // For an empty tree the zeroed buffer stands, so a leftover commit, tag or count in the
  // descriptor is not stored.
  if (!root.empty()) {
    root.encode(out.data() + 8);
    store_u64_le(out.data() + 40, entry_count);
  }
  return out;
}

std::expected<TreeDescriptor, const char*> TreeDescriptor::decode(ByteView value) {
  if (value.size() != kSize) return std::unexpected("a catalog entry is not a tree descriptor");
  TreeDescriptor d;
  d.tree_id = load_u64_le(value.data());
  if (d.tree_id < kFirstNamedTreeId) {
    return std::unexpected("a catalog entry names a tree id reserved for the engine");
  }
  d.root = PageRef::decode(value.data() + 8);
  d.entry_count = load_u64_le(value.data() + 40);
  // Both must be zero or neither: page 5 with count 0 is refused, as is page 0 with count 1234.
  if ((d.entry_count == 0) != d.root.empty()) {
    return std::unexpected("a catalog entry's root and entry count disagree");
  }
  if (d.root.empty()) d.root = PageRef{};  // an empty root's other bytes mean nothing
  return d;
}

Error catalog_error(const std::string& path, std::string_view message) {
  return Error::corrupted(path, std::format("the catalog: {}", message));
}

}  // namespace tamsor
