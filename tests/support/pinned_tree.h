// The tree "t" of a snapshot pinned in another process: every commit of the
// writer rewrites each key with a value that names the commit, so that the
// reader can tell its own commit's values from any other's, and a page
// reused under it from a page it may still read.
#pragma once

#include <cstdint>
#include <format>
#include <string>

namespace tamsor::testing {

inline constexpr int kPinnedKeys = 300;

inline std::string pinned_key(int k) { return std::format("k{:04}", k); }

inline std::string pinned_value(uint64_t commit, int k) {
  std::string value = std::format("{} {} ", commit, pinned_key(k));
  value.resize(180, '.');
  return value;
}

}  // namespace tamsor::testing
