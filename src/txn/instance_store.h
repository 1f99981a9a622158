// The node store of an open instance: its pager with the node cache and the
// field-offset cache that every transaction of the instance shares. The open
// path attaches it once the instance is made; transactions take it at begin.
#pragma once

#include <memory>

#include "instance/instance.h"
#include "storage/node_store.h"

namespace tamsor {

void attach_node_store(const std::shared_ptr<Instance>& instance, NodeStore store);

// The store attached to the instance; a store without caches when none was
// (an instance made outside the open path, in tests).
NodeStore node_store_of(const Instance& instance);

}  // namespace tamsor
