// XXH3-128 one-shot compiled into this program with the same compiler and
// flags as the engine's page checksum, which inlines the library's code; the
// shared library's own build may differ in speed from both.
#include "inline_xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tamsor {

std::pair<uint64_t, uint64_t> inline_xxh3_128(const uint8_t* data, size_t size) {
  XXH128_hash_t h = XXH3_128bits(data, size);
  return {h.low64, h.high64};
}

}  // namespace tamsor
