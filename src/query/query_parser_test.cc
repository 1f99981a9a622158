/*
 * Parses query texts, renders the resulting model back to a line of text and compares the lines,
 * so structure, value types and clauses are checked at once. Accepted texts go through parsed and
 * refused ones through refusal; each turns the wrong outcome into a string that shows what
 * happened. The later tests take filters from parsed text, or build them by hand where text cannot
 * produce them, to check parameters, cloning and flattening.
 */
#include "query/query_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/query_test_text.h"

namespace tamsor {
namespace {

using testing::filter_text;
using testing::query_text;

// A refusal comes back as "error: ..." so that a failing row shows the reason and not just a
// difference.
std::string parsed(std::string_view text) {
  auto source = parse_query_text(text);
  if (!source) return "error: " + source.error().text();
  return query_text(source->query());
}

// The counterpart for texts that must fail: an accepted one shows the query it was read as. The
// error's type is checked apart from its text.
std::string refusal(std::string_view text) {
  auto source = parse_query_text(text);
  if (source) return "accepted: " + query_text(source->query());
  EXPECT_TRUE(source.error().is<err::InvalidQuery>()) << text;
  return source.error().text();
}

// Gives an empty string when n is 0. Used to build nests of an exact depth.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// In the rendering "-" means no filter, each clause follows a bar, and P(...) wraps a filter that
// has a parameter somewhere in it. Values carry their type, so `1` and `1e3` show as Int(1) and
// Float(1000.0). Backticks are gone from paths, which is why a name with a space appears bare.
// OFFSET 0 leaves no trace, but LIMIT 0 does.
TEST(QueryParser, BuildsTheQueryModel) {
  struct Case {
    std::string_view text, query;
  } cases[] = {
      {"", "-"},
      {" \n\t ", "-"},
      {"a == 1", "a == Int(1)"},
      {"a.b.`c d` != \"x\"", "a.b.c d != String(\"x\")"},
      {"`and` == 1", "and == Int(1)"},
      {"a.and == 1", "a.and == Int(1)"},
      {"a.limit.NOT < 2.5", "a.limit.NOT < Float(2.5)"},
      {"x == -5", "x == Int(-5)"},
      {"x == 1e3", "x == Float(1000.0)"},
      {"x <= TRUE OR y >= false", "OR(x <= Bool(true), y >= Bool(false))"},
      {"s CONTAINS \"a\" and s StartsWith \"b\" AND s endswith \"c\"",
       "AND(s CONTAINS String(\"a\"), s STARTSWITH String(\"b\"), s ENDSWITH String(\"c\"))"},
      {"n BETWEEN 1 AND 10", "n BETWEEN Int(1) AND Int(10)"},
      {"n BETWEEN NULL AND 1", "n BETWEEN Null AND Int(1)"},
      {"n IN []", "n IN []"},
      {"n IN [1, \"a\", null, 2.0]", "n IN [Int(1), String(\"a\"), Null, Float(2.0)]"},
      // == NULL and != NULL become IS NULL tests; other operators keep null.
      {"a == NULL", "a IS NULL"},
      {"a != null", "NOT(a IS NULL)"},
      {"a < NULL", "a < Null"},
      {"a IS NULL", "a IS NULL"},
      {"a is not null", "NOT(a IS NULL)"},
      {"a IS NULL AND b != NULL", "AND(a IS NULL, NOT(b IS NULL))"},
      {"a == $0", "P(a == $0)"},
      {"a BETWEEN 1 AND $2", "P(a BETWEEN Int(1) AND $2)"},
      {"a IN [1, $0]", "P(a IN [Int(1), $0])"},
      // One level of And and Or is flattened; other nestings stay.
      {"a == 1 AND (b == 2 AND c == 3)", "AND(a == Int(1), b == Int(2), c == Int(3))"},
      {"(a == 1 AND b == 2) AND c == 3", "AND(a == Int(1), b == Int(2), c == Int(3))"},
      {"(a == 1 OR b == 2) AND c == 3", "AND(OR(a == Int(1), b == Int(2)), c == Int(3))"},
      {"a == 1 OR b == 2 AND c == 3", "OR(a == Int(1), AND(b == Int(2), c == Int(3)))"},
      {"a == 1 OR (b == 2 OR c == 3) OR d == 4", "OR(a == Int(1), b == Int(2), c == Int(3), d == Int(4))"},
      {"NOT NOT a == 1", "NOT(NOT(a == Int(1)))"},
      {"NOT (a == 1 AND b == 2)", "NOT(AND(a == Int(1), b == Int(2)))"},
      {"((a == 1))", "a == Int(1)"},
      // Clauses.
      {"SORT BY a", "- | SORT a"},
      {"sort by a.b DESC, c ASC, `d`", "- | SORT a.b DESC, c, d"},
      {"LIMIT 0", "- | LIMIT 0"},
      {"OFFSET 0", "-"},
      {"a == 1 LIMIT 5 OFFSET 10", "a == Int(1) | LIMIT 5 | OFFSET 10"},
      {"a > 1 SORT BY b DESC LIMIT 9223372036854775807", "a > Int(1) | SORT b DESC | LIMIT 9223372036854775807"},
      {"OFFSET 3", "- | OFFSET 3"},
      {"a == \"\\u{e9}\"", "a == String(\"\xC3\xA9\")"},
      {"\xC3\xA9t\xC3\xA9 == 1", "\xC3\xA9t\xC3\xA9 == Int(1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.query) << c.text;
}

// The position is that of the first token that does not fit, and the end counts as one: `LIMIT`
// has 5 characters, so its missing number is at character 6. In `x == 1.e3` the lexer has already
// split off `1`, so the parser takes x == 1 as complete and stops at the point. A float after
// LIMIT is "a number" on both sides of the message, as tokens are described by kind.
TEST(QueryParser, Refusals) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"and == 1", "at character 1: expected a field name, found `and`"},
      {"a == 1 OFFSET 10 LIMIT 5",
       "at character 18: expected `AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end, found `LIMIT`"},
      {"LIMIT 1.5", "at character 7: expected a number, found a number"},
      {"LIMIT -1", "at character 7: a limit or an offset is not negative"},
      {"OFFSET -1", "at character 8: a limit or an offset is not negative"},
      {"LIMIT $0", "at character 7: expected a number, found `$0`"},
      {"LIMIT", "at character 6: expected a number, found the end"},
      {"LIMIT 1 LIMIT 2",
       "at character 9: expected `AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end, found `LIMIT`"},
      {"LIMIT 1 SORT BY a",
       "at character 9: expected `AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end, found `SORT`"},
      {"x == 1.e3", "at character 7: expected `AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end, found `.`"},
      {"a IN [1,]", "at character 9: expected a value, found `]`"},
      {"a IN [1 2]", "at character 9: expected `,`, found a number"},
      {"a IN 1", "at character 6: expected `[`, found a number"},
      {"a IN [1", "at character 8: expected `,`, found the end"},
      {"a BETWEEN 1 OR 2", "at character 13: expected `AND`, found `OR`"},
      {"a IS 1", "at character 6: expected `NULL`, found a number"},
      {"a IS NOT", "at character 9: expected `NULL`, found the end"},
      {"a", "at character 2: expected a comparison, found the end"},
      {"a = = 1", "at character 3: `=` has no meaning here"},
      {"a NOT 1", "at character 3: expected a comparison, found `NOT`"},
      {"a == b", "at character 6: expected a value, found `b`"},
      {"a == `b`", "at character 6: expected a value, found `b`"},
      {"a == ", "at character 6: expected a value, found the end"},
      {"(a == 1", "at character 8: expected `)`, found the end"},
      {"a. == 1", "at character 4: expected a field name, found `==`"},
      {"a.\"b\" == 1", "at character 3: expected a field name, found a string"},
      {"1 == a", "at character 1: expected a field name, found a number"},
      {"SORT a", "at character 6: expected `BY`, found `a`"},
      {"SORT BY", "at character 8: expected a field name, found the end"},
      {"SORT BY a,", "at character 11: expected a field name, found the end"},
      {"SORT BY desc", "at character 9: expected a field name, found `desc`"},
      {"a == 1 b == 2", "at character 8: expected `AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end, found `b`"},
      {"NOT", "at character 4: expected a field name, found the end"},
      {")", "at character 1: expected a field name, found `)`"},
      // Positions count characters: the second \xC3\xA9 is character 8.
      {"\xC3\xA9 == 1 \xC3\xA9",
       "at character 8: expected `AND`, `OR`, `SORT BY`, `LIMIT`, `OFFSET` or the end, found `\xC3\xA9`"},
      // Lexing comes first: a string that never ends is what a text with an
      // earlier syntax fault reports.
      {"== 1 \"abc", "at character 6: a string does not end"},
      {"x == 9223372036854775808", "at character 6: `9223372036854775808` does not fit in 64 bits"},
      {"x == - 5", "at character 6: `-` has no meaning here"},
      {"a == \"\\u{}\"", "at character 7: `\\u{}` is not a character"},
  };
  for (const Case& c : cases) {
    // The rows leave out the common prefix. The view is copied into a std::string because a
    // literal and a string_view cannot be joined with +.
    EXPECT_EQ(refusal(c.text), "invalid query: " + std::string(c.message)) << c.text;
  }
}

TEST(QueryParser, NestingLimitAtItsEdges) {
  // 47 parentheses or NOTs around a comparison are accepted; 48 are refused at
  // the comparison's first token.
  EXPECT_EQ(parsed(repeat("(", 47) + "a == 1" + repeat(")", 47)), "a == Int(1)");
  // The 48 parentheses take indexes 0 to 47, so the comparison starts at index 48, printed as 49.
  EXPECT_EQ(refusal(repeat("(", 48) + "a == 1" + repeat(")", 48)),
            "invalid query: at character 49: the filter nests more than 48 levels deep");
  // Only acceptance is checked here: 47 NOTs and the comparison make exactly 48 levels.
  auto nots = parse_query_text(repeat("NOT ", 47) + "a == 1");
  ASSERT_TRUE(nots);
  // Each `NOT ` is four characters, so the comparison starts at index 192. In the mixed text
  // below, 24 pieces of five characters put it at 120, printed as 121.
  EXPECT_EQ(refusal(repeat("NOT ", 48) + "a == 1"),
            "invalid query: at character 193: the filter nests more than 48 levels deep");
  // Mixed, and the depth comes back down after each closed group.
  EXPECT_EQ(refusal(repeat("NOT (", 24) + "a == 1" + repeat(")", 24)),
            "invalid query: at character 121: the filter nests more than 48 levels deep");
  // Thirty groups of 40 open 1200 parentheses in all but never more than 40 at a time, so this
  // passes only if each closed group gives its depth back.
  std::string siblings;
  for (int i = 0; i < 30; ++i) siblings += (i ? " AND " : "") + repeat("(", 40) + "a == 1" + repeat(")", 40);
  EXPECT_TRUE(parse_query_text(siblings).has_value());
  // A deep text does not run the parser out of stack.
  EXPECT_EQ(refusal(repeat("(", 100000)),
            "invalid query: at character 49: the filter nests more than 48 levels deep");
}

TEST(QueryParser, FloatsAndInts) {
  // Fits only a text that is a single comparison, as it reads the first operand of the top node
  // without checking what the node is.
  auto operand = [](std::string_view text) {
    auto source = parse_query_text(text);
    EXPECT_TRUE(source) << text;
    // Returned as a copy, since the source that owns the operand ends with the lambda.
    return source->query().filter->as<Filter::Test>()->operands.at(0);
  };
  // The digits without the minus would not fit in 64 bits, so this works only because the sign is
  // part of the number token.
  EXPECT_EQ(operand("x == -9223372036854775808").as_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(operand("x == 1e400").as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(operand("x == 1e-400").as_float(), 0.0);
  // The smallest subnormal is about 4.94e-324, and 5e-324 rounds to it.
  EXPECT_EQ(operand("x == 5e-324").as_float(), std::numeric_limits<double>::denorm_min());
}

TEST(QueryParser, PreparedExactlyWhenTheFilterNamesAParameter) {
  auto inline_query = parse_query_text("a == 1 SORT BY a");
  ASSERT_TRUE(inline_query);
  EXPECT_FALSE(inline_query->is_prepared());
  // A query without a filter has nowhere to name a parameter, so it counts as inline.
  auto no_filter = parse_query_text("LIMIT 3");
  ASSERT_TRUE(no_filter);
  EXPECT_FALSE(no_filter->is_prepared());

  auto prepared = parse_query_text("a == 1 OR NOT (b == 2 AND c IN [3, $4, $1])");
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->is_prepared());
  // First in the order of the text, not the lowest: `$4` stands before `$1`. It is found although
  // it sits inside a list, an AND and a NOT.
  EXPECT_EQ(prepared->query().filter->first_parameter(), 4u);
  // A run of a prepared query shares it; a run of an inline query copies it.
  QuerySource run = prepared->clone();
  // Comparing addresses shows that both sources hold one and the same query object, which equal
  // text could not prove.
  EXPECT_EQ(&run.query(), &prepared->query());
  QuerySource inline_run = inline_query->clone();
  EXPECT_NE(&inline_run.query(), &inline_query->query());
  // The copy lives at another address but has to render the same.
  EXPECT_EQ(query_text(inline_run.query()), query_text(inline_query->query()));
}

// The argument is how many values were given, and they are numbered from 0, so `$n` needs at least
// n + 1 of them.
TEST(QueryModel, CheckParameters) {
  auto filter_of = [](std::string_view text) {
    auto source = parse_query_text(text);
    EXPECT_TRUE(source) << text;
    // Cloned because the source that owns the filter ends with the lambda.
    return source->query().filter->clone();
  };
  Filter one = filter_of("a == $0");
  auto refused = one.check_parameters(0);
  // Fatal, as the next line reads the error.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid query: `$0` names a parameter, and 0 were given");
  EXPECT_TRUE(one.check_parameters(1));

  Filter two = filter_of("a == $1 AND NOT b BETWEEN 1 AND $5");
  // With two values `$1` is covered and `$5` is not; with none, as in the next check, the first
  // one in the text is named. Six cover `$0` to `$5`, and the numbers the filter skips do no harm.
  EXPECT_EQ(two.check_parameters(2).error().text(), "invalid query: `$5` names a parameter, and 2 were given");
  EXPECT_EQ(two.check_parameters(0).error().text(), "invalid query: `$1` names a parameter, and 0 were given");
  EXPECT_TRUE(two.check_parameters(6));

  Filter none = filter_of("a == 1 OR b IS NULL");
  EXPECT_TRUE(none.check_parameters(0));
  EXPECT_EQ(none.first_parameter(), std::nullopt);
}

TEST(QueryModel, TestNodesAndFlattening) {
  auto lit = [](Value v) { return TestOperand::literal(std::move(v)); };
  // Makes a new operand list from any number of values. The fold pushes them from left to right,
  // so the operands keep the order of the arguments.
  auto ops = [&](auto... values) {
    std::vector<TestOperand> out;
    (out.push_back(lit(values)), ...);
    return out;
  };
  // The rewriting to IS NULL belongs to Filter::test, so filters built without the parser get it
  // too. It applies to == and != and leaves IN alone.
  EXPECT_EQ(filter_text(Filter::test(Operator::Eq, {"a"}, ops(Value::null()))), "a IS NULL");
  EXPECT_EQ(filter_text(Filter::test(Operator::Ne, {"a"}, ops(Value::null()))), "NOT(a IS NULL)");
  EXPECT_EQ(filter_text(Filter::test(Operator::In, {"a"}, ops(Value::null()))), "a IN [Null]");
  // Two operands for == cannot come from text, as the parser reads exactly one. The rewriting
  // needs a single null, so this stays as given.
  EXPECT_EQ(filter_text(Filter::test(Operator::Eq, {"a"}, ops(Value::null(), Value::null()))), "a == Null AND Null");

  // Filled by hand because ops wraps each of its values as a literal, and a parameter is not one.
  std::vector<TestOperand> with_param;
  with_param.push_back(TestOperand::parameter(0));
  Filter param = Filter::test(Operator::Eq, {"a"}, std::move(with_param));
  EXPECT_EQ(filter_text(param), "P(a == $0)");

  // An Or inside an And is kept; an And inside an And is opened; so is an
  // empty one.
  auto test = [&](std::string name) { return Filter::test(Operator::Gt, {name}, ops(Value::integer(0))); };
  std::vector<Filter> inner_or;
  inner_or.push_back(test("b"));
  inner_or.push_back(test("c"));
  std::vector<Filter> inner_and;
  inner_and.push_back(test("d"));
  inner_and.push_back(test("e"));
  std::vector<Filter> children;
  children.push_back(test("a"));
  children.push_back(Filter::make_or(std::move(inner_or)));
  children.push_back(Filter::make_and(std::move(inner_and)));
  // Without children of its own, this one leaves nothing behind when it is opened.
  children.push_back(Filter::make_and({}));
  // The NOT stands between the two Ands, so this empty And is not a direct child and stays, shown
  // as AND().
  children.push_back(Filter::make_not(Filter::make_and({})));
  // Five children go in and five come out: the And of d and e adds one, and the empty And takes
  // one away. The order is kept.
  Filter all = Filter::make_and(std::move(children));
  EXPECT_EQ(filter_text(all), "AND(a > Int(0), OR(b > Int(0), c > Int(0)), d > Int(0), e > Int(0), NOT(AND()))");
  // Filters are compared by their text, so this shows that the clone has the same structure and
  // values at each level.
  EXPECT_EQ(filter_text(all.clone()), filter_text(all));
}

}  // namespace
}  // namespace tamsor
