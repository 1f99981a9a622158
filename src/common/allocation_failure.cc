#include "common/allocation_failure.h"

namespace tamsor {

bool prepare_thread_for_failures() noexcept {
  try {
    // A real throw: it takes the thread's exception globals (thread-local
    // storage of the C++ runtime, allocated on first use) and runs the
    // unwinder once.
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tamsor
