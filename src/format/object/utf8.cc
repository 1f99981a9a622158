/*
 * Decodes, checks and writes UTF-8, with next_utf8 holding the rules for well-formed sequences.
 * The validity check and the lossy copy test for ASCII in eight-byte words, call it for other text
 * and move on by the length it returns, so a length of 0 would keep them looping.
 */
#include "format/object/utf8.h"

#include <cstring>

namespace tamsor {

namespace {

bool all_ascii_words(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copying allows any alignment. Byte order does not matter, as the mask is the same for each
    // byte.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

Utf8Step next_utf8(ByteView bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  uint32_t cp;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (in(b0, 0xC2, 0xDF)) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 4;
    cp = b0 & 0x07;
    // The narrowed ranges make U+10000 the lowest four-byte value and U+10FFFF the highest.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalidCodePoint, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return {kInvalidCodePoint, i};
    const uint8_t b = p[i];
    const bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // The offending byte is not consumed: E2 82 41 gives length 2, and 41 is decoded next.
    if (!ok) return {kInvalidCodePoint, i};
    // For E2 82 AC, `cp` goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need};
}

bool is_valid_utf8(ByteView bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = next_utf8(ByteView(p + i, n - i));
    // The step's length is ignored here, since one bad sequence settles the answer.
    if (step.code_point == kInvalidCodePoint) return false;
    i += step.length;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

void append_utf8_lossy(std::string& out, ByteView bytes) {
  if (all_ascii_words(bytes.data(), bytes.size())) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = next_utf8(bytes.subspan(i));
    if (step.code_point == kInvalidCodePoint)
      out.append("\xEF\xBF\xBD");
    else
      out.append(reinterpret_cast<const char*>(bytes.data() + i), step.length);
    i += step.length;
  }
}

}  // namespace tamsor
