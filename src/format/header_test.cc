/*
 * Checks the header codec on images made by encode and then altered byte by byte. file_bytes puts
 * a sample block at the start of a zeroed buffer, a test changes some bytes, and reseal recomputes
 * the checksum when the change has to get past it. failure_of hands back the refusal, whose kind
 * and message are then compared. The last groups cover the fallback to the copy at 128 and the
 * page size rule.
 */
#include "format/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <format>
#include <vector>

#include "format/checksum.h"

namespace tamsor {
namespace {

// Page size, file identifier and cipher all differ from the Header defaults, so a field that
// decode left unset would show.
Header sample(uint32_t version = 6) {
  Header h;
  h.format_version = version;
  h.page_size = 8192;
  for (size_t i = 0; i < 16; ++i) h.file_id[i] = uint8_t(0xA0 + i);
  h.cipher = CipherKind::XChaCha20Poly1305;
  return h;
}

// `size` must be at least 64, as the whole block is copied in. Bytes from 64 on stay zero, so no
// copy lies at 128.
std::vector<uint8_t> file_bytes(const Header& h, size_t size = 2048) {
  std::vector<uint8_t> b(size, 0);
  auto block = h.encode();
  std::memcpy(b.data(), block.data(), block.size());
  return b;
}

// Changes just the 16 checksum bytes, so a bad field planted before the call stays in place under
// a matching sum.
void reseal(std::vector<uint8_t>& b, size_t base) {
  Checksum128 sum = xxh3_128_parts({ByteView(b.data() + base, 48)});
  std::memcpy(b.data() + base + 48, sum.data(), 16);
}

Header::Failure failure_of(const std::vector<uint8_t>& b) {
  auto r = Header::decode(b);
  EXPECT_FALSE(r.has_value());
  // EXPECT_FALSE does not end the function, so a decode that wrongly succeeds needs a value here;
  // calling error() on it would be undefined.
  return r ? Header::Failure{} : r.error();
}

TEST(HeaderTest, RoundTrip) {
  auto r = Header::decode(file_bytes(sample()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->format_version, 6u);
  EXPECT_EQ(r->page_size, 8192u);
  EXPECT_EQ(r->file_id, sample().file_id);
  EXPECT_EQ(r->cipher, CipherKind::XChaCha20Poly1305);
  EXPECT_FALSE(r->from_copy);
  // 64 bytes are enough when the first block passes, since the copy is then not read.
  auto v5 = Header::decode(file_bytes(sample(5), 64));
  ASSERT_TRUE(v5.has_value());
  EXPECT_EQ(v5->format_version, 5u);
}

TEST(HeaderTest, ShortOrForeignBytesAreNotADatabase) {
  auto b = file_bytes(sample());
  EXPECT_EQ(failure_of(std::vector<uint8_t>(b.begin(), b.begin() + 63)).kind, Header::Failure::NotADatabase);
  // Byte 3 is part of the magic. The checksum is stale now too, but the magic is tested before it.
  b[3] ^= 1;
  EXPECT_EQ(failure_of(b).kind, Header::Failure::NotADatabase);
  EXPECT_EQ(failure_of(b).to_error("f.db").text(), "`f.db` is not a Tamsor database");
}

TEST(HeaderTest, UnknownVersionsAreReportedWithTheNewest) {
  // The neighbours of the accepted 5 and 6, and both ends of the 32-bit range.
  for (uint32_t v : {0u, 4u, 7u, 0xFFFFFFFFu}) {
    auto b = file_bytes(sample());
    store_u32_le(b.data() + 8, v);
    reseal(b, 0);
    auto f = failure_of(b);
    EXPECT_EQ(f.kind, Header::Failure::UnsupportedVersion);
    EXPECT_EQ(f.found_version, v);
    Error e = f.to_error("f.db");
    EXPECT_EQ(e.code(), ErrorCode::UnsupportedFormatVersion);
    EXPECT_EQ(e.text(), std::format("`f.db` uses format version {}, which this build does not read; "
                                    "the newest it reads is 6",
                                    v));
  }
}

TEST(HeaderTest, DamageIsReportedInCheckOrder) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    const char* detail;
  };
  // A case that does not reseal stops at the checksum; the resealed ones reach the page size and
  // cipher tests.
  const Case cases[] = {
      {"checksum", [](std::vector<uint8_t>& b) { b[50] ^= 1; }, "the static fields fail their check"},
      {"field under its checksum", [](std::vector<uint8_t>& b) { b[20] ^= 1; }, "the static fields fail their check"},
      {"page size 3000",
       [](std::vector<uint8_t>& b) {
         store_u32_le(b.data() + 12, 3000);
         reseal(b, 0);
       },
       "the page size is not a valid one"},
      {"page size 2048",
       [](std::vector<uint8_t>& b) {
         // A power of two, so the lower limit of 4096 alone refuses it.
         store_u32_le(b.data() + 12, 2048);
         reseal(b, 0);
       },
       "the page size is not a valid one"},
      {"page size 131072",
       [](std::vector<uint8_t>& b) {
         // Also a power of two, refused by the upper limit of 65536.
         store_u32_le(b.data() + 12, 131072);
         reseal(b, 0);
       },
       "the page size is not a valid one"},
      {"cipher 3",
       [](std::vector<uint8_t>& b) {
         // The first value past the known ciphers 0 to 2.
         b[32] = 3;
         reseal(b, 0);
       },
       "the cipher is not a known one"},
      {"page size before cipher",
       [](std::vector<uint8_t>& b) {
         // 5000 is within the limits but no power of two. With the cipher bad as well, the message
         // shows which test runs first.
         store_u32_le(b.data() + 12, 5000);
         b[32] = 9;
         reseal(b, 0);
       },
       "the page size is not a valid one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = file_bytes(sample());
    c.damage(b);
    auto f = failure_of(b);
    EXPECT_EQ(f.kind, Header::Failure::Damaged);
    EXPECT_EQ(f.detail, c.detail);
    EXPECT_EQ(f.to_error("f.db").text(), std::string("`f.db` is damaged: ") + c.detail);
  }
}

// What an upgrade interrupted between its writes leaves: the copy at 128 and
// intact fields at 0 under a stale checksum.
std::vector<uint8_t> with_copy(uint32_t version) {
  auto b = file_bytes(sample(version));
  std::memcpy(b.data() + 128, b.data(), 64);
  // Flipped after the copy was taken, so the checksum at 176 still holds while the one at 48 does
  // not.
  b[48] ^= 0xFF;
  return b;
}

TEST(HeaderTest, CopyAt128RescuesAStaleChecksum) {
  auto r = Header::decode(with_copy(6));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->from_copy);
  EXPECT_EQ(r->format_version, 6u);
  EXPECT_EQ(r->page_size, 8192u);
  EXPECT_EQ(r->file_id, sample().file_id);
}

TEST(HeaderTest, CopyIsNotConsultedWhenItCannotRescue) {
  // Below version 6.
  EXPECT_EQ(failure_of(with_copy(5)).detail, "the static fields fail their check");
  // Given too few bytes to hold the copy.
  auto b = with_copy(6);
  // The copy ends at 128 + 64 = 192, so 191 bytes are one too few.
  EXPECT_EQ(failure_of(std::vector<uint8_t>(b.begin(), b.begin() + 191)).detail,
            "the static fields fail their check");
  // The copy differs from the fields at 0.
  b = with_copy(6);
  // Byte 20 of the copy is in the file identifier. Once resealed the copy is sound by itself, and
  // the comparison with bytes 0 to 47 is what refuses it.
  b[128 + 20] ^= 1;
  reseal(b, 128);
  EXPECT_EQ(failure_of(b).detail, "the static fields fail their check");
  // The copy's own checksum is bad.
  b = with_copy(6);
  // 176 is the first byte of the copy's checksum, so its fields still equal those at 0.
  b[176] ^= 1;
  EXPECT_EQ(failure_of(b).detail, "the static fields fail their check");
  // A page size of 3000 in both blocks: the copy cannot rescue it.
  b = file_bytes(sample());
  store_u32_le(b.data() + 12, 3000);
  reseal(b, 0);
  // Copied after the reseal, so both blocks match and carry good checksums, leaving the page size
  // test to refuse the copy.
  std::memcpy(b.data() + 128, b.data(), 64);
  EXPECT_EQ(failure_of(b).detail, "the page size is not a valid one");
  // A bad cipher in both blocks.
  b = file_bytes(sample());
  b[32] = 7;
  reseal(b, 0);
  std::memcpy(b.data() + 128, b.data(), 64);
  EXPECT_EQ(failure_of(b).detail, "the cipher is not a known one");
}

TEST(HeaderTest, ValidPageSizes) {
  for (uint32_t s = 4096; s <= 65536; s *= 2) EXPECT_TRUE(valid_page_size(s));
  // 0 passes the single-bit test and falls to the minimum; 12288 is within the limits but has two
  // bits set.
  for (uint32_t s : {0u, 1u, 2048u, 4095u, 4097u, 12288u, 131072u}) EXPECT_FALSE(valid_page_size(s));
}

}  // namespace
}  // namespace tamsor
