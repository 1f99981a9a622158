/*
 * Formats one line for a failed assertion, flushes it because std::abort need not flush open
 * streams, and ends the process abnormally.
 */
#include "common/assert.h"

#include <cstdio>
#include <cstdlib>

namespace tamsor {

void assertion_failed(const char* file, int line, const char* condition, const char* message) {
  if (message != nullptr) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", file, line, condition, message);
  } else {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace tamsor
