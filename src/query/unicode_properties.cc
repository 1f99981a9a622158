/*
 * Classifies characters for the lexer: ASCII is answered by direct comparisons, the rest by binary
 * search in range tables.
 */
#include "query/unicode_properties.h"

#include <algorithm>
#include <span>

#include "query/unicode_tables.h"

namespace tamsor {
namespace {

using unicode_tables::CodePointRange;

// The ranges must be sorted and must not overlap. With 10..20 and 30..40, the search for 25 lands
// on 30..40, whose start is above 25, so the answer is no.
bool in_table(std::span<const CodePointRange> table, char32_t c) {
  // The first range whose last code point is not below c.
  auto it = std::lower_bound(table.begin(), table.end(), uint32_t(c),
                             [](const CodePointRange& r, uint32_t v) { return r.last < v; });
  return it != table.end() && it->first <= uint32_t(c);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in_table(unicode_tables::kWhiteSpace, c);
}

bool is_word_start(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || c == '_';
  return in_table(unicode_tables::kAlphabetic, c);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
  return in_table(unicode_tables::kWordContinue, c);
}

}  // namespace tamsor
