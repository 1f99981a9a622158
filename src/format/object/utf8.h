// UTF-8 checks shared by the value, record and key codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace tamsor {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF). Runs of ASCII are tested eight bytes at a time.
bool is_valid_utf8(ByteView bytes);

inline constexpr uint32_t kInvalidCodePoint = 0xFFFFFFFF;

struct Utf8Step {
  uint32_t code_point;  // kInvalidCodePoint for an ill-formed sequence
  size_t length;        // bytes consumed; at least 1 when bytes remain
};

// Decodes the code point at the start of `bytes` (which must not be empty).
// An ill-formed sequence consumes its maximal subpart: the longest prefix
// that could still have begun a well-formed sequence, and at least one byte.
Utf8Step next_utf8(ByteView bytes);

// Appends a code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, uint32_t code_point);

// Appends the bytes as UTF-8, each maximal ill-formed subpart replaced by
// U+FFFD.
void append_utf8_lossy(std::string& out, ByteView bytes);

}  // namespace tamsor
