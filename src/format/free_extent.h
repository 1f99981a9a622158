// Entries of the free tree (tree 2): one per free extent of the file.
//
//   key    8 bytes  the extent's first page, big-endian, so keys sort by page
//   value  8 bytes  the extent's length in pages, little-endian
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "common/bytes.h"
#include "format/header.h"

namespace tamsor {

struct FreeExtent {
  PageNo first = 0;
  uint64_t count = 0;
  bool operator==(const FreeExtent&) const = default;
};

std::array<uint8_t, 8> encode_free_key(PageNo first);
std::array<uint8_t, 8> encode_free_value(uint64_t count);

// Decodes one entry; the message names what is wrong with it.
std::expected<FreeExtent, const char*> decode_free_entry(ByteView key, ByteView value);

// Checks the extents of a free tree as they are read in key order: ascending,
// none overlapping the one before, none starting at page 0, none empty, none
// ending past the commit's page count.
class FreeExtentChecker {
 public:
  explicit FreeExtentChecker(uint64_t page_count) : page_count_(page_count) {}
  // nullptr when the extent may follow the ones seen so far.
  const char* admit(const FreeExtent& extent);

 private:
  uint64_t page_count_;
  PageNo end_of_previous_ = 1;
};

}  // namespace tamsor
