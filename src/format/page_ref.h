// References that a page holds to other pages.
//
// PageRef (32 bytes): how a branch names a child and a tree descriptor names a
// root: the page number, the commit that wrote the page and the page's tag.
// Every load checks the page it reaches against all three.
//
// OverflowRef (44 bytes): how a leaf names the run of contiguous pages that
// holds one long value.
//
//    0  8  first page of the run (not 0)
//    8  8  commit that wrote the run (not 0)
//   16  4  page count = max(1, ceil(length / (page size - 72)))
//   20  8  value length in bytes
//   28 16  run check: XXH3-128 of the run's page tags concatenated in run order
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "common/bytes.h"
#include "format/checksum.h"
#include "format/header.h"
#include "format/page.h"

namespace tamsor {

struct PageRef {
  static constexpr size_t kSize = 32;

  PageNo page = 0;
  CommitId commit = 0;
  PageTag tag{};

  // Page 0 is the header page: a reference to it names no page (an empty tree).
  bool empty() const { return page == 0; }

  void encode(uint8_t* out) const;
  static PageRef decode(const uint8_t* in);

  friend bool operator==(const PageRef&, const PageRef&) = default;
};

// Bytes of a value that one overflow page carries.
inline constexpr uint64_t overflow_payload(uint64_t page_size) { return page_contents_size(page_size); }

// Pages of a run that holds `length` bytes: max(1, ceil(length / payload)).
inline constexpr uint64_t overflow_page_count(uint64_t length, uint64_t page_size) {
  uint64_t payload = overflow_payload(page_size);
  return length == 0 ? 1 : (length - 1) / payload + 1;
}

// Values are shorter than 4 GiB.
inline constexpr uint64_t kValueLengthLimit = uint64_t(1) << 32;

struct OverflowRef {
  static constexpr size_t kSize = 44;

  PageNo first = 0;
  CommitId commit = 0;
  uint32_t pages = 0;
  uint64_t length = 0;
  Checksum128 check{};

  void encode(uint8_t* out) const;
  // Reads the 44 bytes at `in` and checks them against each other; the
  // failure is a static message.
  static std::expected<OverflowRef, const char*> decode(const uint8_t* in, uint64_t page_size);

  friend bool operator==(const OverflowRef&, const OverflowRef&) = default;
};

}  // namespace tamsor
