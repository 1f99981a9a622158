// A fixture that records the bytes of every secret buffer as it is released,
// so that a test can see each one was wiped over its whole capacity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "crypto/secret.h"

namespace tamsor::testing {

class SecretReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    released.clear();
    previous_ = SecretBytes::set_release_observer(record);
  }
  void TearDown() override { SecretBytes::set_release_observer(previous_); }

  static bool all_zero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
  }

  // The released buffers, in the order they went.
  static inline std::vector<std::vector<uint8_t>> released;

 private:
  static void record(const uint8_t* buffer, size_t capacity) { released.emplace_back(buffer, buffer + capacity); }

  SecretBytes::ReleaseObserver previous_ = nullptr;
};

}  // namespace tamsor::testing
