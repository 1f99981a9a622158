// The Unicode character properties the query lexer reads words and white
// space by. The tables are generated from the Unicode Character Database
// (tools/gen_unicode_tables.py); nothing is looked up at run time.
#pragma once

namespace tamsor {

// White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// A character that may start a word: ASCII letters, "_" and every other
// Alphabetic character. Never a digit.
bool is_word_start(char32_t c);
// A character that may continue a word: what may start one, plus ASCII digits
// and the general categories Nd, Nl and No.
bool is_word_char(char32_t c);

}  // namespace tamsor
