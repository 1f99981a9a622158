// The end of an instance after its last handle went. A background thread of
// this process (the keeper, the sync thread) upgrades its weak reference to
// an instance for each pass of work, so it may hold the instance of a closed
// database for a moment after close returned; tests that need the instance
// gone wait for that moment to pass, up to a bound that only a reference
// kept for good reaches.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/instance_registry.h"
#include "support/eventually.h"

namespace tamsor::testing {

// Whether the instance is gone within the bound.
inline ::testing::AssertionResult released_soon(const std::weak_ptr<Instance>& weak) {
  if (eventually([&] { return weak.expired(); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the instance is still held " << kEventually.count()
                                       << " s after its last handle went (" << weak.use_count() << " references)";
}

// Waits until this process has no instance of the file at `path`, its
// teardown included (salvage refuses a live instance at once).
inline void wait_for_teardown(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileKey key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  const bool gone = eventually([&] {
    InstanceRegistry::Locked slot = instance_registry().lock_slot();
    return !find_instance(*slot, key);
  });
  ASSERT_TRUE(gone) << "the instance outlived its last handle";
}

}  // namespace tamsor::testing
