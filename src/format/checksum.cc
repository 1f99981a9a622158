#include "format/checksum.h"

#include <cstring>

// Inlined into this file: the page checksum walks the hash's stripes itself
// (see xxh3_128_after_number), and one-shot hashing of small records avoids a
// call into the shared library.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tamsor {
namespace {

Checksum128 stored(XXH128_hash_t h) {
  Checksum128 out;
  store_u64_le(out.data(), h.low64);
  store_u64_le(out.data() + 8, h.high64);
  return out;
}

// Inputs up to this length take the hash's short-input forms; longer ones
// take the striped form walked below.
constexpr size_t kMidSizeMax = XXH3_MIDSIZE_MAX;

}  // namespace

Checksum128 xxh3_128_parts(std::span<const ByteView> slices) {
  if (slices.size() == 1) return stored(XXH3_128bits(slices[0].data(), slices[0].size()));
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_128bits_reset(&state);
  for (ByteView s : slices) {
    if (!s.empty()) XXH3_128bits_update(&state, s.data(), s.size());
  }
  return stored(XXH3_128bits_digest(&state));
}

// XXH3's long form reads its input in 64-byte stripes at offsets 0, 64, 128,
// ... of the joined input, then one last stripe ending at the input's end.
// Only stripe 0 straddles the number and the bytes: it is assembled on the
// stack, and every later stripe at joined offset o is read straight from
// bytes + o - 8. The streaming interface would give the same digest, but its
// state and internal buffering cost a fifth of hashing a 4 KiB page.
Checksum128 xxh3_128_after_number(uint64_t number, ByteView bytes) {
  const size_t len = 8 + bytes.size();
  if (len <= kMidSizeMax) {
    uint8_t joined[kMidSizeMax];
    store_u64_le(joined, number);
    if (!bytes.empty()) std::memcpy(joined + 8, bytes.data(), bytes.size());
    return stored(XXH3_128bits(joined, len));
  }

  const xxh_u8* const secret = XXH3_kSecret;
  constexpr size_t kSecretSize = sizeof(XXH3_kSecret);
  constexpr size_t kStripesPerBlock = (kSecretSize - XXH_STRIPE_LEN) / XXH_SECRET_CONSUME_RATE;
  constexpr size_t kBlockLen = XXH_STRIPE_LEN * kStripesPerBlock;

  alignas(XXH_ACC_ALIGN) xxh_u64 acc[XXH_ACC_NB] = XXH3_INIT_ACC;
  alignas(XXH_ACC_ALIGN) xxh_u8 first[XXH_STRIPE_LEN];
  store_u64_le(first, number);
  std::memcpy(first + 8, bytes.data(), XXH_STRIPE_LEN - 8);
  // Joined offset o (o >= 8) lies at bytes + (o - 8).
  auto at = [&](size_t o) { return bytes.data() + (o - 8); };

  // `stripes` stripes from joined offset `offset` (a multiple of the block).
  auto consume = [&](size_t offset, size_t stripes) {
    if (stripes == 0) return;
    if (offset == 0) {
      XXH3_accumulate_512(acc, first, secret);
      XXH3_accumulate(acc, at(XXH_STRIPE_LEN), secret + XXH_SECRET_CONSUME_RATE, stripes - 1);
    } else {
      XXH3_accumulate(acc, at(offset), secret, stripes);
    }
  };

  const size_t blocks = (len - 1) / kBlockLen;
  for (size_t n = 0; n < blocks; ++n) {
    consume(n * kBlockLen, kStripesPerBlock);
    XXH3_scrambleAcc(acc, secret + kSecretSize - XXH_STRIPE_LEN);
  }
  consume(blocks * kBlockLen, ((len - 1) - blocks * kBlockLen) / XXH_STRIPE_LEN);
  XXH3_accumulate_512(acc, at(len - XXH_STRIPE_LEN),
                      secret + kSecretSize - XXH_STRIPE_LEN - XXH_SECRET_LASTACC_START);
  return stored(XXH3_finalizeLong_128b(acc, secret, kSecretSize, len));
}

}  // namespace tamsor
