#include "query/field_offset_cache.h"

#include <bit>

#include "common/bytes.h"

namespace tamsor {
namespace {

// FxHash: per 64-bit word, rotate left by 5, xor the word, multiply.
struct FxHasher {
  uint64_t state = 0;
  void add(uint64_t word) { state = (std::rotl(state, 5) ^ word) * 0x517cc1b727220a95ULL; }
};

}  // namespace

size_t FieldOffsetCache::KeyHash::operator()(const Key& k) const {
  FxHasher h;
  h.add(k.page);
  h.add(16);  // the tag's length, then its two halves
  h.add(load_u64_le(k.tag.data()));
  h.add(load_u64_le(k.tag.data() + 8));
  h.add(k.field);
  return size_t(h.state);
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
  auto it = entries_.find(Key{page, tag, field});
  return it == entries_.end() ? nullptr : it->second;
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
    auto [it, added] = entries_.try_emplace(key, offsets);
    if (!added) {
      // The same page version: same length, so the budget does not change.
      released.push_back(std::move(it->second));
      it->second = std::move(offsets);
      continue;
    }
    queue_.push_back(key);
    bytes_in_use_ += 2 * it->second->size();
  }
  while (bytes_in_use_ > capacity_ && !queue_.empty()) {
    Key oldest = queue_.front();
    queue_.pop_front();
    auto it = entries_.find(oldest);
    if (it == entries_.end()) continue;
    bytes_in_use_ -= 2 * it->second->size();
    released.push_back(std::move(it->second));
    entries_.erase(it);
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
