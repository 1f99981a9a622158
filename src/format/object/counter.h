// The auto-increment counter of a collection: the value of its key
// "next/<collection id>" in "\0meta" (tree_name.h), the number the next
// object stored without a key is given. The value is exactly 8 bytes, the
// number little-endian. A collection whose key is absent has given no number
// yet: its counter is 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "format/object/codec.h"

namespace tamsor {

inline constexpr size_t kAutoIncrementCounterSize = 8;

// The counter of a collection whose counter key is absent.
inline constexpr uint64_t kAbsentAutoIncrementCounter = 1;

inline constexpr CodecMessage kCounterNotEightBytes = "an auto-increment counter is not 8 bytes long";

using AutoIncrementCounterBytes = std::array<uint8_t, kAutoIncrementCounterSize>;

// The stored value of a counter.
inline AutoIncrementCounterBytes encode_auto_increment_counter(uint64_t counter) {
  AutoIncrementCounterBytes bytes;
  store_u64_le(bytes.data(), counter);
  return bytes;
}

// The counter a stored value holds; a value of another length than 8 bytes
// holds none (kCounterNotEightBytes).
inline CodecResult<uint64_t> decode_auto_increment_counter(ByteView value) {
  if (value.size() != kAutoIncrementCounterSize) return codec_fail(kCounterNotEightBytes);
  return load_u64_le(value.data());
}

}  // namespace tamsor
