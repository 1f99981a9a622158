// UTF-8 decoding and encoding of query text, one character (Unicode scalar
// value) at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsor {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The characters of the text. A byte sequence that is not UTF-8 reads as one
// U+FFFD per maximal malformed subpart (the Unicode recommendation).
std::vector<char32_t> decode_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace tamsor
