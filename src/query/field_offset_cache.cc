#include "query/field_offset_cache.h"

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

// The slot index of a hash: its top bits (the multiply of FxHash mixes
// upwards, so the low bits of the last word would barely spread).
namespace {
size_t slot_index(uint64_t hash, size_t slot_count) {
  return size_t(hash >> (64 - std::countr_zero(slot_count)));
}
}  // namespace

const FieldOffsetCache::Slot* FieldOffsetCache::find_slot(const Key& key) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_index(hash_of(key), slots_.size());; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.offsets) return nullptr;
    if (slot.key == key) return &slot;
  }
}

FieldOffsetCache::Slot* FieldOffsetCache::find_slot(const Key& key) {
  return const_cast<Slot*>(std::as_const(*this).find_slot(key));
}

FieldOffsetCache::Slot& FieldOffsetCache::add_slot(const Key& key) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = slot_index(hash_of(key), slots_.size());
  while (slots_[i].offsets) i = (i + 1) & mask;
  ++used_;
  slots_[i].key = key;
  return slots_[i];
}

void FieldOffsetCache::remove_slot(Slot& slot) {
  // Backward shift: later members of the probe run move up into the hole,
  // so lookups never need tombstones.
  const size_t mask = slots_.size() - 1;
  size_t hole = size_t(&slot - slots_.data());
  slots_[hole].offsets.reset();
  --used_;
  for (size_t i = (hole + 1) & mask; slots_[i].offsets; i = (i + 1) & mask) {
    const size_t home = slot_index(hash_of(slots_[i].key), slots_.size());
    // The entry may fill the hole when its home is not in (hole, i].
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    slots_[hole] = std::move(slots_[i]);
    slots_[i].offsets.reset();
    hole = i;
  }
}

void FieldOffsetCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
  used_ = 0;
  for (Slot& slot : old) {
    if (!slot.offsets) continue;
    add_slot(slot.key).offsets = std::move(slot.offsets);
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

SharedFieldOffsets FieldOffsetCache::get(PageNo page, const PageTag& tag, uint64_t field) const {
  std::lock_guard lock(mu_);
  const Slot* slot = find_slot(Key{page, tag, field});
  return slot ? slot->offsets : nullptr;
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
    if (Slot* present = find_slot(key)) {
      // The same page version: same length, so the budget does not change.
      released.push_back(std::move(present->offsets));
      present->offsets = std::move(offsets);
      continue;
    }
    Slot& slot = add_slot(key);
    slot.offsets = std::move(offsets);
    queue_.push_back(key);
    bytes_in_use_ += 2 * slot.offsets->size();
  }
  while (bytes_in_use_ > capacity_ && !queue_.empty()) {
    Key oldest = queue_.front();
    queue_.pop_front();
    Slot* slot = find_slot(oldest);
    if (!slot) continue;
    bytes_in_use_ -= 2 * slot->offsets->size();
    released.push_back(std::move(slot->offsets));
    remove_slot(*slot);
  }
}

uint64_t FieldOffsetCache::bytes_in_use() const {
  std::lock_guard lock(mu_);
  return bytes_in_use_;
}

size_t FieldOffsetCache::entry_count() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace tamsor
