/*
 * Feeds short texts to the lexer and compares what comes back, as strings, with tables of expected
 * results. Accepted texts go through lex_ok and, in the table tests, through picture, which
 * flattens the token list into one line. Refused texts go through lex_error, which yields the
 * whole message. The remaining tests look at single tokens or call the character and keyword
 * functions directly. Token positions count from 0 and messages from 1, so the two kinds of table
 * differ by one for the same character.
 */
#include "query/query_lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/unicode_properties.h"

namespace tamsor {
namespace {

// A refusal is recorded as a failure and an empty list returned, so the test runs on. Callers that
// index the result have to check its size first or use at().
std::vector<Token> lex_ok(std::string_view text) {
  auto tokens = lex_query(text);
  EXPECT_TRUE(tokens.has_value()) << text << ": " << (tokens ? "" : tokens.error().text());
  return tokens ? std::move(*tokens) : std::vector<Token>{};
}

// An accepted text gives "<no error>", which equals no expected message, so it shows up as an
// ordinary mismatch in the caller's comparison.
std::string lex_error(std::string_view text) {
  auto tokens = lex_query(text);
  if (tokens) return "<no error>";
  EXPECT_TRUE(tokens.error().is<err::InvalidQuery>());
  return tokens.error().text();
}

// A compact picture of a token list: kind letter, payload and position.
std::string picture(const std::vector<Token>& tokens) {
  std::string out;
  // `a == 1` becomes "w:a@0 ==@2 i:1@5 end@6". Payloads are not escaped, so a name holding a space
  // reads "n:a b@0".
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokenKind::Word: out += "w:" + t.text; break;
      case TokenKind::Name: out += "n:" + t.text; break;
      case TokenKind::String: out += "s:" + t.text; break;
      case TokenKind::Int: out += "i:" + std::to_string(t.int_value); break;
      // std::format gives the shortest text that reads back as the same double, so 2E-2 shows as
      // 0.02; std::to_string would print six decimals.
      case TokenKind::Float: out += "f:" + std::format("{}", t.float_value); break;
      case TokenKind::Parameter: out += "$" + std::to_string(t.parameter); break;
      case TokenKind::Symbol: out += std::string(symbol_text(t.symbol)); break;
      case TokenKind::End: out += "end"; break;
    }
    out += "@" + std::to_string(t.position);
  }
  return out;
}

// A minus directly before a digit belongs to the number: `x!=-5` is a word at 0, `!=` at 1 and the
// Int -5 at 3. Parameter digits read as a decimal number, so `$007` is 7, and the largest is
// 2^64-1. An escape shortens the decoded text but not the positions, which count characters as
// typed.
TEST(QueryLexer, TokensWithTheirPositions) {
  struct Case {
    std::string_view text, tokens;
  } cases[] = {
      {"", "end@0"},
      {" \t\r\n", "end@4"},
      {"a == 1", "w:a@0 ==@2 i:1@5 end@6"},
      {"x!=-5", "w:x@0 !=@1 i:-5@3 end@5"},
      {"a<=b>=c<d>e", "w:a@0 <=@1 w:b@3 >=@4 w:c@6 <@7 w:d@8 >@9 w:e@10 end@11"},
      {"([,.])", "(@0 [@1 ,@2 .@3 ]@4 )@5 end@6"},
      {"`a b`.`==`", "n:a b@0 .@5 n:==@6 end@10"},
      {"$0 $007 $18446744073709551615", "$0@0 $7@3 $18446744073709551615@8 end@29"},
      {"1e3 1.5 2E-2 1e+1 7", "f:1000@0 f:1.5@4 f:0.02@8 f:10@13 i:7@18 end@19"},
      // An exponent without digits is not part of the number; nor is a point
      // without a digit after it.
      {"1e 2e+3x 4E", "i:1@0 w:e@1 f:2000@3 w:x@7 i:4@9 w:E@10 end@11"},
      {"1.e3", "i:1@0 .@1 w:e3@2 end@4"},
      {"-9223372036854775808", "i:-9223372036854775808@0 end@20"},
      {"_x9 Ab_3", "w:_x9@0 w:Ab_3@4 end@8"},
      {"\"a\\\"b\\\\c\\nd\\te\"", "s:a\"b\\c\nd\te@0 end@15"},
      {"\"\\u{41}\\u{+41}\\u{1F600}\"", "s:AA\xF0\x9F\x98\x80@0 end@24"},
      {"\"line\nbreak\"", "s:line\nbreak@0 end@12"},
      // Positions count characters, not bytes.
      {"\xC3\xA9 == 1 \xC3\xA9", "w:\xC3\xA9@0 ==@2 i:1@5 w:\xC3\xA9@7 end@8"},
  };
  // The text is streamed after the check so that a failing row names itself; the remaining rows
  // still run.
  for (const Case& c : cases) EXPECT_EQ(picture(lex_ok(c.text)), c.tokens) << c.text;
}

// A digit or a superscript may continue a word but not start one, hence the letters before them in
// the second row. The literal of the last row is cut after each escape because the letters b to e
// are hex digits and would otherwise be read as part of it.
TEST(QueryLexer, WordsAndWhiteSpaceFollowUnicodeProperties) {
  struct Case {
    std::string_view text, tokens;
  } cases[] = {
      // Other_Alphabetic marks continue a Devanagari word (U+0915 U+093F).
      {"\xE0\xA4\x95\xE0\xA4\xBF", "w:\xE0\xA4\x95\xE0\xA4\xBF@0 end@2"},
      // Nl starts a word (U+216B ROMAN NUMERAL TWELVE); No continues one
      // (U+00B2 SUPERSCRIPT TWO); Nd continues one (U+0663 ARABIC-INDIC THREE).
      {"\xE2\x85\xAB x\xC2\xB2 y\xD9\xA3", "w:\xE2\x85\xAB@0 w:x\xC2\xB2@2 w:y\xD9\xA3@5 end@7"},
      // U+0085, U+00A0, U+2028 and U+3000 are white space.
      {"a\xC2\x85"
       "b\xC2\xA0"
       "c\xE2\x80\xA8"
       "d\xE3\x80\x80"
       "e",
       "w:a@0 w:b@2 w:c@4 w:d@6 w:e@8 end@9"},
  };
  for (const Case& c : cases) EXPECT_EQ(picture(lex_ok(c.text)), c.tokens) << c.text;

  EXPECT_TRUE(is_word_start(U'\u00AA'));   // Lo
  EXPECT_TRUE(is_word_start(U'\u0345'));   // Other_Alphabetic
  EXPECT_FALSE(is_word_start(U'\u0663'));  // Nd
  // The same character fails as a start and passes as a continuation in the next check, so the two
  // predicates cannot share one set.
  EXPECT_FALSE(is_word_start(U'\u00B2'));  // No
  EXPECT_TRUE(is_word_char(U'\u00B2'));
  EXPECT_FALSE(is_word_char(U'\u0300'));   // Mn, not Other_Alphabetic
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_TRUE(is_white_space(U'\u1680'));
  // The last code point there is, to try the lookup at its upper end.
  EXPECT_FALSE(is_word_start(0x10FFFF));
}

TEST(QueryLexer, Keywords) {
  auto tokens = lex_ok("and OrDeR StartsWith sOrT `and` offset");
  // Six words and the End token. The check is fatal because the lines below index the list.
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[0].keyword, Keyword::And);
  EXPECT_EQ(tokens[0].text, "and");  // shown as written
  // `OrDeR` begins with `or`, but a keyword has to match the whole word.
  EXPECT_EQ(tokens[1].keyword, std::nullopt);
  EXPECT_EQ(tokens[2].keyword, Keyword::StartsWith);
  EXPECT_EQ(tokens[3].keyword, Keyword::Sort);
  EXPECT_EQ(tokens[4].kind, TokenKind::Name);
  EXPECT_EQ(tokens[4].keyword, std::nullopt);
  EXPECT_EQ(tokens[5].keyword, Keyword::Offset);
  // Only A to Z fold: the dotless i and the Kelvin sign do not make keywords.
  EXPECT_EQ(keyword_of("\xC4\xB1n"), std::nullopt);
  EXPECT_EQ(keyword_of("DES\xE2\x84\xAA"), std::nullopt);
  EXPECT_EQ(keyword_of("limit"), Keyword::Limit);
}

// Unlike an integer, which is refused when it does not fit, a float is always given a value:
// overflow becomes infinity and underflow zero, both with the sign of the text.
TEST(QueryLexer, FloatsBeyondTheRangeGiveInfinityOrZero) {
  auto value = [](std::string_view text) {
    auto tokens = lex_ok(text);
    EXPECT_EQ(tokens.at(0).kind, TokenKind::Float) << text;
    return tokens.at(0).float_value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(value("1e400"), inf);
  EXPECT_EQ(value("-1e400"), -inf);
  // The largest double is about 1.7976931348623157e308. This text lies past the midpoint between
  // it and 2^1024, so rounding to nearest goes up to infinity.
  EXPECT_EQ(value("1.7976931348623159e308"), inf);
  // The exponent alone does not fit in 64 bits, so it cannot be read into an integer without a
  // limit.
  EXPECT_EQ(value("1e99999999999999999999999"), inf);
  // The exponent is out of range but the value is not: 0.00001 times 1e309 is 1e304. Range has to
  // be judged on the whole number.
  EXPECT_EQ(value("0.00001e309"), 1e304);
  double tiny = value("1e-400");
  EXPECT_EQ(tiny, 0.0);
  // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
  EXPECT_FALSE(std::signbit(tiny));
  double negative_tiny = value("-1e-400");
  EXPECT_EQ(negative_tiny, 0.0);
  EXPECT_TRUE(std::signbit(negative_tiny));
  EXPECT_EQ(value("1000e-99999999999999999999"), 0.0);
  EXPECT_EQ(value("0e99999"), 0.0);
  // Subnormals stay subnormal, rounded to nearest.
  EXPECT_EQ(value("4e-320"), 4e-320);
  // Half of the smallest subnormal is about 2.47032822920623272e-324. This text is just above it
  // and rounds up; the next one is just below and rounds to zero.
  EXPECT_EQ(value("2.4703282292062328e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(value("2.4703282292062327e-324"), 0.0);
}

TEST(QueryLexer, Refusals) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"a == \"abc", "invalid query: at character 6: a string does not end"},
      {"\"\\q\"", "invalid query: at character 2: a string escapes only `\\\"`, `\\\\`, `\\n`, `\\t` and `\\u{...}`"},
      {"\"\\", "invalid query: at character 2: a string escapes only `\\\"`, `\\\\`, `\\n`, `\\t` and `\\u{...}`"},
      {"\"\\u41\"",
       "invalid query: at character 2: a string escapes only `\\\"`, `\\\\`, `\\n`, `\\t` and `\\u{...}`"},
      {"\"\\u", "invalid query: at character 2: a string escapes only `\\\"`, `\\\\`, `\\n`, `\\t` and `\\u{...}`"},
      {"\"ab\\u{41\"", "invalid query: at character 4: a `\\u{...}` escape does not end"},
      {"\"\\u{}\"", "invalid query: at character 2: `\\u{}` is not a character"},
      {"\"\\u{D800}\"", "invalid query: at character 2: `\\u{D800}` is not a character"},
      {"\"\\u{110000}\"", "invalid query: at character 2: `\\u{110000}` is not a character"},
      {"\"\\u{100000000}\"", "invalid query: at character 2: `\\u{100000000}` is not a character"},
      {"\"\\u{++41}\"", "invalid query: at character 2: `\\u{++41}` is not a character"},
      {"\"\\u{-41}\"", "invalid query: at character 2: `\\u{-41}` is not a character"},
      {"\"\\u{4 1}\"", "invalid query: at character 2: `\\u{4 1}` is not a character"},
      // The hex text runs to the next brace, past the string's quote.
      {"\"\\u{41\" x}", "invalid query: at character 2: `\\u{41\" x}` is not a character"},
      {"\xC3\xA9 \"\\u{\xC3\xA9}\"", "invalid query: at character 4: `\\u{\xC3\xA9}` is not a character"},
      {"a.`b", "invalid query: at character 3: a name in backticks does not end"},
      {"``", "invalid query: at character 1: a name in backticks is empty"},
      {"a == $", "invalid query: at character 6: `$` is followed by the number of a parameter"},
      {"a == $x", "invalid query: at character 6: `$` is followed by the number of a parameter"},
      {"$18446744073709551616", "invalid query: at character 1: `$` is followed by the number of a parameter"},
      {"x == 9223372036854775808", "invalid query: at character 6: `9223372036854775808` does not fit in 64 bits"},
      {"x == -9223372036854775809", "invalid query: at character 6: `-9223372036854775809` does not fit in 64 bits"},
      {"x == - 5", "invalid query: at character 6: `-` has no meaning here"},
      {"x = 5", "invalid query: at character 3: `=` has no meaning here"},
      {"x ! 5", "invalid query: at character 3: `!` has no meaning here"},
      {"\xC3\xA9\xC3\xA9 \xE2\x82\xAC", "invalid query: at character 4: `\xE2\x82\xAC` has no meaning here"},
      {"a \xE2\x80\x8B", "invalid query: at character 3: `\xE2\x80\x8B` has no meaning here"},
      {"\xD9\xA3", "invalid query: at character 1: `\xD9\xA3` has no meaning here"},
      // Bytes that are not UTF-8 read as U+FFFD, one per malformed sequence.
      {"a \xFF\xC3", "invalid query: at character 3: `\xEF\xBF\xBD` has no meaning here"},
      {"a \xE0\x80 b \xF0", "invalid query: at character 3: `\xEF\xBF\xBD` has no meaning here"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex_error(c.text), c.message) << c.text;
}

TEST(QueryLexer, MalformedUtf8ReadsAsReplacementCharacters) {
  // E0 80: E0 needs A0..BF next, so E0 and 80 are two malformed subparts;
  // F0 9F 98 without its last byte is one.
  auto tokens = lex_ok("\"\xE0\x80|\xF0\x9F\x98\" x");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text, "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD");
  // The quote is 0, the two replacements 1 and 2, the bar 3, the third replacement 4, the closing
  // quote 5 and the space 6. Counted in bytes, x would be at 9.
  EXPECT_EQ(tokens[1].position, 7u);
}

// Strings and numbers are shown by kind without their value, and Int and Float read the same. The
// End token is described too, as the parser may stop there.
TEST(QueryLexer, DescribesTokensAsRefusalsShowThem) {
  auto tokens = lex_ok("Age `x y` \"s\" 1 2.5 $3 >= ");
  std::vector<std::string> shown;
  for (const Token& t : tokens) shown.push_back(describe_token(t));
  // The outer parentheses keep the macro from taking the commas between the braces as separators
  // of its own arguments.
  EXPECT_EQ(shown, (std::vector<std::string>{"`Age`", "`x y`", "a string", "a number", "a number", "`$3`", "`>=`",
                                             "the end"}));
}

}  // namespace
}  // namespace tamsor
