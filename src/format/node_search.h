// Where a key falls among a node's keys: the prefix every key shares is
// tested once, then the 4-byte key heads are searched as unsigned integers,
// and key bytes are compared only among keys whose head equals the key's.
//
// A search gives the lower bound (the first key >= the search key) or the
// upper bound (the first key > the search key). `key_at(i)` reads key i of
// the node in place; every node form, stored or in memory, plugs its own in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "format/node_layout.h"

namespace tamsor {

// Which bound of a key a search gives: the first key >= it (Lower) or the
// first key > it (Upper).
enum class SearchBound : uint8_t { Lower = 0, Upper = 1 };

// Binary search inside the run of heads equal to heads[first], comparing key
// suffixes (the bytes after the prefix) with `suffix`.
template <class KeyAt>
size_t search_head_run(const uint32_t* heads, size_t count, size_t first, size_t prefix_len, ByteView suffix,
                       SearchBound bound, const KeyAt& key_at) {
  size_t lo = first;
  size_t hi = size_t(std::upper_bound(heads + lo, heads + count, heads[lo]) - heads);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare_keys(key_at(mid).subspan(prefix_len), suffix);
    if (c < 0 || (c == 0 && bound == SearchBound::Upper)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class KeyAt>
size_t search_node_keys(const uint32_t* heads, size_t count, ByteView prefix, ByteView key, SearchBound bound,
                        const KeyAt& key_at) {
  size_t p = prefix.size();
  if (p > 0 && (key.size() < p || std::memcmp(key.data(), prefix.data(), p) != 0))
    return compare_keys(key, prefix) < 0 ? 0 : count;
  uint32_t h = key_head(key, p);
  ByteView suffix = key.subspan(p);
  size_t i = size_t(std::lower_bound(heads, heads + count, h) - heads);
  if (i == count || heads[i] != h) return i;
  for (;;) {
    int c = compare_keys(key_at(i).subspan(p), suffix);
    if (c > 0 || (c == 0 && bound == SearchBound::Lower)) return i;
    if (i == count - 1) return count;
    if (heads[i + 1] != h) return i + 1;
    if (i + 5 < count && heads[i + 5] == h) return search_head_run(heads, count, i + 1, p, suffix, bound, key_at);
    ++i;
  }
}

}  // namespace tamsor
