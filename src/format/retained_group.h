// Entries of the retained tree (tree 3): the pages a commit freed, kept until
// no snapshot and no recovery can need them.
//
//   key    12 bytes  commit id that freed the pages (u64 big-endian), then the
//                    group number within that commit (u32 big-endian)
//   value  12 bytes per run: first page (u64 LE), page count (u32 LE); at most
//          retained_runs_per_value(page size) runs, so a value never needs an
//          overflow run
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "format/header.h"
#include "format/page.h"

namespace tamsor {

struct RetainedGroupKey {
  CommitId commit = 0;
  uint32_t group = 0;
  auto operator<=>(const RetainedGroupKey&) const = default;
};

struct PageRun {
  PageNo first = 0;
  uint32_t count = 0;
  bool operator==(const PageRun&) const = default;
};

inline constexpr size_t kRetainedKeySize = 12;
inline constexpr size_t kRetainedRunSize = 12;

std::array<uint8_t, kRetainedKeySize> encode_retained_key(RetainedGroupKey key);
// Fails with "a retained tree key is not a group key" unless 12 bytes long.
std::expected<RetainedGroupKey, const char*> decode_retained_key(ByteView key);

// The most runs one retained value holds: 82 for 4096-byte pages.
constexpr size_t retained_runs_per_value(uint32_t page_size) {
  return (page_contents_size(page_size) / 4 - 19) / kRetainedRunSize;
}

// Sorts the pages and joins consecutive ones into runs, in page order; a run
// grows while its count is below 2^32 - 1.
std::vector<PageRun> join_page_runs(std::span<const PageNo> pages);

// Cuts runs into retained values of at most retained_runs_per_value runs
// each, the last one shorter.
std::vector<std::vector<uint8_t>> encode_retained_values(std::span<const PageRun> runs, uint32_t page_size);
// The runs of one retained value, in stored order. Fails with "a retained
// tree value is not a list of runs" unless its length is a whole number of
// runs; whether the runs lie in the file is the page allocator's to check.
std::expected<std::vector<PageRun>, const char*> decode_retained_runs(ByteView value);

}  // namespace tamsor
