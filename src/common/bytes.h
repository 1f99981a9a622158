// Little-endian loads and stores and the byte-span names the engine uses.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tamsor {

using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Borrows the characters without copying, so the view must not outlive them.
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Plain byte order, a shorter prefix first.
inline bool bytes_less(ByteView a, ByteView b) {
  // Bytes compare unsigned, so 0x7f sorts before 0x80, and "ab" before "abc"; equal spans give
  // false both ways.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Built from single bytes, so it needs no swap on any host: 0x34, 0x12 gives 0x1234.
inline uint16_t load_u16_le(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }
inline uint32_t load_u32_le(const uint8_t* p) {
  uint32_t v;
  // p may be unaligned, which memcpy allows and a cast to uint32_t* would not; four bytes must be
  // readable.
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_u16_le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  // Swapped before the copy, so that the lowest byte lands at p[0] on a big-endian host too.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace tamsor
