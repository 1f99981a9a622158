#include "storage/node_cache.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tamsor {

NodePtr NodeCache::lookup(PageNo page, const PageTag& tag) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(NodeCacheKey{page, tag});
  return it == map_.end() ? NodePtr() : it->second;
}

void NodeCache::insert(PageNo page, const PageTag& tag, NodePtr node) {
  // Nodes released by the eviction are dropped after the mutex: the last
  // reference frees a page buffer, which need not happen under the lock.
  std::vector<NodePtr> released;
  std::lock_guard lock(mu_);
  NodeCacheKey key{page, tag};
  total_weight_ += node->weight();
  auto [it, fresh] = map_.try_emplace(key);
  if (!fresh) {
    total_weight_ -= it->second->weight();
    released.push_back(std::move(it->second));
  } else {
    queue_.push_back(key);
  }
  it->second = std::move(node);
  if (queue_.size() > 2 * map_.size() + 64) rebuild_queue_locked();
  while (total_weight_ > capacity_ && map_.size() > kMinEntries && !queue_.empty()) {
    NodeCacheKey front = queue_.front();
    queue_.pop_front();
    auto victim = map_.find(front);
    if (victim == map_.end()) continue;
    total_weight_ -= victim->second->weight();
    released.push_back(std::move(victim->second));
    map_.erase(victim);
  }
}

NodePtr NodeCache::remove(PageNo page, const PageTag& tag) {
  std::lock_guard lock(mu_);
  auto it = map_.find(NodeCacheKey{page, tag});
  if (it == map_.end()) return NodePtr();
  NodePtr node = std::move(it->second);
  map_.erase(it);
  total_weight_ -= node->weight();
  return node;
}

void NodeCache::rebuild_queue_locked() {
  std::unordered_set<NodeCacheKey, NodeCacheKeyHash> seen;
  std::deque<NodeCacheKey> kept;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (map_.contains(*it) && seen.insert(*it).second) kept.push_front(*it);
  }
  queue_ = std::move(kept);
}

size_t NodeCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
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
