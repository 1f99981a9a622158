// A process-wide table of 16 slots, each claimed by the process that first
// uses it. A child made by fork inherits a copy of the table, perhaps with a
// slot mutex that a thread of its parent held at that moment; it never
// touches its parent's slot but claims one of its own, by ProcessIdentity
// (a child given its parent's pid is still another process).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "common/process_identity.h"

namespace tamsor {

template <typename T>
class ProcessSlots {
 public:
  static constexpr size_t kSlots = 16;

  struct Slot {
    std::mutex mutex;
    T value{};
    std::atomic<uint64_t> owner{0};  // ProcessIdentity::word(), 0 = free
  };

  class Locked {
   public:
    explicit Locked(Slot& slot) : slot_(&slot), lock_(slot.mutex) {}
    T* operator->() const { return &slot_->value; }
    T& operator*() const { return slot_->value; }
    Slot& slot() const { return *slot_; }
    void unlock() { lock_.unlock(); }

   private:
    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
  };

  // The slot of the current process, locked. The first 15 slots go to the
  // first 15 processes that ask (in a line of forks, the first 15
  // generations); every process after them has the 16th. Slots are never
  // given back.
  Slot& slot_of_process() {
    const uint64_t me = this_process().word();
    for (size_t i = 0; i + 1 < kSlots; ++i) {
      uint64_t owner = slots_[i].owner.load(std::memory_order_acquire);
      if (owner == me) return slots_[i];
      if (owner == 0) {
        if (slots_[i].owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel) || owner == me) {
          return slots_[i];
        }
      }
    }
    return last_slot(me);
  }
  Locked lock_slot() { return Locked(slot_of_process()); }

 private:
  // Marks the last slot while a thread of the process whose word it carries
  // makes it anew (no identity has this bit: a generation never gets so far).
  static constexpr uint64_t kRenewing = uint64_t(1) << 63;

  // The last slot, owned by this process. Any other owner found here is an
  // ancestor: this memory is the process's own, so another word can only have
  // come with a fork, and with it perhaps the mutex, locked by an ancestor's
  // thread that will never unlock it here, and the ancestor's value, which
  // means nothing here. So the process takes the slot afresh: a new mutex and
  // a new value over the old ones, which are left as they are (destroying
  // them could wait on what the ancestor's threads held).
  Slot& last_slot(uint64_t me) {
    Slot& last = slots_[kSlots - 1];
    for (;;) {
      uint64_t owner = last.owner.load(std::memory_order_acquire);
      if (owner == me) return last;
      if (owner == (me | kRenewing)) {
        std::this_thread::yield();  // another thread of this process renews it
        continue;
      }
      if (!last.owner.compare_exchange_strong(owner, me | kRenewing, std::memory_order_acq_rel)) continue;
      if (owner != 0) {
        ::new (&last.mutex) std::mutex;
        ::new (&last.value) T{};
      }
      last.owner.store(me, std::memory_order_release);
      return last;
    }
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace tamsor
