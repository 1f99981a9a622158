// The recursive-descent parser of the query language:
//
//   query      := [or] [SORT BY key {"," key}] [LIMIT int] [OFFSET int]
//   or         := and {OR and}
//   and        := unary {AND unary}
//   unary      := "(" or ")" | NOT unary | comparison
//   comparison := path ("==" | "!=" | "<" | "<=" | ">" | ">=" | CONTAINS
//                       | STARTSWITH | ENDSWITH) value
//               | path BETWEEN value AND value
//               | path IN "[" [value {"," value}] "]"
//               | path IS [NOT] NULL
//   path       := name {"." name}
//   key        := path [ASC | DESC]
//
// Keywords are bare words in any ASCII case; a name in backticks is never a
// keyword. Every refusal is Error::InvalidQuery "at character {}: {}".
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "query/filter.h"
#include "query/query.h"
#include "query/query_lexer.h"

namespace tamsor {

// How deep "(" and NOT may nest: the top-level comparison is at depth 1, and
// each enclosing "(" or NOT adds one.
inline constexpr int kMaxTextNesting = 48;

class QueryParser {
 public:
  // `tokens` ends with the End token, as lex_query makes it.
  explicit QueryParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Filter> parse_or();
  Result<Filter> parse_and();
  Result<Filter> parse_unary();
  Result<Filter> parse_comparison();
  Result<FieldPath> parse_path();
  Result<TestOperand> parse_value();
  Status expect_word(Keyword word);
  Status expect_symbol(Symbol symbol);
  // Passes NOT (a "]") when it is next; whether it was.
  bool eat_not();
  bool eat_close_bracket();
  // "expected {}, found {}" at the current token.
  Error error_expected(std::string_view expected) const;

  const Token& current() const { return tokens_[pos_]; }
  // Moves to the next token; never past the End token.
  void advance() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }

 private:
  // One operand, or several joined by the keyword into one node.
  Result<Filter> parse_joined(Keyword joiner, Result<Filter> (QueryParser::*operand)(),
                              Filter (*join)(std::vector<Filter>));

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// The query of a text, held as a QuerySource, or the first refusal.
Result<QuerySource> parse_query_text(std::string_view text);

}  // namespace tamsor
