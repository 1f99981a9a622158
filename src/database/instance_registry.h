// The instances this process has open, one per database file, keyed by the
// file's device and inode, in a table of slots claimed by process id (a
// forked child claims a slot of its own). The slot of the process stays
// locked for the whole of an open, so opens in one process run one at a
// time, through password hashing, lock waits and recovery.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "instance/instance.h"
#include "lock/process_slots.h"

namespace tamsor {

struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileKey&) const = default;
};

struct InstanceEntry {
  enum State : uint64_t {
    Ordinary = 0,
    // Salvage reads this file alone: an open of it here fails with Busy.
    SalvageSource = 1,
  };

  std::weak_ptr<Instance> instance;  // none for a salvage entry
  // Alive as long as the instance's teardown (or salvage's work) lasts.
  std::weak_ptr<const void> teardown;
  uint64_t state = Ordinary;

  static InstanceEntry of(const std::shared_ptr<Instance>& instance);
};

using InstanceMap = std::map<FileKey, InstanceEntry>;
using InstanceRegistry = ProcessSlots<InstanceMap>;

// The process's registry (one per process image).
InstanceRegistry& instance_registry();

// Removes every entry whose teardown has finished.
void purge_finished(InstanceMap& map);

// The instance of `key` made by this process, if one is alive. An entry whose
// instance is gone while its teardown still runs is waited for (1 ms steps),
// so that an open after the last close sees the old teardown finished.
std::shared_ptr<Instance> find_instance(const InstanceMap& map, const FileKey& key);

// Whether salvage holds `key` as its source right now.
bool held_by_salvage(const InstanceMap& map, const FileKey& key);

}  // namespace tamsor
