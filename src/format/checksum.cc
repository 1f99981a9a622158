#include "format/checksum.h"

#define XXH_STATIC_LINKING_ONLY  // for the stack-allocated streaming state
#include <xxhash.h>

namespace tamsor {

Checksum128 xxh3_128_parts(std::span<const ByteView> slices) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_128bits_reset(&state);
  for (ByteView s : slices) {
    if (!s.empty()) XXH3_128bits_update(&state, s.data(), s.size());
  }
  XXH128_hash_t h = XXH3_128bits_digest(&state);
  Checksum128 out;
  store_u64_le(out.data(), h.low64);
  store_u64_le(out.data() + 8, h.high64);
  return out;
}

}  // namespace tamsor
