/*
 * Maps live instances to their node stores in one process-wide table under a mutex, keyed by
 * address.
 */
#include "txn/instance_store.h"

#include <mutex>
#include <unordered_map>

#include "storage/node_cache.h"

namespace tamsor {
namespace {

struct Attached {
  std::weak_ptr<Instance> instance;
  NodeStore store;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<const Instance*, Attached> stores;
};

Table& table() {
  // Never destroyed: detached threads may still end transactions at exit.
  static Table* t = new Table();
  return *t;
}

}  // namespace

void attach_node_store(const std::shared_ptr<Instance>& instance, NodeStore store) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // Entries hold their instance weakly and outlive it; each attach sweeps out the dead ones with
  // their stores.
  std::erase_if(t.stores, [](const auto& item) { return item.second.instance.expired(); });
  t.stores[instance.get()] = Attached{instance, std::move(store)};
}

NodeStore node_store_of(const Instance& instance) {
  Table& t = table();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.stores.find(&instance);
    // A new instance may reuse a dead one's address; the expiry test keeps it from getting the old
    // store.
    if (it != t.stores.end() && !it->second.instance.expired()) return it->second.store;
  }
  return NodeStore::make(instance.pager(), std::make_shared<NodeCache>(instance.cache_size()));
}

}  // namespace tamsor
