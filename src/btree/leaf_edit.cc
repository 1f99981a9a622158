// The edits of an in-memory leaf. None allocates pages or does I/O; each
// keeps the leaf's prefix, heads, lowest entry and hole count exact.
#include <algorithm>
#include <cstring>

#include "btree/dirty_node.h"
#include "common/assert.h"

namespace tamsor {

using namespace node_page;

namespace {

// Slot i holds the two-byte little-endian page offset of entry i, so the slots give key order
// while entry bytes may lie in any order.
inline void set_slot(DirtyNode& l, size_t i, size_t v) {
  store_u16_le(l.page.data() + kContent + 2 * i, uint16_t(v));
}

// Keeps the overflow flag and reference only, not inline bytes. Callers take it before they
// overwrite or zero the entry.
OldValue old_of(const LeafEntryView& e) {
  OldValue o;
  o.present = true;
  o.overflow = e.value.overflow;
  o.ref = e.value.ref;
  return o;
}

// Count, slots and entries must be in place first, since the keys are read through them. As the
// keys are sorted, the first and last alone give the prefix all share.
void recompute_summary(DirtyNode& l) {
  l.prefix_cache_len = 0;
  l.heads.resize(l.count);
  if (l.count == 0) {
    l.prefix_len = 0;
    return;
  }
  l.prefix_len = common_prefix_length(l.key(0), l.key(l.count - 1));
  for (size_t i = 0; i < l.count; ++i) l.heads[i] = key_head(l.key(i), l.prefix_len);
}

// Packs the entries in slot order down from the content end.
void compact(DirtyNode& l) {
  // Packing in place could overwrite an entry not yet moved, because slot order need not be offset
  // order. Keys keep their order, so heads and prefix stay valid.
  PageBytes fresh(l.page.size(), 0);
  std::memcpy(fresh.data(), l.page.data(), kContent);
  size_t at = content_end(l.page.size());
  for (size_t i = 0; i < l.count; ++i) {
    auto [off, size] = leaf_entry_span(l.layout, l.page.data(), i);
    at -= size;
    std::memcpy(fresh.data() + at, l.page.data() + off, size);
    store_u16_le(fresh.data() + kContent + 2 * i, uint16_t(at));
  }
  l.page = std::move(fresh);
  l.low = at;
  l.holes = 0;
}

}  // namespace

// Returns false with the leaf unchanged when even compacting would not make room. `key` and
// `value` must not point into this leaf's page, which compact replaces.
bool leaf_insert_entry(DirtyNode& l, size_t index, ByteView key, const LeafValue& value) {
  // The index is where a search of this leaf put the key.
  TAMSOR_DCHECK(index <= l.count);
  TAMSOR_DCHECK_MSG((index == 0 || compare_keys(l.key(index - 1), key) < 0) &&
                        (index == l.count || compare_keys(key, l.key(index)) < 0),
                    "a key placed out of order");
  size_t size = leaf_entry_size(l.layout, key.size(), value);
  size_t need = size + 2;
  size_t slots_end = kContent + 2 * l.count;
  size_t gap = l.low >= slots_end ? l.low - slots_end : 0;
  // Holes are usable only after compact: a gap of 50 with 60 bytes of holes meets a need of 100 by
  // packing first, while a gap of 30 gives 90 and is refused.
  if (gap < need) {
    if (gap + l.holes < need) return false;
    compact(l);
  }
  if (l.count == 0) {
    l.prefix_len = key.size();
    l.prefix_cache_len = 0;
  } else {
    size_t common = common_prefix_length(key, l.prefix());
    if (common < l.prefix_len) {
      l.prefix_len = common;
      for (size_t i = 0; i < l.count; ++i) l.heads[i] = key_head(l.key(i), common);
    }
  }
  l.heads.insert(l.heads.begin() + ptrdiff_t(index), key_head(key, l.prefix_len));
  uint8_t* slots = l.page.data() + kContent;
  // The 2 in `need` pays for the slot opened here. With slots ending at 60 and low at 100, a
  // 38-byte entry just fits: the slots grow to 62, where the entry starts.
  std::memmove(slots + 2 * (index + 1), slots + 2 * index, 2 * (l.count - index));
  l.low -= size;
  write_leaf_entry(l.layout, l.page.data(), l.low, key, value);
  set_slot(l, index, l.low);
  ++l.count;
  // An index above 65535 would wrap in 16 bits, so none is recorded.
  l.last_insert = index < 65536 ? std::optional<uint16_t>(uint16_t(index)) : std::nullopt;
  return true;
}

// Writes the entry where it lies, so its slot, its head and the prefix stay right. A larger entry
// gives DoesNotFit and an unreadable one an error, both before anything is written.
std::expected<std::pair<OverwriteResult, OldValue>, const char*> leaf_overwrite_entry(DirtyNode& l, size_t index,
                                                                                      ByteView key,
                                                                                      const LeafValue& value) {
  TAMSOR_DCHECK_MSG(index < l.count && compare_keys(l.key(index), key) == 0, "an overwrite changes the key");
  auto [off, old_size] = leaf_entry_span(l.layout, l.page.data(), index);
  size_t size = leaf_entry_size(l.layout, key.size(), value);
  if (size > old_size) return std::pair{OverwriteResult::DoesNotFit, OldValue{}};
  auto e = l.entry(index);
  if (!e) return std::unexpected(e.error());
  OldValue old = old_of(*e);
  // The new value may not alias the old entry's bytes: the callers pass the
  // request's or the rewrite's buffers, never the page.
  write_leaf_entry(l.layout, l.page.data(), off, key, value);
  // The freed tail becomes a hole: 8 value bytes over 10 leave 2. Later overwrites are measured
  // against the shorter size.
  std::memset(l.page.data() + off + size, 0, old_size - size);
  l.holes += old_size - size;
  return std::pair{OverwriteResult::Done, old};
}

// The entry's bytes become holes and `low` stays put, even if this was the lowest entry, until a
// compact reclaims them. The prefix also stays, as the remaining keys still share it.
std::expected<OldValue, const char*> leaf_remove_entry(DirtyNode& l, size_t index) {
  TAMSOR_DCHECK(index < l.count);
  l.last_insert.reset();
  auto e = l.entry(index);
  if (!e) return std::unexpected(e.error());
  OldValue old = old_of(*e);
  auto [off, size] = leaf_entry_span(l.layout, l.page.data(), index);
  std::memset(l.page.data() + off, 0, size);
  uint8_t* slots = l.page.data() + kContent;
  // With 4 entries and index 1, slots 2 and 3 move to 1 and 2, then slot 3 is zeroed.
  std::memmove(slots + 2 * index, slots + 2 * (index + 1), 2 * (l.count - index - 1));
  store_u16_le(slots + 2 * (l.count - 1), 0);
  --l.count;
  l.holes += size;
  l.heads.erase(l.heads.begin() + ptrdiff_t(index));
  if (l.count == 0) {
    l.prefix_len = 0;
    l.prefix_cache_len = 0;
  }
  return old;
}

std::vector<size_t> leaf_entry_sizes(const DirtyNode& l, size_t from, size_t to) {
  std::vector<size_t> sizes;
  sizes.reserve(to - from + 1);
  // The 2 is the slot, so each size matches what leaf_insert_entry needs for that entry. `from`
  // must not exceed `to`.
  for (size_t i = from; i < to; ++i) sizes.push_back(leaf_entry_span(l.layout, l.page.data(), i).second + 2);
  return sizes;
}

// Moves entries [m, count) to a new leaf, packed there without holes, while their old room on the
// left turns into holes. An m of 0 or of the count leaves one side empty.
std::unique_ptr<DirtyNode> leaf_split_off(DirtyNode& l, size_t m) {
  TAMSOR_DCHECK(m <= l.count);
  auto right = DirtyNode::empty_leaf(l.page.size(), l.layout);
  size_t at = content_end(l.page.size());
  for (size_t i = m; i < l.count; ++i) {
    auto [off, size] = leaf_entry_span(l.layout, l.page.data(), i);
    at -= size;
    std::memcpy(right->page.data() + at, l.page.data() + off, size);
    set_slot(*right, i - m, at);
    std::memset(l.page.data() + off, 0, size);
    l.holes += size;
    set_slot(l, i, 0);
  }
  right->count = l.count > m ? l.count - m : 0;
  right->low = at;
  if (l.count > m) l.count = m;
  l.last_insert.reset();
  // Each side's prefix is its first and last keys' common prefix. Where it
  // stays the old one, so do the heads, and the halves of the old heads are
  // kept instead of reading every key again.
  const size_t old_prefix = l.prefix_len;
  auto keeps_prefix = [old_prefix](const DirtyNode& side) {
    return side.count > 0 && common_prefix_length(side.key(0), side.key(side.count - 1)) == old_prefix;
  };
  // The right side goes first, because settling the left cuts or rewrites the old heads. Keys a1,
  // a2, b1 share nothing, but split at 2 the left shares "a", so its heads are recomputed.
  if (keeps_prefix(*right)) {
    right->heads.reserve(l.heads.capacity());
    right->heads.assign(l.heads.begin() + ptrdiff_t(m), l.heads.end());
    right->prefix_len = old_prefix;
    right->prefix_cache = l.prefix_cache;
    right->prefix_cache_len = l.prefix_cache_len;
  } else {
    recompute_summary(*right);
  }
  if (keeps_prefix(l)) {
    l.heads.resize(l.count);
  } else {
    recompute_summary(l);
  }
  return right;
}

Result<std::unique_ptr<DirtyNode>> leaf_from_entries(size_t page_size, LeafLayout layout,
                                                     const std::vector<LeafEntry>& entries) {
  size_t total = 0;
  for (const LeafEntry& e : entries) total += leaf_entry_size(layout, e.key.size(), e.value()) + 2;
  // The entries come from leaves of one tree, in order.
  TAMSOR_DCHECK_MSG(std::ranges::adjacent_find(entries,
                                               [](const LeafEntry& a, const LeafEntry& b) {
                                                 return compare_keys(a.key, b.key) >= 0;
                                               }) == entries.end(),
                    "a leaf's entries are out of order");
  if (total > capacity(page_size)) return fail(Error::internal("a leaf's entries do not fit in a page"));
  auto l = DirtyNode::empty_leaf(page_size, layout);
  size_t at = content_end(page_size);
  for (size_t i = 0; i < entries.size(); ++i) {
    const LeafEntry& e = entries[i];
    at -= leaf_entry_size(layout, e.key.size(), e.value());
    write_leaf_entry(layout, l->page.data(), at, e.key, e.value());
    set_slot(*l, i, at);
  }
  l->count = entries.size();
  l->low = at;
  recompute_summary(*l);
  return l;
}

// Copies keys and inline values so the list outlives the page; an overflow value is carried as its
// reference alone. One unreadable entry fails the whole call.
std::expected<std::vector<LeafEntry>, const char*> leaf_entries(const DirtyNode& l) {
  std::vector<LeafEntry> out;
  out.reserve(l.count);
  for (size_t i = 0; i < l.count; ++i) {
    auto e = l.entry(i);
    if (!e) return std::unexpected(e.error());
    LeafEntry le;
    le.key.assign(e->key.begin(), e->key.end());
    le.overflow = e->value.overflow;
    if (le.overflow) {
      le.ref = e->value.ref;
    } else {
      le.inline_value.assign(e->value.bytes.begin(), e->value.bytes.end());
    }
    out.push_back(std::move(le));
  }
  return out;
}

Status convert_leaf_layout(DirtyNode& l, LeafLayout layout) {
  if (l.layout == layout) return {};
  // The new page is built aside and swapped in with its layout at the end, so a failure leaves the
  // leaf as it was and l.entry reads the old layout throughout.
  PageBytes fresh(l.page.size(), 0);
  std::memcpy(fresh.data(), l.page.data(), kContent);
  size_t at = content_end(l.page.size());
  size_t floor = kContent + 2 * l.count;
  for (size_t i = 0; i < l.count; ++i) {
    auto e = l.entry(i);
    if (!e) return fail(Error::internal(e.error()));
    size_t size = leaf_entry_size(layout, e->key.size(), e->value);
    // With slots ending at 98 and `at` at 120, a 22-byte entry fits and a 23-byte one does not.
    // Adding instead of subtracting avoids unsigned underflow.
    if (at < floor + size) return fail(Error::internal("a leaf does not fit in a page of the other layout"));
    at -= size;
    write_leaf_entry(layout, fresh.data(), at, e->key, e->value);
    store_u16_le(fresh.data() + kContent + 2 * i, uint16_t(at));
  }
  l.page = std::move(fresh);
  l.low = at;
  l.holes = 0;
  l.last_insert.reset();
  l.layout = layout;
  return {};
}

}  // namespace tamsor
