#include "storage/node_cache.h"

#include <algorithm>
#include <bit>
#include <unordered_set>
#include <vector>

namespace tamsor {

namespace {

constexpr size_t kFirstSlots = 64;

// Nodes a call lets go of, dropped after the mutex: the last reference frees
// a page buffer, which need not happen under the lock. One insert usually
// evicts one or two nodes, so a few fit without an allocation.
class Released {
 public:
  void add(NodePtr node) {
    if (few_count_ < std::size(few_)) {
      few_[few_count_++] = std::move(node);
    } else {
      more_.push_back(std::move(node));
    }
  }

 private:
  NodePtr few_[4];
  size_t few_count_ = 0;
  std::vector<NodePtr> more_;
};

}  // namespace

NodeCache::NodeCache(uint64_t capacity)
    : slots_(kFirstSlots), shift_(64 - unsigned(std::countr_zero(kFirstSlots))), capacity_(capacity) {}

size_t NodeCache::find_locked(const NodeCacheKey& key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = home_of(key);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.node) return kNotFound;
    if (s.key == key) return i;
  }
}

NodePtr NodeCache::take_slot_locked(size_t i) {
  const size_t mask = slots_.size() - 1;
  total_weight_ -= slots_[i].weight;
  NodePtr out = std::move(slots_[i].node);
  --used_;
  // Backward shift: a later slot of the run moves into the hole when its
  // home does not lie after the hole (cyclically), so every key stays
  // reachable from its home without tombstones.
  for (size_t j = (i + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
    const size_t home = home_of(slots_[j].key);
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i].key = slots_[j].key;
      slots_[i].weight = slots_[j].weight;
      slots_[i].node = std::move(slots_[j].node);
      i = j;
    }
  }
  return out;
}

void NodeCache::grow_locked() {
  // The one allocation comes first: where it fails, the table is as it was.
  Slots grown(slots_.size() * 2);
  --shift_;
  const size_t mask = grown.size() - 1;
  for (Slot& s : slots_) {
    if (!s.node) continue;
    size_t i = home_of(s.key);
    while (grown[i].node) i = (i + 1) & mask;
    grown[i].key = s.key;
    grown[i].weight = s.weight;
    grown[i].node = std::move(s.node);
  }
  slots_ = std::move(grown);
}

NodePtr NodeCache::lookup(PageNo page, const PageTag& tag) const {
  std::lock_guard lock(mu_);
  size_t i = find_locked(NodeCacheKey{page, tag});
  return i == kNotFound ? NodePtr() : slots_[i].node;
}

void NodeCache::insert(PageNo page, const PageTag& tag, NodePtr node) {
  Released released;
  std::lock_guard lock(mu_);
  const NodeCacheKey key{page, tag};
  const uint32_t weight = uint32_t(node->weight());
  if (size_t i = find_locked(key); i != kNotFound) {
    total_weight_ += weight;
    total_weight_ -= slots_[i].weight;
    slots_[i].weight = weight;
    released.add(std::exchange(slots_[i].node, std::move(node)));
  } else {
    // What allocates (a larger table, the queue's next block) comes before
    // any change: an insert that runs out of memory leaves the cache whole.
    if (2 * (used_ + 1) > slots_.size()) grow_locked();
    queue_.push_back(key);
    const size_t mask = slots_.size() - 1;
    size_t j = home_of(key);
    while (slots_[j].node) j = (j + 1) & mask;
    slots_[j].key = key;
    slots_[j].weight = weight;
    slots_[j].node = std::move(node);
    ++used_;
    total_weight_ += weight;
  }
  if (queue_.size() > 2 * used_ + 64) rebuild_queue_locked();
  while (total_weight_ > capacity_ && used_ > kMinEntries && !queue_.empty()) {
    const NodeCacheKey front = queue_.front();
    queue_.pop_front();
    const size_t victim = find_locked(front);
    if (victim == kNotFound) continue;
    if (NodePtr out = hold_evicted_locked(take_slot_locked(victim))) released.add(std::move(out));
  }
  // The next eviction looks up the oldest key: its slot is fetched now, so
  // that the next insert of a full cache (a scan, a cold read) does not
  // wait for a line of the table last touched when that key went in.
  if (total_weight_ > capacity_ - capacity_ / 8 && !queue_.empty()) {
    __builtin_prefetch(&slots_[home_of(queue_.front())], 1);
  }
}

NodePtr NodeCache::hold_evicted_locked(NodePtr node) {
  const Node* n = node.get();
  __builtin_prefetch(n, 1);
  __builtin_prefetch(reinterpret_cast<const char*>(n) + 64, 1);
  NodePtr out = std::exchange(evicted_[evicted_next_], std::move(node));
  evicted_next_ = (evicted_next_ + 1) % kEvictedRing;
  return out;
}

NodePtr NodeCache::remove(PageNo page, const PageTag& tag) {
  std::lock_guard lock(mu_);
  const size_t i = find_locked(NodeCacheKey{page, tag});
  if (i == kNotFound) return NodePtr();
  return take_slot_locked(i);
}

void NodeCache::rebuild_queue_locked() {
  std::unordered_set<NodeCacheKey, NodeCacheKeyHash> seen;
  std::deque<NodeCacheKey> kept;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (find_locked(*it) != kNotFound && seen.insert(*it).second) kept.push_front(*it);
  }
  queue_ = std::move(kept);
}

size_t NodeCache::size() const {
  std::lock_guard lock(mu_);
  return used_;
}

uint64_t NodeCache::total_weight() const {
  std::lock_guard lock(mu_);
  return total_weight_;
}

size_t NodeCache::queue_length() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tamsor
