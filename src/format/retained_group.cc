/*
 * Turns freed pages into the bytes of retained tree entries and back. Pages are first joined into
 * sorted runs, and the runs are then cut into values; keys are encoded separately. The decoders
 * check lengths only, and each value decodes without its neighbours.
 */
#include "format/retained_group.h"

#include <algorithm>
#include <limits>

namespace tamsor {

// High bytes go first so that comparing keys byte by byte orders them by commit, then by group:
// 255 ends in 00 FF and sorts before 256, 01 00.
std::array<uint8_t, kRetainedKeySize> encode_retained_key(RetainedGroupKey key) {
  std::array<uint8_t, kRetainedKeySize> out;
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(key.commit >> (56 - 8 * i));
  for (size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(key.group >> (24 - 8 * i));
  return out;
}

std::expected<RetainedGroupKey, const char*> decode_retained_key(ByteView key) {
  if (key.size() != kRetainedKeySize) return std::unexpected("a retained tree key is not a group key");
  RetainedGroupKey out;
  for (size_t i = 0; i < 8; ++i) out.commit = (out.commit << 8) | key[i];
  for (size_t i = 8; i < 12; ++i) out.group = (out.group << 8) | key[i];
  return out;
}

std::vector<PageRun> join_page_runs(std::span<const PageNo> pages) {
  std::vector<PageNo> sorted(pages.begin(), pages.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<PageRun> runs;
  for (PageNo page : sorted) {
    if (!runs.empty()) {
      PageRun& last = runs.back();
      // Sorted input lets each page be tested against the last run alone: 7, 3, 4 gives 3 with
      // count 2, then 7 with count 1. Pages must be distinct, as a repeated one starts an
      // overlapping run.
      if (last.count < std::numeric_limits<uint32_t>::max() && last.first + last.count == page) {
        ++last.count;
        continue;
      }
    }
    runs.push_back(PageRun{page, 1});
  }
  return runs;
}

std::vector<std::vector<uint8_t>> encode_retained_values(std::span<const PageRun> runs, uint32_t page_size) {
  const size_t per_value = retained_runs_per_value(page_size);
  std::vector<std::vector<uint8_t>> values;
  // With 4096-byte pages, 100 runs give values of 82 and 18; no runs give no values.
  for (size_t start = 0; start < runs.size(); start += per_value) {
    size_t n = std::min(per_value, runs.size() - start);
    std::vector<uint8_t> value(n * kRetainedRunSize);
    for (size_t i = 0; i < n; ++i) {
      store_u64_le(value.data() + i * kRetainedRunSize, runs[start + i].first);
      store_u32_le(value.data() + i * kRetainedRunSize + 8, runs[start + i].count);
    }
    values.push_back(std::move(value));
  }
  return values;
}

std::expected<std::vector<PageRun>, const char*> decode_retained_runs(ByteView value) {
  // This keeps every 12-byte load below inside the value; an empty value passes and yields no
  // runs.
  if (value.size() % kRetainedRunSize != 0) return std::unexpected("a retained tree value is not a list of runs");
  std::vector<PageRun> runs;
  runs.reserve(value.size() / kRetainedRunSize);
  for (size_t i = 0; i < value.size(); i += kRetainedRunSize)
    runs.push_back(PageRun{load_u64_le(value.data() + i), load_u32_le(value.data() + i + 8)});
  return runs;
}

}  // namespace tamsor
