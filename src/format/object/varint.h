// Unsigned LEB128 varints and zigzag ints, the number forms of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "format/object/codec.h"

namespace tamsor {

inline constexpr size_t kMaxVarintSize = 10;

inline constexpr uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline constexpr int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

inline size_t varint_size(uint64_t v) {
  // One byte per started group of seven bits (v | 1 makes 0 take one byte).
  return (static_cast<size_t>(64 - __builtin_clzll(v | 1)) + 6) / 7;
}

// Writes the varint at `out` (room for kMaxVarintSize bytes) and returns its size.
inline size_t put_varint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

inline void append_varint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  const size_t at = out.size();
  out.resize(at + varint_size(v));
  put_varint(out.data() + at, v);
}

struct VarintRead {
  uint64_t value;
  size_t next;  // offset just after the varint
};

inline constexpr CodecMessage kRecordEndsEarly = "a record ends early";
inline constexpr CodecMessage kNumberTooLong = "a record has a number too long";
inline constexpr CodecMessage kNumberTooLarge = "a record has a number too large";

CodecResult<VarintRead> read_varint_slow(ByteView bytes, size_t offset);

// Reads the varint at `offset`: at most ten bytes, the tenth holding only the
// value's top bit. Encodings longer than needed are accepted.
inline CodecResult<VarintRead> read_varint(ByteView bytes, size_t offset) {
  if (offset < bytes.size() && bytes[offset] < 0x80) [[likely]]
    return VarintRead{bytes[offset], offset + 1};
  return read_varint_slow(bytes, offset);
}

}  // namespace tamsor
