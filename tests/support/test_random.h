// A repeatable random source for tests: installed process-wide for the life
// of the object, it hands out a fixed stream of bytes drawn from its seed and
// can be told to fail.
#pragma once

#include <cstdint>

#include "common/random.h"

namespace tamsor::testing {

class TestRandom final : public RandomSource {
 public:
  explicit TestRandom(uint64_t seed = 1);
  ~TestRandom() override;
  TestRandom(const TestRandom&) = delete;
  TestRandom& operator=(const TestRandom&) = delete;

  std::expected<void, IoError> fill(MutableByteView out) override;

  // The next `count` requests fail with the error number `error`.
  void fail_next(int error, int count = 1) {
    fail_error_ = error;
    fail_count_ = count;
  }
  uint64_t requests() const { return requests_; }

 private:
  RandomSource* previous_;
  uint64_t seed_;
  uint64_t requests_ = 0;
  int fail_error_ = 0;
  int fail_count_ = 0;
};

}  // namespace tamsor::testing
