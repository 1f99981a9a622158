#include "support/test_random.h"

#include <sodium.h>

#include <cstring>

#include "common/bytes.h"

namespace tamsor::testing {

TestRandom::TestRandom(uint64_t seed) : previous_(set_random_source(this)), seed_(seed) {}

TestRandom::~TestRandom() { set_random_source(previous_); }

std::expected<void, IoError> TestRandom::fill(MutableByteView out) {
  ++requests_;
  if (fail_count_ > 0) {
    --fail_count_;
    return std::unexpected(IoError::from_errno(fail_error_));
  }
  // Each request gets its own stream, keyed by the seed and the request's
  // number, so the bytes do not depend on how earlier requests were split.
  uint8_t key[randombytes_SEEDBYTES] = {};
  store_u64_le(key, seed_);
  store_u64_le(key + 8, requests_);
  randombytes_buf_deterministic(out.data(), out.size(), key);
  return {};
}

}  // namespace tamsor::testing
