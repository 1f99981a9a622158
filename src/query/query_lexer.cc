/*
 * Splits the text of a query into tokens, closed by one end token, or stops at the first error.
 * The text is first decoded into an array of characters, and a single index moves over it: white
 * space is skipped, the next character selects the kind of token, and the routine for that kind
 * leaves the index just past what it took. Positions therefore count characters, not bytes. The
 * symbol and keyword tables serve both ways, for recognising tokens and for naming them in
 * messages.
 */
#include "query/query_lexer.h"

#include <charconv>
#include <cmath>
#include <format>
#include <limits>

#include "common/assert.h"
#include "format/object/utf8.h"
#include "query/unicode_properties.h"

namespace tamsor {
namespace {

// Indexed by the value of Symbol, so the order must match that enum. Two-character symbols also
// have to come before their first character alone: with < ahead of <=, the text <= would give <
// and then a stray =.
constexpr std::string_view kSymbolTexts[] = {"==", "!=", "<=", ">=", "<", ">", "(", ")", "[", "]", ",", "."};

// Indexed by the value of Keyword, so the order must match that enum. The texts must be in upper
// case, because keyword_of raises only the word it compares.
constexpr std::string_view kKeywordTexts[] = {
    "OFFSET", "AND",  "OR",   "NOT",   "BETWEEN", "IN", "CONTAINS", "STARTSWITH", "ENDSWITH",
    "IS",     "NULL", "TRUE", "FALSE", "SORT",    "BY", "ASC",      "DESC",       "LIMIT",
};

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The character a one-letter escape in a string stands for (\" \\ \n \t),
// or 0 when the letter after the backslash is none of those.
char one_letter_escape(char32_t letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case 'n': return '\n';
    case 't': return '\t';
    // Also the result when the backslash is the last character, as the lexer then passes 0.
    default: return 0;
  }
}

char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// Leaves out the surrogates D800 to DFFF, which are not characters and have no UTF-8 form.
bool is_scalar_value(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The hex text of a \u{...} escape as an unsigned 32-bit number: one "+" at
// most, then one or more hex digits, nothing else.
std::optional<uint32_t> parse_hex_u32(std::u32string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char32_t c : text) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + uint64_t(d);
    // Checked after each digit, so the value before a step is below 2^32 and the 64-bit product
    // cannot overflow. Leading zeros are harmless, however many there are.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(value);
}

// A float whose decimal text lies beyond the double range: infinity when its
// magnitude is large, zero when it is small, with the text's sign either way.
// `text` is a well-formed number: [-]digits[.digits][(e|E)[+|-]digits].
double out_of_range_float(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Decimal exponent of the first nonzero digit, relative to the point.
  int64_t int_digits = 0;
  // Stays -1 when all mantissa digits are 0, which makes the result zero whatever the exponent.
  int64_t first_nonzero = -1;  // index among all mantissa digits
  int64_t index = 0;
  size_t i = 0;
  for (; i < text.size() && is_digit(char32_t(text[i])); ++i, ++index, ++int_digits) {
    if (first_nonzero < 0 && text[i] != '0') first_nonzero = index;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(char32_t(text[i])); ++i, ++index) {
      if (first_nonzero < 0 && text[i] != '0') first_nonzero = index;
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Saturates far beyond any double's exponent.
      if (exponent < (int64_t(1) << 40)) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  double magnitude = 0;
  // The sum is positive when the number is at least 1, which is enough to tell the sides apart as
  // the text is known to be out of range. For 1e400 it is 1 - 0 + 400 = 401, so infinity; for
  // 0.001e-400 it is 1 - 3 - 400 = -402, so zero.
  if (first_nonzero >= 0 && int_digits - first_nonzero + exponent > 0) {
    magnitude = std::numeric_limits<double>::infinity();
  }
  // Negating zero gives -0.0, so the sign survives there too.
  return negative ? -magnitude : magnitude;
}

// The characters of the text; each maximal ill-formed UTF-8 subpart reads
// as one U+FFFD.
std::vector<char32_t> decode_characters(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  ByteView rest = as_bytes(text);
  while (!rest.empty()) {
    if (rest[0] < 0x80) {
      out.push_back(rest[0]);
      rest = rest.subspan(1);
      continue;
    }
    Utf8Step step = next_utf8(rest);
    out.push_back(step.code_point == kInvalidCodePoint ? char32_t(0xFFFD) : char32_t(step.code_point));
    rest = rest.subspan(step.length);
  }
  return out;
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else {
    append_utf8(out, uint32_t(c));
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : chars_(decode_characters(text)) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> tokens;
    tokens.reserve(chars_.size() / 3 + 2);
    while (true) {
      while (i_ < chars_.size() && is_white_space(chars_[i_])) ++i_;
      if (i_ == chars_.size()) break;
      Token token;
      token.position = i_;
      // The index is on a character that is not white space. On success next must have moved it,
      // or this loop would not end.
      TAMSOR_TRY(next(token));
      tokens.push_back(std::move(token));
    }
    Token end;
    // One past the last character, so an error about a query that stops too early points just
    // behind it.
    end.position = chars_.size();
    tokens.push_back(std::move(end));
    return tokens;
  }

 private:
  // Gives 0 past the end, so the look-ahead below needs no bounds checks: 0 is no digit, quote,
  // brace or symbol.
  char32_t at(size_t i) const { return i < chars_.size() ? chars_[i] : 0; }

  // Encodes the characters again, so bytes that were ill-formed in the query appear here as
  // U+FFFD.
  std::string utf8(size_t from, size_t to) const {
    std::string out;
    out.reserve(to - from);
    for (size_t k = from; k < to; ++k) append_char(out, chars_[k]);
    return out;
  }

  Status next(Token& token) {
    const size_t start = i_;
    const char32_t c = chars_[i_];
    if (is_word_start(c)) {
      ++i_;
      while (i_ < chars_.size() && is_word_char(chars_[i_])) ++i_;
      token.kind = TokenKind::Word;
      token.text = utf8(start, i_);
      token.keyword = keyword_of(token.text);
      return {};
    }
    if (c == '"') return string(token);
    if (c == '`') return backticked_name(token);
    if (c == '$') return parameter(token);
    // A minus belongs to the number only with a digit right after it. Otherwise it matches no
    // symbol and ends in the error below.
    if (is_digit(c) || (c == '-' && is_digit(at(i_ + 1)))) return number(token);
    for (uint8_t s = 0; s < std::size(kSymbolTexts); ++s) {
      std::string_view sym = kSymbolTexts[s];
      if (char32_t(sym[0]) != c) continue;
      if (sym.size() == 2 && at(i_ + 1) != char32_t(sym[1])) continue;
      token.kind = TokenKind::Symbol;
      token.symbol = static_cast<Symbol>(s);
      i_ += sym.size();
      return {};
    }
    std::string shown;
    append_char(shown, c);
    return fail(query_text_error(start, std::format("`{}` has no meaning here", shown)));
  }

  Status string(Token& token) {
    const size_t start = i_++;
    std::string text;
    while (true) {
      if (i_ >= chars_.size()) return fail(query_text_error(start, "a string does not end"));
      char32_t c = chars_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') {
        append_char(text, c);
        ++i_;
        continue;
      }
      const size_t backslash = i_;
      constexpr std::string_view kBadEscape = "a string escapes only `\\\"`, `\\\\`, `\\n`, `\\t` and `\\u{...}`";
      if (const char plain = one_letter_escape(at(i_ + 1)); plain != 0) {
        text.push_back(plain);
        i_ += 2;
        continue;
      }
      if (at(i_ + 1) != 'u' || at(i_ + 2) != '{') return fail(query_text_error(backslash, kBadEscape));
      const size_t hex_start = i_ + 3;
      // The search for the brace does not stop at a quote, so when the brace is missing it may run
      // past the end of the string. The error still points at the backslash.
      size_t close = hex_start;
      while (close < chars_.size() && chars_[close] != '}') ++close;
      if (close == chars_.size()) {
        return fail(query_text_error(backslash, "a `\\u{...}` escape does not end"));
      }
      std::u32string_view hex(chars_.data() + hex_start, close - hex_start);
      std::optional<uint32_t> code = parse_hex_u32(hex);
      if (!code || !is_scalar_value(*code)) {
        return fail(
            query_text_error(backslash, std::format("`\\u{{{}}}` is not a character", utf8(hex_start, close))));
      }
      append_char(text, char32_t(*code));
      i_ = close + 1;
    }
    token.kind = TokenKind::String;
    token.text = std::move(text);
    return {};
  }

  // There are no escapes here, so such a name cannot contain a backtick. No keyword is looked up
  // either, which lets a field be called by a keyword's text.
  Status backticked_name(Token& token) {
    const size_t start = i_;
    size_t close = start + 1;
    while (close < chars_.size() && chars_[close] != '`') ++close;
    if (close == chars_.size()) return fail(query_text_error(start, "a name in backticks does not end"));
    if (close == start + 1) return fail(query_text_error(start, "a name in backticks is empty"));
    token.kind = TokenKind::Name;
    token.text = utf8(start + 1, close);
    i_ = close + 1;
    return {};
  }

  Status parameter(Token& token) {
    const size_t start = i_;
    size_t end = start + 1;
    uint64_t value = 0;
    bool overflow = false;
    while (end < chars_.size() && is_digit(chars_[end])) {
      uint64_t digit = chars_[end] - '0';
      // Tests whether value * 10 + digit would pass 2^64 - 1, without computing it. With value
      // 1844674407370955161, a digit 5 just fits and a 6 does not. The flag stays set while the
      // remaining digits are read, since the wrapped value means nothing.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++end;
    }
    if (end == start + 1 || overflow) {
      return fail(query_text_error(start, "`$` is followed by the number of a parameter"));
    }
    token.kind = TokenKind::Parameter;
    token.parameter = value;
    i_ = end;
    return {};
  }

  Status number(Token& token) {
    const size_t start = i_;
    size_t k = start;
    if (chars_[k] == '-') ++k;
    while (is_digit(at(k))) ++k;
    bool is_float = false;
    // The point needs a digit after it: 1.5 is one float, but in 1.x the number ends at 1 and the
    // point becomes a symbol.
    if (at(k) == '.' && is_digit(at(k + 1))) {
      is_float = true;
      k += 1;
      while (is_digit(at(k))) ++k;
    }
    // An exponent counts only with at least one digit. 2e3 is a float even without a point, while
    // in 2e the number ends at 2 and the e is left for the next token.
    if (at(k) == 'e' || at(k) == 'E') {
      size_t e = k + 1;
      if (at(e) == '+' || at(e) == '-') ++e;
      if (is_digit(at(e))) {
        is_float = true;
        k = e;
        while (is_digit(at(k))) ++k;
      }
    }
    i_ = k;
    std::string text = utf8(start, k);  // ASCII only
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (is_float) {
      double value = 0;
      auto [ptr, ec] = std::from_chars(first, last, value);
      // from_chars leaves value untouched in this case and does not say whether the number was too
      // large or too small, so the text is examined again.
      if (ec == std::errc::result_out_of_range) {
        value = out_of_range_float(text);
      } else {
        // The scan above took only what a float's digits may be.
        TAMSOR_INVARIANT(ec == std::errc() && ptr == last, "a number token does not read as a float");
      }
      token.kind = TokenKind::Float;
      token.float_value = value;
      return {};
    }
    // The minus is part of the text, so -9223372036854775808 fits although the same digits without
    // it do not.
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      return fail(query_text_error(start, std::format("`{}` does not fit in 64 bits", text)));
    }
    TAMSOR_INVARIANT(ec == std::errc() && ptr == last, "a number token does not read as an int");
    token.kind = TokenKind::Int;
    token.int_value = value;
    return {};
  }

  std::vector<char32_t> chars_;
  size_t i_ = 0;
};

}  // namespace

std::string_view symbol_text(Symbol s) { return kSymbolTexts[static_cast<uint8_t>(s)]; }

std::string_view keyword_text(Keyword k) { return kKeywordTexts[static_cast<uint8_t>(k)]; }

std::optional<Keyword> keyword_of(std::string_view word) {
  // The shortest keywords have 2 letters and STARTSWITH has 10; a keyword outside these lengths
  // would need the bounds moved.
  if (word.size() < 2 || word.size() > 10) return std::nullopt;
  for (uint8_t k = 0; k < std::size(kKeywordTexts); ++k) {
    std::string_view kw = kKeywordTexts[k];
    if (kw.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < kw.size() && same; ++i) {
      // Going through uint8_t keeps a byte of 0x80 or more from turning into a huge value by sign
      // extension. Only ASCII letters are raised, so Desc matches DESC and other letters match
      // nothing.
      same = ascii_upper(char32_t(uint8_t(word[i]))) == char32_t(kw[i]);
    }
    if (same) return static_cast<Keyword>(k);
  }
  return std::nullopt;
}

std::string describe_token(const Token& token) {
  switch (token.kind) {
    case TokenKind::Word:
    case TokenKind::Name: return std::format("`{}`", token.text);
    case TokenKind::String: return "a string";
    case TokenKind::Int:
    case TokenKind::Float: return "a number";
    case TokenKind::Parameter: return std::format("`${}`", token.parameter);
    case TokenKind::Symbol: return std::format("`{}`", symbol_text(token.symbol));
    case TokenKind::End: break;
  }
  return "the end";
}

// Positions start at 0 inside the lexer and at 1 in messages.
Error query_text_error(size_t position, std::string_view detail) {
  return Error::invalid_query(std::format("at character {}: {}", position + 1, detail));
}

Result<std::vector<Token>> lex_query(std::string_view text) { return Lexer(text).run(); }

}  // namespace tamsor
