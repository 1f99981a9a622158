// The static header block: the first 64 bytes of every database file.
//
//   0  8  magic "\x89Tamsor\n"
//   8  4  format version, u32 LE: 5 or 6
//  12  4  page size, u32 LE: a power of two from 4096 to 65536
//  16 16  file identifier (random at creation, never changed)
//  32  1  cipher (CipherKind)
//  33 15  zero
//  48 16  xxh3_128_parts of bytes 0..48
//
// A file upgraded from format 5 also keeps a copy of the block at 128..192,
// written before the first block changes; decode falls back to it when the
// first block's checksum is stale.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

namespace tamsor {

class Instance;

using PageNo = uint64_t;
using CommitId = uint64_t;
using TreeId = uint64_t;
using FileId = std::array<uint8_t, 16>;

enum class CipherKind : uint8_t {
  None = 0,               // pages carry an XXH3-128 checksum as their tag
  XChaCha20Poly1305 = 1,
  Xaes256Gcm = 2,
};

inline constexpr uint8_t kMagic[8] = {0x89, 'T', 'a', 'm', 's', 'o', 'r', '\n'};
inline constexpr uint32_t kFormatVersion = 6;   // the newest format this build writes
inline constexpr uint32_t kOldestFormatVersion = 5;
inline constexpr uint32_t kMinPageSize = 4096;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr size_t kHeaderBlockSize = 64;
inline constexpr size_t kHeaderCopyOffset = 128;
// How much of the file the open reads to decode the header page.
inline constexpr size_t kHeaderAreaSize = 2048;

inline constexpr bool valid_page_size(uint32_t size) {
  return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

struct Header {
  uint32_t format_version = kFormatVersion;
  uint32_t page_size = 4096;
  FileId file_id{};
  CipherKind cipher = CipherKind::None;
  // True when the block at 0 failed its check and the copy at 128 was used;
  // the open then rewrites the checksum at 48.
  bool from_copy = false;

  struct Failure {
    enum Kind : uint8_t { NotADatabase, UnsupportedVersion, Damaged } kind;
    uint32_t found_version = 0;
    std::string detail;

    // The engine error for this failure on the file at `path`.
    Error to_error(std::string path) const;
  };

  static std::expected<Header, Failure> decode(ByteView bytes);

  // The 64-byte block for this header, checksum included.
  std::array<uint8_t, kHeaderBlockSize> encode() const;

  // Rewrites the header of the open format-5 file of `instance` as format 6
  // in place, through its pager and its sync, and records version 6 on it.
  // The caller holds the file alone (the open byte exclusive).
  static Status upgrade(Instance& instance);
};

}  // namespace tamsor
