/*
 * Looks up open instances through two weak pointers per entry, so the map itself keeps nothing
 * alive and an entry can outlast its instance until it is purged.
 */
#include "database/instance_registry.h"

#include "common/clock.h"
#include "common/made_at_load.h"

namespace tamsor {

InstanceEntry InstanceEntry::of(const std::shared_ptr<Instance>& instance) {
  InstanceEntry entry;
  entry.instance = instance;
  entry.teardown = instance->teardown_token();
  return entry;
}

InstanceRegistry& instance_registry() {
  static InstanceRegistry registry;
  return registry;
}

namespace {
TAMSOR_MADE_AT_LOAD(instance_registry());
}  // namespace

void purge_finished(InstanceMap& map) {
  // Goes by the teardown, not the instance: an entry whose instance is gone but still closing must
  // stay, or find_instance would have nothing to wait for.
  std::erase_if(map, [](const auto& item) { return item.second.teardown.expired(); });
}

std::shared_ptr<Instance> find_instance(const InstanceMap& map, const FileKey& key) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  if (auto instance = it->second.instance.lock()) {
    // Never another process's instance, whose locks this one does not hold.
    if (instance->in_creating_process()) return instance;
    return nullptr;
  }
  while (!it->second.teardown.expired()) sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

bool held_by_salvage(const InstanceMap& map, const FileKey& key) {
  auto it = map.find(key);
  // An expired entry that has not been purged yet counts as free.
  return it != map.end() && it->second.state == InstanceEntry::SalvageSource && !it->second.teardown.expired();
}

}  // namespace tamsor
