// The end of an instance after its last handle went. A background thread of
// this process (the keeper, the sync thread) upgrades its weak reference to
// an instance for each pass of work, so it may hold the instance of a closed
// database for a moment after close returned; tests that need the instance
// gone wait for that moment to pass, with a deadline that only a reference
// kept for good would reach.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "database/instance_registry.h"

namespace tamsor::testing {

constexpr std::chrono::seconds kTeardownDeadline{5};

// Whether the instance is gone within the deadline.
inline ::testing::AssertionResult released_soon(const std::weak_ptr<Instance>& weak) {
  const auto deadline = std::chrono::steady_clock::now() + kTeardownDeadline;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "the instance is still held " << kTeardownDeadline.count()
                                           << " s after its last handle went (" << weak.use_count() << " references)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Waits until this process has no instance of the file at `path`, its
// teardown included (salvage refuses a live instance at once).
inline void wait_for_teardown(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileKey key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  const auto deadline = std::chrono::steady_clock::now() + kTeardownDeadline;
  for (;;) {
    {
      InstanceRegistry::Locked slot = instance_registry().lock_slot();
      if (!find_instance(*slot, key)) return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the instance outlived its last handle";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tamsor::testing
