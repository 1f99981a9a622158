#include "format/checksum.h"

#include <cstring>

#include "common/made_at_load.h"

// Inlined into this file: the page checksum walks the hash's stripes itself
// (see xxh3_128_after_number), and one-shot hashing of small records avoids a
// call into the shared library. The stripe functions are also compiled for
// AVX2 and AVX-512 under target attributes (nothing else in the file is), and
// the page checksum picks the widest the processor has once: the three give
// the same digest, and a 4 KiB page is hashed on every page read and write.
#include <immintrin.h>
#define XXH_INLINE_ALL
#if defined(__x86_64__) && !defined(__AVX2__)
#define XXH_X86DISPATCH
#define XXH_DISPATCH_AVX2 1
#define XXH_TARGET_AVX2 __attribute__((__target__("avx2")))
#define XXH_DISPATCH_AVX512 1
#define XXH_TARGET_AVX512 __attribute__((__target__("avx512f")))
#define TAMSOR_CHECKSUM_DISPATCH 1
#endif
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
// stack (`first`), and every later stripe at joined offset o is read straight
// from bytes + o - 8. The streaming interface would give the same digest, but
// its state and internal buffering cost a fifth of hashing a 4 KiB page.
//
// The walk is written once and instantiated per instruction set: the stripe
// functions are force-inlined and carry their target, so each walk must carry
// it too (a lambda inside would not).
#define TAMSOR_XXH3_WALK(name, target, accumulate_512, accumulate, scramble)                          \
  target void name(xxh_u64* acc, const xxh_u8* first, const xxh_u8* bytes, size_t len) {              \
    const xxh_u8* const secret = XXH3_kSecret;                                                        \
    constexpr size_t kSecretSize = sizeof(XXH3_kSecret);                                              \
    constexpr size_t kStripesPerBlock = (kSecretSize - XXH_STRIPE_LEN) / XXH_SECRET_CONSUME_RATE;     \
    constexpr size_t kBlockLen = XXH_STRIPE_LEN * kStripesPerBlock;                                   \
    const size_t blocks = (len - 1) / kBlockLen;                                                      \
    for (size_t n = 0; n <= blocks; ++n) {                                                            \
      const size_t offset = n * kBlockLen;                                                            \
      const size_t stripes = n < blocks ? kStripesPerBlock : ((len - 1) - offset) / XXH_STRIPE_LEN;   \
      if (stripes > 0) {                                                                              \
        if (offset == 0) {                                                                            \
          accumulate_512(acc, first, secret);                                                         \
          accumulate(acc, bytes + XXH_STRIPE_LEN - 8, secret + XXH_SECRET_CONSUME_RATE, stripes - 1); \
        } else {                                                                                      \
          accumulate(acc, bytes + offset - 8, secret, stripes);                                       \
        }                                                                                             \
      }                                                                                               \
      if (n < blocks) scramble(acc, secret + kSecretSize - XXH_STRIPE_LEN);                           \
    }                                                                                                 \
    accumulate_512(acc, bytes + len - XXH_STRIPE_LEN - 8,                                             \
                   secret + kSecretSize - XXH_STRIPE_LEN - XXH_SECRET_LASTACC_START);                 \
  }

namespace {

using Walk = void (*)(xxh_u64*, const xxh_u8*, const xxh_u8*, size_t);

TAMSOR_XXH3_WALK(walk_default, , XXH3_accumulate_512, XXH3_accumulate, XXH3_scrambleAcc)
#ifdef TAMSOR_CHECKSUM_DISPATCH
TAMSOR_XXH3_WALK(walk_avx2, XXH_TARGET_AVX2, XXH3_accumulate_512_avx2, XXH3_accumulate_avx2, XXH3_scrambleAcc_avx2)
TAMSOR_XXH3_WALK(walk_avx512, XXH_TARGET_AVX512, XXH3_accumulate_512_avx512, XXH3_accumulate_avx512,
                 XXH3_scrambleAcc_avx512)
#endif

Walk walk_for(ChecksumVectors v) {
#ifdef TAMSOR_CHECKSUM_DISPATCH
  if (v == ChecksumVectors::Avx512) return walk_avx512;
  if (v == ChecksumVectors::Avx2) return walk_avx2;
#endif
  (void)v;
  return walk_default;
}

ChecksumVectors widest_vectors() {
#ifdef TAMSOR_CHECKSUM_DISPATCH
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return ChecksumVectors::Avx512;
  if (__builtin_cpu_supports("avx2")) return ChecksumVectors::Avx2;
#endif
  return ChecksumVectors::Default;
}

Checksum128 after_number(Walk walk, uint64_t number, ByteView bytes) {
  const size_t len = 8 + bytes.size();
  if (len <= kMidSizeMax) {
    uint8_t joined[kMidSizeMax];
    store_u64_le(joined, number);
    if (!bytes.empty()) std::memcpy(joined + 8, bytes.data(), bytes.size());
    return stored(XXH3_128bits(joined, len));
  }
  alignas(XXH_ACC_ALIGN) xxh_u64 acc[XXH_ACC_NB] = XXH3_INIT_ACC;
  alignas(XXH_ACC_ALIGN) xxh_u8 first[XXH_STRIPE_LEN];
  store_u64_le(first, number);
  std::memcpy(first + 8, bytes.data(), XXH_STRIPE_LEN - 8);
  walk(acc, first, bytes.data(), len);
  return stored(XXH3_finalizeLong_128b(acc, XXH3_kSecret, sizeof(XXH3_kSecret), len));
}

}  // namespace

namespace {

// Chosen on first use, so that no other file's static initialiser can hash
// before the choice is made, and at the latest while the library loads.
Walk chosen_walk() {
  static const Walk chosen = walk_for(widest_vectors());
  return chosen;
}
TAMSOR_MADE_AT_LOAD(chosen_walk());

}  // namespace

Checksum128 xxh3_128_after_number(uint64_t number, ByteView bytes) {
  return after_number(chosen_walk(), number, bytes);
}

bool checksum_vectors_available(ChecksumVectors v) {
  return v == ChecksumVectors::Default || (walk_for(v) != walk_default && v <= widest_vectors());
}

Checksum128 xxh3_128_after_number_with(ChecksumVectors v, uint64_t number, ByteView bytes) {
  return after_number(walk_for(v), number, bytes);
}

}  // namespace tamsor
