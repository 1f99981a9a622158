#include "format/checksum.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>
#include <vector>

namespace tamsor {
namespace {

// The library's own one-shot digest of the bytes joined, in stored order.
Checksum128 reference(ByteView joined) {
  XXH128_hash_t h = XXH3_128bits(joined.data(), joined.size());
  Checksum128 out;
  store_u64_le(out.data(), h.low64);
  store_u64_le(out.data() + 8, h.high64);
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Lengths around every boundary of the hash's forms: the short forms (up to
// 240 joined bytes), one stripe, one block (1024), several blocks, the page
// sizes the engine uses, and lengths that end mid-stripe.
std::vector<size_t> lengths() {
  std::vector<size_t> n;
  for (size_t i = 0; i <= 300; ++i) n.push_back(i);
  for (size_t base : {1016u, 1024u, 2040u, 2048u, 4080u, 4088u, 8176u, 16368u, 65520u}) {
    for (size_t d = 0; d < 80; d += 7) n.push_back(base - 8 + d);
  }
  for (size_t i = 0; i < 40; ++i) n.push_back(300 + i * 1789);
  return n;
}

TEST(ChecksumTest, SlicesHashAsOneStream) {
  auto abc = xxh3_128_parts({as_bytes("abc")});
  EXPECT_EQ(xxh3_128_parts({as_bytes("ab"), as_bytes("c")}), abc);
  EXPECT_EQ(xxh3_128_parts({as_bytes(""), as_bytes("abc")}), abc);
  EXPECT_NE(xxh3_128_parts({as_bytes("abd")}), abc);
}

TEST(ChecksumTest, LowHalfIsStoredFirstLittleEndian) {
  // XXH3-128 of the empty input, seed 0: high 0x99aa06d3014798d8, low 0x6001c324468d497f.
  Checksum128 sum = xxh3_128_parts({as_bytes("")});
  EXPECT_EQ(load_u64_le(sum.data()), 0x6001c324468d497fULL);
  EXPECT_EQ(load_u64_le(sum.data() + 8), 0x99aa06d3014798d8ULL);
}

TEST(ChecksumTest, AfterNumberMatchesTheJoinedOneShotHash) {
  std::mt19937_64 rng(7);
  for (size_t n : lengths()) {
    SCOPED_TRACE(n);
    // A buffer just as long as the bytes, so that AddressSanitizer sees any
    // read outside them.
    std::vector<uint8_t> bytes = random_bytes(rng, n);
    const uint64_t number = rng();
    std::vector<uint8_t> joined(8 + n);
    store_u64_le(joined.data(), number);
    std::copy(bytes.begin(), bytes.end(), joined.begin() + 8);
    const Checksum128 expected = reference(joined);
    EXPECT_EQ(xxh3_128_after_number(number, bytes), expected);
    EXPECT_EQ(xxh3_128_parts({ByteView(joined.data(), 8), ByteView(bytes)}), expected);
    // Every instruction set the walk is built for gives the same digest,
    // not only the one this processor picks.
    for (ChecksumVectors v : {ChecksumVectors::Default, ChecksumVectors::Avx2, ChecksumVectors::Avx512}) {
      if (checksum_vectors_available(v)) {
        EXPECT_EQ(xxh3_128_after_number_with(v, number, bytes), expected) << int(v);
      }
    }
  }
}

TEST(ChecksumTest, TheWidestVectorsAreAvailableOnThisMachine) {
  // The comparison above means little if it only ever runs the default walk.
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) {
    GTEST_SKIP() << "no AVX2 here";
  }
  EXPECT_TRUE(checksum_vectors_available(ChecksumVectors::Avx2));
  EXPECT_EQ(checksum_vectors_available(ChecksumVectors::Avx512), bool(__builtin_cpu_supports("avx512f")));
#else
  GTEST_SKIP() << "the wider walks are built for x86-64 only";
#endif
}

TEST(ChecksumTest, EveryByteAndTheNumberCount) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> page = random_bytes(rng, 4080);
  const Checksum128 base = xxh3_128_after_number(42, page);
  EXPECT_NE(xxh3_128_after_number(43, page), base);
  EXPECT_NE(xxh3_128_after_number(42ull | (1ull << 63), page), base);
  for (size_t i = 0; i < page.size(); ++i) {
    page[i] ^= 0x01;
    ASSERT_NE(xxh3_128_after_number(42, page), base) << i;
    page[i] ^= 0x01;
  }
}

TEST(ChecksumTest, PartsHashAsOneStreamHoweverSplit) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> data = random_bytes(rng, 5000);
  const Checksum128 expected = reference(data);
  EXPECT_EQ(xxh3_128_parts({ByteView(data)}), expected);
  for (size_t cut : {0u, 1u, 8u, 240u, 256u, 1024u, 4999u, 5000u}) {
    ByteView all(data);
    EXPECT_EQ(xxh3_128_parts({all.first(cut), ByteView(), all.subspan(cut)}), expected) << cut;
  }
}

}  // namespace
}  // namespace tamsor
