#include "instance/keeper.h"

#include <algorithm>
#include <vector>

#include "common/allocation_failure.h"
#include "common/clock.h"
#include "common/made_at_load.h"
#include "common/process_identity.h"
#include "instance/background_ref.h"
#include "instance/instance.h"
#include "lock/process_slots.h"

namespace tamsor {
namespace {

// A reader byte stays held this long after its last reader ended.
constexpr Duration kIdleRelease = 20ms;
// A keeper with nothing to do ends after this long.
constexpr Duration kKeeperIdleExit = 10s;
constexpr Duration kShortestSleep = 1ms;

struct KeeperSlot {
  std::vector<BackgroundRef> instances;  // with idle reader bytes to watch
  std::optional<MonoTime> next_wake;
  ProcessIdentity keeper_owner;  // the process that started the keeper
  std::shared_ptr<Parker> keeper;  // the running keeper's parker; none when none runs
  bool wake_requested = false;
};

using KeeperRegistry = ProcessSlots<KeeperSlot>;

KeeperRegistry& keeper_registry() {
  // Never destroyed: detached keepers may still run while the process exits.
  static KeeperRegistry* registry = new KeeperRegistry;
  return *registry;
}
TAMSOR_MADE_AT_LOAD(keeper_registry());

void keeper_loop(KeeperRegistry::Slot& slot, const std::shared_ptr<Parker>& parker) {
  MonoTime last_work = mono_now();
  // One pass a round; a pass that runs out of memory lets go of what it held
  // (the unwinding drops its holds) and is tried again shortly.
  run_background_loop(*parker, [&]() -> bool {
    std::vector<BackgroundHold> alive;
    {
      KeeperRegistry::Locked s(slot);
      s->wake_requested = false;
      s->next_wake.reset();
      std::erase_if(s->instances, [](const BackgroundRef& ref) { return ref.expired(); });
      for (const auto& ref : s->instances) {
        if (auto strong = ref.lock()) alive.push_back(std::move(strong));
      }
    }
    const MonoTime now = mono_now();
    std::optional<MonoTime> due;
    for (const auto& instance : alive) {
      if (auto idle_since = instance->locks().sweep_readers(now - kIdleRelease)) {
        const MonoTime release_at = *idle_since + kIdleRelease;
        if (!due || release_at < *due) due = release_at;
      }
    }
    // The keeper never keeps an instance alive while it sleeps. (Should this
    // be the last reference, the teardown runs here, on the keeper.)
    alive.clear();

    Duration sleep;
    if (!due) {
      KeeperRegistry::Locked s(slot);
      if (!s->wake_requested && now - last_work >= kKeeperIdleExit) {
        if (s->keeper == parker) s->keeper.reset();
        return false;
      }
      sleep = kKeeperIdleExit;
    } else {
      last_work = now;
      sleep = std::max(*due - now, kShortestSleep);
    }
    // Measured from the look at the clock above, not from the park: time
    // that passed in between is not slept again.
    const Deadline wake = mono_add(now, sleep);
    {
      KeeperRegistry::Locked s(slot);
      s->next_wake = wake;
    }
    parker->park_until(wake);
    return true;
  });
}

// Hands the ended commit's byte to the keeper, starting one when none runs
// here; false when no keeper runs to release it.
bool hand_over(const std::shared_ptr<Instance>& instance) {
  KeeperRegistry::Slot& slot = keeper_registry().slot_of_process();
  KeeperRegistry::Locked s(slot);
  s->wake_requested = true;
  if (std::none_of(s->instances.begin(), s->instances.end(),
                   [&](const BackgroundRef& ref) { return ref.refers_to(instance); })) {
    s->instances.emplace_back(instance);
  }
  const ProcessIdentity me = this_process();
  if (s->keeper && s->keeper_owner == me) {
    // The keeper wakes in time by itself, or is woken now.
    if (s->next_wake && *s->next_wake <= mono_now() + kIdleRelease) return true;
    s->keeper->unpark();
    return true;
  }
  // No keeper, or the parent's before a fork: start one of our own.
  auto parker = std::make_shared<Parker>();
  if (!spawn_detached_thread("tamsor-keeper", [&slot, parker] { keeper_loop(slot, parker); })) return false;
  s->keeper = std::move(parker);
  s->keeper_owner = me;
  return true;
}

}  // namespace

void hand_to_keeper(const std::shared_ptr<Instance>& instance, CommitId commit) noexcept {
  // A forked child's inherited snapshot ends without touching the parent's
  // reader map or keeper.
  if (!instance->in_creating_process()) return;
  if (!instance->locks().end_reader(commit)) return;
  bool handed = false;
  if (!run_to_end_or_out_of_memory([&] { handed = hand_over(instance); })) handed = false;
  // No keeper to release the byte (none could start, or memory ran out on
  // the way): it goes now, so that another process's writers can reuse the
  // commit's pages. The next snapshot of the same commit takes it again.
  if (!handed) instance->locks().release_if_idle(commit);
}

bool keeper_running() {
  KeeperRegistry::Locked s(keeper_registry().slot_of_process());
  return s->keeper != nullptr && s->keeper_owner == this_process();
}

}  // namespace tamsor
