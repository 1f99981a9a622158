#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tamsor {

// XXH3-128 (seed 0) of `size` bytes, inlined from the library's header: low
// and high halves of the digest.
std::pair<uint64_t, uint64_t> inline_xxh3_128(const uint8_t* data, size_t size);

}  // namespace tamsor
