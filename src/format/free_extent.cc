/*
 * Encodes and decodes free-tree entries, and checks that extents read in key order are non-empty,
 * do not overlap and stay inside the file.
 */
#include "format/free_extent.h"

namespace tamsor {

std::array<uint8_t, 8> encode_free_key(PageNo first) {
  std::array<uint8_t, 8> key;
  // The highest byte goes first: page 258 ends in the bytes 1, 2.
  for (size_t i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(first >> (56 - 8 * i));
  return key;
}

std::array<uint8_t, 8> encode_free_value(uint64_t count) {
  std::array<uint8_t, 8> value;
  store_u64_le(value.data(), count);
  return value;
}

std::expected<FreeExtent, const char*> decode_free_entry(ByteView key, ByteView value) {
  if (key.size() != 8) return std::unexpected("a free tree key is not a page number");
  if (value.size() != 8) return std::unexpected("a free tree value is not a run length");
  PageNo first = 0;
  for (uint8_t b : key) first = (first << 8) | b;
  return FreeExtent{first, load_u64_le(value.data())};
}

const char* FreeExtentChecker::admit(const FreeExtent& extent) {
  constexpr const char* kImpossible = "the free tree holds an impossible run";
  if (extent.first < end_of_previous_ || extent.count == 0) return kImpossible;
  // Subtracting avoids a sum that could wrap, and the first test keeps the difference from going
  // below zero. Of 40 pages, a run of 2 may start at 38 but not at 39.
  if (extent.count > page_count_ || extent.first > page_count_ - extent.count) return kImpossible;
  end_of_previous_ = extent.first + extent.count;
  return nullptr;
}

}  // namespace tamsor
