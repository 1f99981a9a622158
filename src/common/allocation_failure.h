// How the engine survives running out of memory.
//
// The engine reports every failure as an Error and throws none of its own.
// Exceptions are used for one thing only: an allocation that fails throws
// std::bad_alloc from operator new, and the unwinding runs the destructors
// of every owner on the way (the writer flag and byte, mutexes, a close's
// state), so that nothing stays held. The exception is caught at the
// boundary, where the engine is entered, and becomes Error::out_of_memory():
// the binding's calls, a write transaction's operations and the loops of the
// engine's own threads. No engine exception reaches a caller.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace tamsor {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// Runs `fn`, which returns a Result or a Status; an allocation that fails
// inside it gives Error::out_of_memory() instead. Only std::bad_alloc is
// caught: any other exception would be a fault of the engine, and is left
// to end the process where it was thrown.
template <typename Fn>
auto contain_allocation_failure(Fn&& fn) noexcept -> decltype(std::forward<Fn>(fn)()) {
  using R = decltype(std::forward<Fn>(fn)());
  static_assert(IsResult<R>::value, "the contained work returns a Result or a Status");
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::bad_alloc&) {
    return R(std::unexpect, Error::out_of_memory());
  }
}

// Runs `fn`, which returns nothing, and says whether it ran to its end
// (false: an allocation failed inside it). For work whose failure has no
// one to go to but must not end the process: a destructor's clean-up, a
// hand-over on a release path.
template <typename Fn>
bool run_to_end_or_out_of_memory(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Makes the calling thread ready to carry an allocation failure: the first
// exception a thread throws makes the C library allocate the thread's
// exception state, which it cannot report failing but by ending the
// process. One exception thrown and caught here, at a thread's start while
// memory is still there, does that allocation ahead of need. False when
// even that failed (the thread cannot carry a failure safely).
bool prepare_thread_for_failures() noexcept;

}  // namespace tamsor
