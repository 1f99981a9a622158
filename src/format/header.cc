/*
 * Turns the 64-byte static block into a Header and back. Decoding settles magic and version first,
 * then the checksum, page size and cipher, so a file in an unknown format is reported as such and
 * not as damage. If the block at 0 fails one of the later checks, the copy is tried for version 6.
 */
#include "format/header.h"

#include <algorithm>
#include <cstring>

#include "format/checksum.h"

namespace tamsor {
namespace {

// The sum covers just the 48 bytes before it, and the caller must have made sure that 64 bytes
// exist at `base`.
bool checksum_matches(ByteView bytes, size_t base) {
  Checksum128 sum = xxh3_128_parts({bytes.subspan(base, 48)});
  return std::equal(sum.begin(), sum.end(), bytes.data() + base + 48);
}

Header::Failure damaged(const char* detail) { return Header::Failure{Header::Failure::Damaged, 0, detail}; }

// The checks of steps 3 to 5 on the block at `base`; empty detail when sound.
const char* block_problem(ByteView bytes, size_t base) {
  // Tested first, so a flipped bit in the page size is reported as a failed check; the later
  // messages mean a bad value under a matching checksum.
  if (!checksum_matches(bytes, base)) return "the static fields fail their check";
  if (!valid_page_size(load_u32_le(bytes.data() + base + 12))) return "the page size is not a valid one";
  if (bytes[base + 32] > 2) return "the cipher is not a known one";
  return nullptr;
}

Header read_block(ByteView bytes, size_t base, uint32_t version) {
  Header h;
  h.format_version = version;
  h.page_size = load_u32_le(bytes.data() + base + 12);
  std::memcpy(h.file_id.data(), bytes.data() + base + 16, 16);
  // The cast checks nothing: both callers first make sure that this byte is at most 2.
  h.cipher = static_cast<CipherKind>(bytes[base + 32]);
  return h;
}

}  // namespace

Error Header::Failure::to_error(std::string path) const {
  switch (kind) {
    case NotADatabase: return Error::not_a_database(std::move(path));
    case UnsupportedVersion: return Error::unsupported_format_version(std::move(path), found_version, kFormatVersion);
    case Damaged: break;
  }
  return Error::corrupted(std::move(path), detail);
}

std::expected<Header, Header::Failure> Header::decode(ByteView bytes) {
  if (bytes.size() < kHeaderBlockSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    return std::unexpected(Failure{Failure::NotADatabase, 0, {}});
  uint32_t version = load_u32_le(bytes.data() + 8);
  if (version != 5 && version != 6) return std::unexpected(Failure{Failure::UnsupportedVersion, version, {}});
  const char* problem = block_problem(bytes, 0);
  if (problem == nullptr) return read_block(bytes, 0, version);

  // The copy rescues exactly one state: intact fields under a stale checksum,
  // as an upgrade interrupted between its writes leaves them.
  constexpr size_t c = kHeaderCopyOffset;
  // The size test guards the reads up to byte 191. Page size and cipher are tested again because
  // the first block may have failed on them with a good checksum, and an identical copy would
  // carry the same bad value.
  if (version >= 6 && bytes.size() >= c + kHeaderBlockSize &&
      std::equal(bytes.begin(), bytes.begin() + 48, bytes.begin() + c) && checksum_matches(bytes, c) &&
      valid_page_size(load_u32_le(bytes.data() + c + 12)) && bytes[c + 32] <= 2) {
    Header h = read_block(bytes, c, version);
    h.from_copy = true;
    return h;
  }
  return std::unexpected(damaged(problem));
}

std::array<uint8_t, kHeaderBlockSize> Header::encode() const {
  // The zero fill also covers bytes 33 to 47, which are summed, so equal fields give equal blocks.
  std::array<uint8_t, kHeaderBlockSize> b{};
  std::memcpy(b.data(), kMagic, 8);
  store_u32_le(b.data() + 8, format_version);
  store_u32_le(b.data() + 12, page_size);
  std::memcpy(b.data() + 16, file_id.data(), 16);
  b[32] = static_cast<uint8_t>(cipher);
  Checksum128 sum = xxh3_128_parts({ByteView(b.data(), 48)});
  std::memcpy(b.data() + 48, sum.data(), 16);
  return b;
}

}  // namespace tamsor
