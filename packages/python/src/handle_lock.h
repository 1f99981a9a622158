// The mutex of a database or transaction handle. Engine calls on another
// thread may hold it for a long time, so a thread that has to wait for it
// waits detached: it never keeps the interpreter (and every other Python
// thread) stalled behind an engine call.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "call.h"

namespace tamsor::py {

// Locks `mutex` from a thread attached to the interpreter; a wait runs
// detached.
inline std::unique_lock<std::mutex> lock_attached(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    Detached detached;
    lock.lock();
  }
  return lock;
}

// The engine object of a database or transaction handle, behind the
// handle's mutex: present until the handle is closed or ended.
template <typename T>
struct LockedHandle {
  explicit LockedHandle(T value) : held(std::move(value)) {}
  LockedHandle(LockedHandle&& other) noexcept : held(std::move(other.held)) {}

  // Takes the object out, which closes the handle; none when it was closed
  // already. The caller holds `lock`.
  std::optional<T> take() {
    if (!held) return std::nullopt;
    std::optional<T> taken(std::in_place, std::move(*held));
    held.reset();
    return taken;
  }

  std::mutex lock;
  std::optional<T> held;  // guarded by lock
};

}  // namespace tamsor::py
