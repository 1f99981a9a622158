/*
 * Searches and edits the sorted separator keys of a branch, which lie back to back in an owned
 * buffer or are read in place from a stored page. A search gets the shared prefix, one head per
 * key and a callback that fetches a full key from wherever the keys live. Edits take ownership of
 * the keys first, then change bytes, end offsets and heads together, since all are indexed by the
 * same key number. Heads depend on the prefix length, so a new length means recomputing them.
 */
#include "btree/key_index.h"

#include <algorithm>

#include "common/assert.h"
#include "format/node.h"
#include "format/node_search.h"

namespace tamsor {

KeyIndex KeyIndex::build(ByteView key) {
  KeyIndex k;
  k.keys.assign(key.begin(), key.end());
  k.ends = {key.size()};
  k.heads = {0};
  k.prefix_len = key.size();
  return k;
}

ByteView KeyIndex::key(size_t i) const {
  if (reads_page()) return branch_key(page.data(), heads.size(), i);
  uint64_t start = i == 0 ? 0 : ends[i - 1];
  return ByteView(keys.data() + start, ends[i] - start);
}

ByteView KeyIndex::prefix() const {
  if (heads.empty() || prefix_len == 0) return {};
  return key(0).first(prefix_len);
}

size_t KeyIndex::search(ByteView k, SearchBound bound) const {
  size_t n = heads.size();
  if (reads_page()) {
    const uint8_t* p = page.data();
    return search_node_keys(heads.data(), n, prefix(), k, bound, [p, n](size_t i) { return branch_key(p, n, i); });
  }
  return search_node_keys(heads.data(), n, prefix(), k, bound, [this](size_t i) { return key(i); });
}

void KeyIndex::own_keys() {
  if (!reads_page()) return;
  // With the page moved out, reads_page() turns false, so the loop must read `held` rather than
  // key(i). Heads and prefix stay valid because the keys do not change.
  PageBytes held = std::move(page);
  page.clear();
  size_t n = heads.size();
  keys.clear();
  ends.clear();
  keys.reserve(page_key_bytes);
  ends.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ByteView k = branch_key(held.data(), n, i);
    keys.insert(keys.end(), k.begin(), k.end());
    ends.push_back(keys.size());
  }
  page_key_bytes = 0;
}

void KeyIndex::recompute_heads() {
  for (size_t i = 0; i < heads.size(); ++i) heads[i] = key_head(key(i), prefix_len);
}

// `k` must not point into this index: own_keys frees the page and the insert shifts the buffer.
void KeyIndex::insert_key(size_t index, ByteView k) {
  // A separator goes where it parts the two children beside it.
  TAMSOR_DCHECK(index <= count());
  TAMSOR_DCHECK_MSG(
      (index == 0 || compare_keys(key(index - 1), k) < 0) && (index == count() || compare_keys(k, key(index)) < 0),
      "a separator placed out of order");
  own_keys();
  if (heads.empty()) {
    prefix_len = k.size();
  } else {
    ByteView pre = prefix();
    size_t common = common_prefix_length(k, pre);
    // The prefix can only shrink here: "user/b" alone has 6, and adding "user/d" makes it 5, so
    // heads taken at 6 must be redone.
    if (common < prefix_len) {
      prefix_len = common;
      recompute_heads();
    }
  }
  uint64_t at = index == 0 ? 0 : ends[index - 1];
  keys.insert(keys.begin() + ptrdiff_t(at), k.begin(), k.end());
  ends.insert(ends.begin() + ptrdiff_t(index), at + k.size());
  for (size_t i = index + 1; i < ends.size(); ++i) ends[i] += k.size();
  heads.insert(heads.begin() + ptrdiff_t(index), key_head(k, prefix_len));
}

void KeyIndex::remove_key(size_t index) {
  TAMSOR_DCHECK(index < count());
  own_keys();
  uint64_t start = index == 0 ? 0 : ends[index - 1];
  uint64_t len = ends[index] - start;
  keys.erase(keys.begin() + ptrdiff_t(start), keys.begin() + ptrdiff_t(start + len));
  ends.erase(ends.begin() + ptrdiff_t(index));
  for (size_t i = index; i < ends.size(); ++i) ends[i] -= len;
  heads.erase(heads.begin() + ptrdiff_t(index));
  // Otherwise the prefix stays, as the remaining keys still share it, even if they now share more.
  if (heads.empty()) prefix_len = 0;
}

void KeyIndex::append_keys(const KeyIndex& right) {
  own_keys();
  for (size_t i = 0; i < right.count(); ++i) {
    ByteView k = right.key(i);
    keys.insert(keys.end(), k.begin(), k.end());
    ends.push_back(keys.size());
    heads.push_back(0);
  }
  size_t n = heads.size();
  // The first and last keys give the prefix of all only in sorted order, so `right` must sort
  // after this index.
  prefix_len = n == 0 ? 0 : common_prefix_length(key(0), key(n - 1));
  recompute_heads();
}

KeyIndex KeyIndex::slice(size_t from, size_t to) const {
  TAMSOR_DCHECK(from <= to && to <= count());
  KeyIndex out;
  for (size_t i = from; i < to; ++i) {
    ByteView k = key(i);
    out.keys.insert(out.keys.end(), k.begin(), k.end());
    out.ends.push_back(out.keys.size());
  }
  // Sized first because recompute_heads loops over heads.size(); an empty range keeps prefix 0.
  out.heads.assign(to - from, 0);
  if (to > from) out.prefix_len = common_prefix_length(out.key(0), out.key(to - from - 1));
  out.recompute_heads();
  return out;
}

}  // namespace tamsor
