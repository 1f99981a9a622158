/*
 * Converts between UTF-8 bytes and code points. Decoding accepts any bytes and puts U+FFFD for
 * malformed ones; encoding expects a valid scalar value and does not check it.
 */
#include "query/utf8_text.h"

#include <cstdint>

namespace tamsor {

std::vector<char32_t> decode_utf8_lossy(std::string_view text) {
  std::vector<char32_t> out;
  // Each character uses up at least one byte, so the output never outgrows this.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in;
    // later bytes are always 0x80..0xBF.
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;   // no overlong forms
      if (b == 0xED) hi = 0x9F;   // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;   // no overlong forms
      if (b == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      // A stray continuation byte, or a lead byte that no valid sequence starts with, is replaced
      // alone.
      out.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      uint8_t cont = p[i + k];
      uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (cont < min || cont > max) break;
      c = (c << 6) | (cont & 0x3F);
    }
    if (k == len) {
      out.push_back(c);
    } else {
      out.push_back(kReplacementCharacter);
    }
    // Only the accepted bytes are skipped, and k is at least 1, so the loop always advances. For
    // E2 82 41, k stops at 2: one U+FFFD is written and 41 is then read as "A".
    i += k;
  }
  return out;
}

// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace tamsor
