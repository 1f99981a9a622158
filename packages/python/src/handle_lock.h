// The mutex of a database or transaction handle. Engine calls on another
// thread may hold it for a long time, so a thread that has to wait for it
// waits detached: it never keeps the interpreter (and every other Python
// thread) stalled behind an engine call.
#pragma once

#include <mutex>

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

}  // namespace tamsor::py
