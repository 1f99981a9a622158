#include "storage/field_offset_cache.h"

#include <bit>
#include <utility>

#include "common/bytes.h"

namespace tamsor {
namespace {

// FxHash: per 64-bit word, rotate left by 5, xor the word, multiply.
struct FxHasher {
  uint64_t state = 0;
  void add(uint64_t word) { state = (std::rotl(state, 5) ^ word) * 0x517cc1b727220a95ULL; }
};

}  // namespace

uint64_t FieldOffsetCache::hash_of(const Key& k) {
  FxHasher h;
  h.add(k.page);
  h.add(16);  // the tag's length, then its two halves
  h.add(load_u64_le(k.tag.data()));
  h.add(load_u64_le(k.tag.data() + 8));
  h.add(k.field);
  return h.state;
}

// The index slot of a hash: its top bits (the multiply of FxHash mixes
// upwards, so the low bits of the last word would barely spread).
namespace {
size_t home_slot(uint64_t hash, size_t slot_count) { return size_t(hash >> (64 - std::countr_zero(slot_count))); }
}  // namespace

std::optional<size_t> FieldOffsetCache::find_index(const Key& key) const {
  if (index_.empty()) return std::nullopt;
  const size_t mask = index_.size() - 1;
  for (size_t i = home_slot(hash_of(key), index_.size());; i = (i + 1) & mask) {
    if (index_[i] == 0) return std::nullopt;
    if (entry_at(index_[i] - 1).key == key) return i;
  }
}

void FieldOffsetCache::make_index_room() {
  if (2 * (entries_.size() + 1) > index_.size()) grow_index();
}

void FieldOffsetCache::index_add(const Key& key, uint64_t place) {
  const size_t mask = index_.size() - 1;
  size_t i = home_slot(hash_of(key), index_.size());
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = place + 1;
}

void FieldOffsetCache::index_remove(size_t hole) {
  // Backward shift: later members of the probe run move up into the hole,
  // so lookups never meet tombstones.
  const size_t mask = index_.size() - 1;
  index_[hole] = 0;
  for (size_t i = (hole + 1) & mask; index_[i] != 0; i = (i + 1) & mask) {
    const size_t home = home_slot(hash_of(entry_at(index_[i] - 1).key), index_.size());
    // The slot may fill the hole unless its home lies in (hole, i].
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    index_[hole] = index_[i];
    index_[i] = 0;
    hole = i;
  }
}

void FieldOffsetCache::grow_index() {
  index_.assign(index_.empty() ? 64 : 2 * index_.size(), 0);
  const size_t mask = index_.size() - 1;
  for (size_t k = 0; k < entries_.size(); ++k) {
    size_t i = home_slot(hash_of(entries_[k].key), index_.size());
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = first_place_ + k + 1;
  }
}

size_t FieldOffsetCache::PairHash::operator()(const Pair& p) const {
  FxHasher h;
  h.add(p.tree);
  h.add(p.field);
  return size_t(h.state);
}

bool FieldOffsetCache::note_seen(TreeId tree, uint64_t field) {
  std::lock_guard lock(mu_);
  Pair pair{tree, field};
  if (seen_.contains(pair)) return true;
  // Bounded by emptying rather than by tracking use: a pair scanned once may
  // never come back.
  if (seen_.size() > kMaxSeenPairs - 1) seen_.clear();
  seen_.insert(pair);
  return false;
}

SharedFieldOffsets FieldOffsetCache::get(PageNo page, const PageTag& tag, uint64_t field, uint64_t* position) const {
  const Key key{page, tag, field};
  std::lock_guard lock(mu_);
  if (position && *position >= first_place_ && *position - first_place_ < entries_.size()) {
    const Entry& guess = entry_at(*position);
    if (guess.key == key) {
      prefetch_after(*position);
      ++*position;
      return guess.offsets;
    }
  }
  const std::optional<size_t> slot = find_index(key);
  if (!slot) return nullptr;
  const uint64_t place = index_[*slot] - 1;
  if (position) {
    prefetch_after(place);
    *position = place + 1;
  }
  return entry_at(place).offsets;
}

void FieldOffsetCache::prefetch_after(uint64_t place) const {
  if (place + 1 - first_place_ >= entries_.size()) return;
  const Entry& next = entry_at(place + 1);
  // The array's owner, whose reference count the lookup raises, and the
  // offsets, which the scan reads entry by entry.
  __builtin_prefetch(next.offsets.get());
  for (size_t k = 0; k < next.size; k += 32) __builtin_prefetch(next.data + k);
}

void FieldOffsetCache::insert(uint64_t field, std::vector<Item> items) {
  // Shared arrays are made before the lock is taken.
  std::vector<std::pair<Key, SharedFieldOffsets>> shared;
  shared.reserve(items.size());
  for (Item& item : items) {
    shared.emplace_back(Key{item.page, item.tag, field},
                        std::make_shared<const FieldOffsets>(std::move(item.offsets)));
  }
  std::vector<SharedFieldOffsets> released;  // freed after the lock is dropped
  std::lock_guard lock(mu_);
  for (auto& [key, offsets] : shared) {
    if (std::optional<size_t> slot = find_index(key)) {
      // The same page version: same length, so the budget does not change,
      // and the entry keeps its place in the queue.
      Entry& present = entries_[size_t(index_[*slot] - 1 - first_place_)];
      released.push_back(std::move(present.offsets));
      present.data = offsets->data();
      present.offsets = std::move(offsets);
      continue;
    }
    // What allocates comes first, each step leaving the cache as it was
    // where memory runs out: the larger index (rehashed over the entries
    // there are), then the entry's place in the queue. Only then is the
    // entry indexed and counted, which allocates nothing: an index slot
    // never names a place without an entry, nor the count a missing array.
    const uint64_t place = first_place_ + entries_.size();
    make_index_room();
    const uint16_t* data = offsets->data();
    const size_t size = offsets->size();
    entries_.push_back(Entry{key, std::move(offsets), data, size});
    index_add(key, place);
    bytes_in_use_ += 2 * size;
  }
  while (bytes_in_use_ > capacity_ && !entries_.empty()) {
    Entry& oldest = entries_.front();
    // Its array is kept for release first: out of memory there, the entry
    // is still whole, in the index and the queue alike.
    released.push_back(std::move(oldest.offsets));
    index_remove(*find_index(oldest.key));
    bytes_in_use_ -= 2 * oldest.size;
    entries_.pop_front();
    ++first_place_;
  }
}

uint64_t FieldOffsetCache::bytes_in_use() const {
  std::lock_guard lock(mu_);
  return bytes_in_use_;
}

size_t FieldOffsetCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tamsor
