// The engine's one checksum: XXH3-128 (seed 0, default secret) over a list of
// byte slices hashed as one stream, so that a page number and a page can be
// checksummed without being copied together.
//
// Stored byte order: the low 64 bits of the digest little-endian, then the
// high 64 bits little-endian. This is not the library's canonical form.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/bytes.h"

namespace tamsor {

using Checksum128 = std::array<uint8_t, 16>;

Checksum128 xxh3_128_parts(std::span<const ByteView> slices);
inline Checksum128 xxh3_128_parts(std::initializer_list<ByteView> slices) {
  return xxh3_128_parts(std::span<const ByteView>(slices.begin(), slices.size()));
}

// The checksum of `number` (LE64) followed by `bytes`: the same digest as
// xxh3_128_parts over the two, computed as fast as the one-shot hash of a
// joined copy but reading `bytes` where they lie. Every sealed page is
// checksummed this way, so this is the hot path of the unencrypted file.
Checksum128 xxh3_128_after_number(uint64_t number, ByteView bytes);

// The instruction sets the long form of xxh3_128_after_number is built for;
// it uses the widest the processor has. Tests compare each with the others.
enum class ChecksumVectors { Default, Avx2, Avx512 };
bool checksum_vectors_available(ChecksumVectors v);
Checksum128 xxh3_128_after_number_with(ChecksumVectors v, uint64_t number, ByteView bytes);

}  // namespace tamsor
