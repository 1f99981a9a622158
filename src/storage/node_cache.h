// The cache of checked, decoded nodes shared by every transaction of one
// open file, keyed by (page number, tag) and bounded in bytes.
//
// First in, first out: a hit does not reorder anything, so a hit costs one
// hash lookup under the mutex and one reference-count increment. The mutex
// is held only to look up, insert (with the eviction it causes) and remove;
// never while a page is read or checked. Evicted nodes stay alive for the
// readers that hold them.
//
// The map is an open-addressing table with linear probing: a key and its
// node share one slot, so a lookup touches one slot (usually one cache line)
// instead of a bucket and a list node, and an insert allocates nothing.
//
// The slot also keeps the node's weight, so that evicting a node does not
// read the node itself: an evicted node has usually not been touched for a
// long time, and its first touch is a miss all the way to memory. Evicted
// nodes are held a little longer, in a short ring, with their first lines
// prefetched: the cache lets go of a node a few inserts after evicting it,
// when dropping it no longer waits on memory. The ring's nodes are not in
// the map and do not count in the total weight.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "common/huge_pages.h"
#include "format/node.h"
#include "format/page_ref.h"

namespace tamsor {

struct NodeCacheKey {
  PageNo page = 0;
  PageTag tag{};
  bool operator==(const NodeCacheKey&) const = default;
};

struct NodeCacheKeyHash {
  size_t operator()(const NodeCacheKey& k) const {
    uint64_t t;
    std::memcpy(&t, k.tag.data(), 8);
    uint64_t x = k.page * 0x9e3779b97f4a7c15ULL ^ t;
    x ^= x >> 29;
    return size_t(x * 0xbf58476d1ce4e5b9ULL);
  }
};

class NodeCache {
 public:
  static constexpr uint64_t kMinEntries = 16;

  explicit NodeCache(uint64_t capacity);

  uint64_t capacity() const { return capacity_; }

  // A new reference to the cached node, or none.
  NodePtr lookup(PageNo page, const PageTag& tag) const;
  // Puts a node under its key (replacing one that is there), then evicts
  // from the front of the queue while the cache is over its capacity.
  void insert(PageNo page, const PageTag& tag, NodePtr node);
  // Takes the key's node out (the key stays queued); none when absent.
  NodePtr remove(PageNo page, const PageTag& tag);

  // For tests and statistics.
  size_t size() const;
  uint64_t total_weight() const;
  size_t queue_length() const;

 private:
  struct Slot {
    NodeCacheKey key;
    uint32_t weight = 0;
    NodePtr node;  // empty: a free slot
  };
  static constexpr size_t kEvictedRing = 4;
  static constexpr size_t kNotFound = ~size_t(0);

  size_t home_of(const NodeCacheKey& key) const { return NodeCacheKeyHash()(key) >> shift_; }
  // The slot that holds `key`, or kNotFound.
  size_t find_locked(const NodeCacheKey& key) const;
  // Empties slot i, shifting the slots after it back so that no probe
  // sequence is cut.
  NodePtr take_slot_locked(size_t i);
  void grow_locked();
  void rebuild_queue_locked();
  // Puts an evicted node in the ring; returns the one it pushes out.
  NodePtr hold_evicted_locked(NodePtr node);

  mutable std::mutex mu_;
  std::deque<NodeCacheKey> queue_;
  // A power of two, never more than half used; a large table lies in huge
  // pages, as every lookup lands on a random slot.
  using Slots = std::vector<Slot, HugePageAllocator<Slot>>;
  Slots slots_;
  size_t used_ = 0;
  unsigned shift_ = 0;       // 64 - log2(slots)
  uint64_t total_weight_ = 0;
  NodePtr evicted_[kEvictedRing];
  size_t evicted_next_ = 0;
  const uint64_t capacity_;
};

}  // namespace tamsor
