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
  // first 15 processes that ask; the 16th is shared by any beyond. Slots are
  // never given back.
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
    Slot& last = slots_[kSlots - 1];
    uint64_t free = 0;
    last.owner.compare_exchange_strong(free, me, std::memory_order_acq_rel);
    return last;
  }
  Locked lock_slot() { return Locked(slot_of_process()); }

 private:
  std::array<Slot, kSlots> slots_;
};

}  // namespace tamsor
