// Debug assertions: what the engine's own code guarantees, stated where the
// code relies on it, so that a broken assumption stops at its cause in the
// debug build (the test command's sanitizer build) rather than three layers
// later.
//
// Never for what a file, a caller's input or another process can bring
// about: a damaged page is reported as Error::corrupt or Error::internal,
// whatever the build. Under NDEBUG an assertion compiles to nothing: its
// condition is type-checked but not evaluated, so it may be as costly as it
// needs to be and must have no effect the code depends on.
//
// TAMSOR_INVARIANT states such a guarantee where a release build must not go
// on past a broken one either (it would write a page from a broken node): it
// asserts in the debug build and, under NDEBUG, returns
// Error::internal(message) from the enclosing function, whose result is a
// Result or a Status. One statement for both, so that the condition the
// debug build checks is the one the release build refuses.
#pragma once

#include "common/error.h"

namespace tamsor {

// Prints "file:line: assertion failed: condition" (and the message, when
// there is one) to stderr and aborts.
[[noreturn]] void assertion_failed(const char* file, int line, const char* condition, const char* message);

}  // namespace tamsor

#ifdef NDEBUG
#define TAMSOR_DCHECK_MSG(cond, message) \
  (false ? (static_cast<void>(static_cast<bool>(cond)), static_cast<void>(message)) : static_cast<void>(0))
#else
#define TAMSOR_DCHECK_MSG(cond, message) \
  (static_cast<bool>(cond) ? static_cast<void>(0) : ::tamsor::assertion_failed(__FILE__, __LINE__, #cond, message))
#endif
#define TAMSOR_DCHECK(cond) TAMSOR_DCHECK_MSG(cond, nullptr)

#ifdef NDEBUG
#define TAMSOR_INVARIANT_BROKEN(condition, message) static_cast<void>(0)
#else
#define TAMSOR_INVARIANT_BROKEN(condition, message) ::tamsor::assertion_failed(__FILE__, __LINE__, condition, message)
#endif
#define TAMSOR_INVARIANT(cond, message)                          \
  do {                                                           \
    if (!static_cast<bool>(cond)) [[unlikely]] {                 \
      TAMSOR_INVARIANT_BROKEN(#cond, message);                   \
      return ::tamsor::fail(::tamsor::Error::internal(message)); \
    }                                                            \
  } while (0)
