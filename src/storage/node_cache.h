// The cache of checked, decoded nodes shared by every transaction of one
// open file, keyed by (page number, tag) and bounded in bytes.
//
// First in, first out: a hit does not reorder anything, so a hit costs one
// hash lookup under the mutex and one reference-count increment. The mutex
// is held only to look up, insert (with the eviction it causes) and remove;
// never while a page is read or checked. Evicted nodes stay alive for the
// readers that hold them.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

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

  explicit NodeCache(uint64_t capacity) : capacity_(capacity) {}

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
  void rebuild_queue_locked();

  mutable std::mutex mu_;
  std::deque<NodeCacheKey> queue_;
  std::unordered_map<NodeCacheKey, NodePtr, NodeCacheKeyHash> map_;
  uint64_t total_weight_ = 0;
  const uint64_t capacity_;
};

}  // namespace tamsor
