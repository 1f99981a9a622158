// Waiting for what another thread or process brings about. A test waits for
// a condition, never for a length of time, and gives up only after a bound
// that a fault reaches but no machine does: a sanitizer build on two cores
// that other work keeps busy takes seconds for what takes milliseconds alone.
#pragma once

#include <chrono>
#include <thread>

namespace tamsor::testing {

// How long a test waits for a condition before it counts it as never met.
inline constexpr std::chrono::seconds kEventually{60};

// Whether `condition` holds within kEventually; looked at every millisecond.
template <class Condition>
bool eventually(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tamsor::testing
