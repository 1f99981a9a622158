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
#pragma once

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
