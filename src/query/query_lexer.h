// The lexer of the query language. The whole text becomes a list of tokens
// before the parser looks at any of them, so a lexical fault anywhere in the
// text is what a query reports, even when a syntax fault comes earlier.
//
// Positions count characters (Unicode scalar values), not bytes, from 0;
// messages print them plus one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tamsor {

enum class TokenKind : uint8_t {
  Word,       // a bare word, as written
  Name,       // a name in backticks, without them
  String,     // a string literal, decoded
  Int,        // signed 64-bit
  Float,      // 64-bit float
  Parameter,  // $n
  Symbol,
  End,        // exactly one, last
};

// Two-character symbols first, as the lexer tries them.
enum class Symbol : uint8_t {
  Eq,            // ==
  Ne,            // !=
  Le,            // <=
  Ge,            // >=
  Lt,            // <
  Gt,            // >
  OpenParen,     // (
  CloseParen,    // )
  OpenBracket,   // [
  CloseBracket,  // ]
  Comma,         // ,
  Dot,           // .
};

std::string_view symbol_text(Symbol s);

// The reserved words, matched against bare words with ASCII-only case
// folding. A bare word equal to one of them cannot start a field path.
enum class Keyword : uint8_t {
  Offset,
  And,
  Or,
  Not,
  Between,
  In,
  Contains,
  StartsWith,
  EndsWith,
  Is,
  Null,
  True,
  False,
  Sort,
  By,
  Asc,
  Desc,
  Limit,
};

// The keyword as the grammar spells it ("OFFSET", "AND", ...).
std::string_view keyword_text(Keyword k);
// The keyword a bare word spells, ignoring the case of A to Z only.
std::optional<Keyword> keyword_of(std::string_view word);

struct Token {
  TokenKind kind = TokenKind::End;
  Symbol symbol = Symbol::Eq;          // Symbol
  std::optional<Keyword> keyword;      // Word: the reserved word it spells
  std::string text;                    // Word, Name, String (UTF-8)
  int64_t int_value = 0;               // Int
  double float_value = 0;              // Float
  uint64_t parameter = 0;              // Parameter
  size_t position = 0;                 // index of the first character, from 0

  bool is_keyword(Keyword k) const { return kind == TokenKind::Word && keyword == k; }
  bool is_symbol(Symbol s) const { return kind == TokenKind::Symbol && symbol == s; }
};

// The token as refusals show it: a word or a name in backticks, "a string",
// "a number", "`$n`", a symbol in backticks, or "the end".
std::string describe_token(const Token& token);

// The refusal of query text: Error::InvalidQuery "at character {}: {}".
Error query_text_error(size_t position, std::string_view detail);

// The tokens of the text, ending with one End token whose position is the
// number of characters of the text; or the first lexical refusal. Bytes that
// are not UTF-8 read as U+FFFD, one per malformed sequence.
Result<std::vector<Token>> lex_query(std::string_view text);

}  // namespace tamsor
