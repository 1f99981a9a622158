/*
 * Turns query text into a QuerySource by recursive descent over a token list that is complete
 * before parsing starts. parse_query_text drives the parser: first the optional filter, then SORT
 * BY, LIMIT and OFFSET in that order, then a check that nothing is left. A filter descends from
 * parse_or through parse_and and parse_unary to parse_comparison, which reads its path and values.
 * All of them share one cursor that only moves forward, and the first refusal is passed straight
 * up. Names and strings are moved out of their tokens, so a token already passed must not be read
 * again.
 */
#include "query/query_parser.h"

#include <format>

namespace tamsor {
namespace {

// One text serves for whatever is left over after the last clause, whichever clauses came before
// it.
constexpr std::string_view kExpectedAfterFilter = "`AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end";

// Only looks at the token; the caller advances. A name in backticks is neither a Symbol nor a
// Word, so it is never an operator. IS maps to IsNull before the NULL has been seen, and
// parse_comparison reads the rest.
std::optional<Operator> comparison_operator(const Token& token) {
  if (token.kind == TokenKind::Symbol) {
    switch (token.symbol) {
      case Symbol::Eq: return Operator::Eq;
      case Symbol::Ne: return Operator::Ne;
      case Symbol::Lt: return Operator::Lt;
      case Symbol::Le: return Operator::Le;
      case Symbol::Gt: return Operator::Gt;
      case Symbol::Ge: return Operator::Ge;
      default: return std::nullopt;
    }
  }
  if (token.kind == TokenKind::Word && token.keyword) {
    switch (*token.keyword) {
      case Keyword::Contains: return Operator::Contains;
      case Keyword::StartsWith: return Operator::StartsWith;
      case Keyword::EndsWith: return Operator::EndsWith;
      case Keyword::Between: return Operator::Between;
      case Keyword::In: return Operator::In;
      case Keyword::Is: return Operator::IsNull;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Both the position and the "found" part come from the current token, so call this before
// advancing and before moving the token's text away.
Error QueryParser::error_expected(std::string_view expected) const {
  return query_text_error(current().position,
                          std::format("expected {}, found {}", expected, describe_token(current())));
}

// On a mismatch the cursor stays put, so the refusal points at the token that did not fit.
Status QueryParser::expect_word(Keyword word) {
  if (!current().is_keyword(word)) return fail(error_expected(std::format("`{}`", keyword_text(word))));
  advance();
  return {};
}

Status QueryParser::expect_symbol(Symbol symbol) {
  if (!current().is_symbol(symbol)) return fail(error_expected(std::format("`{}`", symbol_text(symbol))));
  advance();
  return {};
}

bool QueryParser::eat_not() {
  if (!current().is_keyword(Keyword::Not)) return false;
  advance();
  return true;
}

bool QueryParser::eat_close_bracket() {
  if (!current().is_symbol(Symbol::CloseBracket)) return false;
  advance();
  return true;
}

// A lone operand is returned as it is, without a node around it. Otherwise the loop gathers the
// whole chain, so `a == 1 OR b == 2 OR c == 3` makes one join call with three operands and not
// nested pairs. The operand parser passed in decides what binds tighter than the joiner.
Result<Filter> QueryParser::parse_joined(Keyword joiner, Result<Filter> (QueryParser::*operand)(),
                                         Filter (*join)(std::vector<Filter>)) {
  TAMSOR_ASSIGN_OR_RETURN(Filter first, (this->*operand)());
  if (!current().is_keyword(joiner)) return first;
  std::vector<Filter> operands;
  operands.push_back(std::move(first));
  while (current().is_keyword(joiner)) {
    advance();
    TAMSOR_ASSIGN_OR_RETURN(Filter next, (this->*operand)());
    operands.push_back(std::move(next));
  }
  return join(std::move(operands));
}

// Each operand is a whole AND chain, so `a == 1 OR b == 2 AND c == 3` groups as a OR (b AND c).
Result<Filter> QueryParser::parse_or() {
  return parse_joined(Keyword::Or, &QueryParser::parse_and, &Filter::make_or);
}

Result<Filter> QueryParser::parse_and() {
  return parse_joined(Keyword::And, &QueryParser::parse_unary, &Filter::make_and);
}

Result<Filter> QueryParser::parse_unary() {
  // Counted before anything recurses, which also bounds the call stack. With 47 "(" the comparison
  // inside is the 48th level and passes; with 48 it is the 49th and is refused at its first token.
  if (++depth_ > kMaxTextNesting) {
    return fail(query_text_error(current().position,
                                 std::format("the filter nests more than {} levels deep", kMaxTextNesting)));
  }
  // The macros return from the function they stand in. Inside the lambda that is only the lambda,
  // so the depth can still be lowered below.
  Result<Filter> result = [&]() -> Result<Filter> {
    if (current().is_symbol(Symbol::OpenParen)) {
      advance();
      TAMSOR_ASSIGN_OR_RETURN(Filter inner, parse_or());
      TAMSOR_TRY(expect_symbol(Symbol::CloseParen));
      return inner;
    }
    if (eat_not()) {
      // NOT takes one unary, so in `NOT a == 1 AND b == 2` it covers only the first comparison.
      TAMSOR_ASSIGN_OR_RETURN(Filter operand, parse_unary());
      return Filter::make_not(std::move(operand));
    }
    return parse_comparison();
  }();
  // Lowering the depth lets sibling groups start from the same level. After a refusal the parse is
  // over and the count no longer matters.
  if (result) --depth_;
  return result;
}

Result<Filter> QueryParser::parse_comparison() {
  TAMSOR_ASSIGN_OR_RETURN(FieldPath path, parse_path());
  std::optional<Operator> op = comparison_operator(current());
  if (!op) return fail(error_expected("a comparison"));
  advance();
  std::vector<TestOperand> operands;
  switch (*op) {
    case Operator::IsNull: {
      bool negated = eat_not();
      TAMSOR_TRY(expect_word(Keyword::Null));
      // Built directly, with no operands. IS NOT NULL has no operator of its own: it is this test
      // inside a Not.
      Filter is_null(Filter::Test{Operator::IsNull, std::move(path), {}});
      return negated ? Filter::make_not(std::move(is_null)) : std::move(is_null);
    }
    case Operator::Between: {
      TAMSOR_ASSIGN_OR_RETURN(TestOperand low, parse_value());
      // This AND is taken here, before the loop of parse_and can see it, so in `n BETWEEN 1 AND 10
      // AND b == 2` only the second AND joins.
      TAMSOR_TRY(expect_word(Keyword::And));
      TAMSOR_ASSIGN_OR_RETURN(TestOperand high, parse_value());
      operands.push_back(std::move(low));
      operands.push_back(std::move(high));
      break;
    }
    case Operator::In: {
      TAMSOR_TRY(expect_symbol(Symbol::OpenBracket));
      // An empty list is allowed. After a comma, though, the loop goes back to parse_value, so
      // `[1,]` is refused at the bracket.
      if (eat_close_bracket()) break;
      while (true) {
        TAMSOR_ASSIGN_OR_RETURN(TestOperand value, parse_value());
        operands.push_back(std::move(value));
        if (eat_close_bracket()) break;
        TAMSOR_TRY(expect_symbol(Symbol::Comma));
      }
      break;
    }
    default: {
      TAMSOR_ASSIGN_OR_RETURN(TestOperand value, parse_value());
      operands.push_back(std::move(value));
      break;
    }
  }
  // The operands are low then high for Between, none or more for In, and one for the rest. NULL
  // after == or != goes in as a plain literal, with no special case here.
  return Filter::test(*op, std::move(path), std::move(operands));
}

Result<FieldPath> QueryParser::parse_path() {
  FieldPath path;
  Token& first = tokens_[pos_];
  // A reserved word can start a path only in backticks: `and == 1` is refused while the quoted
  // name is accepted.
  if (first.kind == TokenKind::Name || (first.kind == TokenKind::Word && !first.keyword)) {
    path.push_back(std::move(first.text));
  } else {
    return fail(error_expected("a field name"));
  }
  advance();
  while (current().is_symbol(Symbol::Dot)) {
    advance();
    // After a "." reserved words are names too: a.limit is a path.
    if (current().kind != TokenKind::Name && current().kind != TokenKind::Word) {
      return fail(error_expected("a field name"));
    }
    path.push_back(std::move(tokens_[pos_].text));
    advance();
  }
  return path;
}

Result<TestOperand> QueryParser::parse_value() {
  // A token is looked at again only while it is current, so its text may
  // move into the value it becomes.
  Token& token = tokens_[pos_];
  // Stays empty for a token that is not a value. Nothing has been moved out of such a token, so
  // the refusal can still show it: `a == b` reports `b`.
  std::optional<TestOperand> value;
  switch (token.kind) {
    case TokenKind::Word:
      if (token.keyword == Keyword::Null) {
        value = TestOperand::literal(Value::null());
      } else if (token.keyword == Keyword::True) {
        value = TestOperand::literal(Value::boolean(true));
      } else if (token.keyword == Keyword::False) {
        value = TestOperand::literal(Value::boolean(false));
      }
      break;
    case TokenKind::String: value = TestOperand::literal(Value::string(std::move(token.text))); break;
    case TokenKind::Int: value = TestOperand::literal(Value::integer(token.int_value)); break;
    case TokenKind::Float: value = TestOperand::literal(Value::floating(token.float_value)); break;
    case TokenKind::Parameter: value = TestOperand::parameter(token.parameter); break;
    default: break;
  }
  if (!value) return fail(error_expected("a value"));
  advance();
  return std::move(*value);
}

Result<QuerySource> parse_query_text(std::string_view text) {
  TAMSOR_ASSIGN_OR_RETURN(std::vector<Token> tokens, lex_query(text));
  QueryParser parser(std::move(tokens));
  Query query;

  const Token& first = parser.current();
  // An empty text or one that starts with a clause has no filter. Anything else goes to parse_or,
  // which words the refusal if it cannot start one.
  bool no_filter = first.kind == TokenKind::End || first.is_keyword(Keyword::Sort) ||
                   first.is_keyword(Keyword::Limit) || first.is_keyword(Keyword::Offset);
  if (!no_filter) {
    TAMSOR_ASSIGN_OR_RETURN(Filter filter, parser.parse_or());
    query.filter = std::move(filter);
  }

  if (parser.current().is_keyword(Keyword::Sort)) {
    parser.advance();
    TAMSOR_TRY(parser.expect_word(Keyword::By));
    while (true) {
      // A fresh key each round; ASC is passed over without touching it. A comma always demands
      // another path.
      SortKey key;
      TAMSOR_ASSIGN_OR_RETURN(key.path, parser.parse_path());
      if (parser.current().is_keyword(Keyword::Asc)) {
        parser.advance();
      } else if (parser.current().is_keyword(Keyword::Desc)) {
        key.descending = true;
        parser.advance();
      }
      query.sort_keys.push_back(std::move(key));
      if (!parser.current().is_symbol(Symbol::Comma)) break;
      parser.advance();
    }
  }

  // Three outcomes: nothing when the clause is absent, with the cursor unmoved; the count; or a
  // refusal.
  auto count_clause = [&](Keyword word) -> Result<std::optional<uint64_t>> {
    if (!parser.current().is_keyword(word)) return std::nullopt;
    parser.advance();
    const Token& number = parser.current();
    if (number.kind != TokenKind::Int) return fail(parser.error_expected("a number"));
    // Has to come before the conversion, which would turn -1 into 18446744073709551615.
    if (number.int_value < 0) {
      return fail(query_text_error(number.position, "a limit or an offset is not negative"));
    }
    uint64_t value = uint64_t(number.int_value);
    parser.advance();
    return value;
  };
  // The order of these two calls fixes the order of the clauses: in `OFFSET 10 LIMIT 5` the LIMIT
  // is left over and refused by the last check.
  TAMSOR_ASSIGN_OR_RETURN(query.limit, count_clause(Keyword::Limit));
  TAMSOR_ASSIGN_OR_RETURN(std::optional<uint64_t> offset, count_clause(Keyword::Offset));
  // A missing OFFSET equals OFFSET 0, whereas a missing LIMIT stays distinct from LIMIT 0.
  query.offset = offset.value_or(0);

  if (parser.current().kind != TokenKind::End) return fail(parser.error_expected(kExpectedAfterFilter));
  return QuerySource::of(std::move(query));
}

}  // namespace tamsor
