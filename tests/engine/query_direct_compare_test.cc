// The scan's direct comparison (one comparison of a plain field answered on
// the field's bytes) against the general evaluator: on hand-made records,
// well formed and damaged, and on stored records in real scans with the
// field-offset cache cold and warm.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/query_fixture.h"
#include "format/object/record.h"
#include "query/direct_compare.h"
#include "query/evaluate.h"
#include "query/plan.h"
#include "query/query_run.h"

namespace tamsor {
namespace {

using namespace testing;
using Answer = DirectCompare::Answer;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stored as a zigzag varint, either end of the int64 range needs 64 significant bits, and at seven
// bits a byte that takes ten bytes. That is why the cases holding kMax or kMin list `i` as
// undecided.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// "t": a key, a padding field that can push the others far into the record,
// one optional field of each plain kind, fields with defaults (one required,
// one optional), a required field without default, and a list.
Schema direct_schema() {
  Schema s;
  s.version = 1;
  // The tests find a field in a record by the number given here, not by its name. `pad` has number
  // 2, below each tested field, so a record that holds it in number order has the tested fields
  // moved behind it.
  s.collections.push_back(
      collection_of("t", 1,
                    {field("id", scalar(K::Int), 1), field("pad", scalar(K::Bytes), 2, true),
                     field("b", scalar(K::Bool), 3, true), field("i", scalar(K::Int), 4, true),
                     field("f", scalar(K::Float), 5, true), field("s", scalar(K::String), 6, true),
                     field("y", scalar(K::Bytes), 7, true), field("di", scalar(K::Int), 8, false, Value::integer(7)),
                     field("ds", scalar(K::String), 9, true, Value::string("m")), field("ri", scalar(K::Int), 10),
                     field("fz", scalar(K::Float), 11, true, Value::floating(-0.0)),
                     field("tags", FieldType::list(scalar(K::Int)), 12, true)},
                    {}));
  s.next_collection_id = 2;
  return s;
}

// "op path operand..." of a test, for failure messages.
std::string describe(const Filter& f) {
  // Null for an And, Or or Not node, which has no operator of its own to print.
  const Filter::Test* t = f.as<Filter::Test>();
  if (!t) return "(not a test)";
  std::string out(operator_name(t->op));
  for (const std::string& name : t->path) out += " " + name;
  for (const Value& v : t->operands) out += " " + v.debug_text();
  return out;
}

ByteString bytes_of(std::string_view s) { return ByteString(s.begin(), s.end()); }

// Encodes the fields just as given, with no schema consulted. That is what lets a case hold a
// value of the wrong kind or leave out a required field.
std::vector<uint8_t> record_of(std::vector<RecordField> fields) {
  std::vector<uint8_t> out;
  encode_record_fields(fields, out);
  return out;
}

// One record and the answers allowed on it. `record` holds the encoded bytes, so a case can also
// be cut or written by hand.
struct Case {
  std::string name;
  std::vector<uint8_t> record;
  // The fields whose tests may be left undecided (damage, ten-byte
  // numbers, offsets past 64 KiB); every other test must be decided.
  std::string undecided;
};

// Looks for a whole word in a list separated by spaces, so `i` is found in "b i f" but not inside
// "di ds ri". An empty list holds no field name.
bool listed(const std::string& names, const std::string& name) {
  size_t at = 0;
  // The bound includes size() itself: with an empty list the loop runs once, compares an empty
  // word and moves past the end.
  while (at <= names.size()) {
    size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    if (names.compare(at, end - at, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Builds the records by hand. A record is a field count, then for each field its number, a kind
// tag and the value. In the over-long case the bytes 0xD4 0x80 0x00 carry 0x54 and two empty
// groups, which is 84, and zigzag halves it to 42.
std::vector<Case> record_cases() {
  using R = RecordValue;
  std::vector<Case> cases;
  auto add = [&](std::string name, std::vector<RecordField> fields, std::string undecided = "") {
    cases.push_back(Case{std::move(name), record_of(std::move(fields)), std::move(undecided)});
  };
  add("every field", {{1, R::integer(1)},
                      {3, R::boolean(true)},
                      {4, R::integer(42)},
                      {5, R::floating(1.5)},
                      {6, R::string("abc")},
                      {7, R::bytes(ByteString{0, 1})},
                      {8, R::integer(3)},
                      {9, R::string("zz")},
                      {10, R::integer(1)},
                      {11, R::floating(2.0)}});
  // The fields left out here are not listed as undecided, so the direct comparison must itself
  // settle an absent optional field as well as the defaults of `di`, `ds` and `fz`.
  add("only the required", {{1, R::integer(2)}, {10, R::integer(5)}});
  add("negative, -0.0, empty", {{1, R::integer(3)},
                                {3, R::boolean(false)},
                                {4, R::integer(-1)},
                                {5, R::floating(-0.0)},
                                {6, R::string("")},
                                {7, R::bytes({})},
                                {10, R::integer(0)},
                                {11, R::floating(0.0)}});
  // The string is built with its length, because a plain literal would end at the NUL and store
  // just "a". With `ab` and `abd` among the operands, the order has to be decided by the bytes and
  // not by a C string.
  add("NaN, NUL bytes, largest int",
      {{1, R::integer(4)},
       {4, R::integer(kMax)},
       {5, R::floating(kNan)},
       {6, R::string(std::string("a\0b", 3))},
       {7, R::bytes(ByteString{0, 0})},
       {10, R::integer(2)}},
      "i");
  add("infinity, smallest int",
      {{1, R::integer(5)},
       {4, R::integer(kMin)},
       {5, R::floating(kInf)},
       {6, R::string("abd")},
       {10, R::integer(3)},
       {11, R::floating(-kInf)}},
      "i");
  // Zigzag turns 300 into 600 and -300 into 599. Both are above 127, so each takes two varint
  // bytes, where the 42 of the other cases takes one.
  add("two-byte numbers", {{1, R::integer(6)},
                           {4, R::integer(300)},
                           {5, R::floating(0.0)},
                           {6, R::string("ab")},
                           {7, R::bytes(ByteString{0xff})},
                           {8, R::integer(-300)},
                           {10, R::integer(4)}});
  // Each tested field holds a value of another kind, so nothing may be decided. That includes the
  // int 3 stored in the float field `f`: an int operand is accepted for such a field, but a stored
  // int is damage.
  add("tags of other kinds",
      {{1, R::integer(7)},
       {3, R::integer(1)},
       {4, R::floating(1.0)},
       {5, R::integer(3)},
       {6, R::bytes(bytes_of("abc"))},
       {7, R::string("ab")},
       {8, R::string("x")},
       {9, R::integer(1)},
       {10, R::boolean(true)},
       {11, R::string("x")}},
      "b i f s y di ds ri fz");
  // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence whose second byte is absent.
  // The comparison could be made on such bytes, yet the general path refuses them, so a decided
  // answer would hide the damage.
  add("a string that is not UTF-8",
      {{1, R::integer(8)}, {6, R::string("\xff")}, {9, R::string("\xc3")}, {10, R::integer(1)}}, "s ds");
  // `ri` is required and has no default, so its absence is damage. `di` is absent too, but its
  // default of 7 answers for it and it stays decidable.
  add("a required field missing", {{1, R::integer(9)}, {4, R::integer(42)}}, "ri");
  // 40000 is past the signed 16-bit range and still fits the uint16_t that carries a hint, so
  // these fields must be decided with the hint as well as without it.
  add("fields past 32 KiB", {{1, R::integer(10)},
                             {2, R::bytes(ByteString(40000, 1))},
                             {4, R::integer(42)},
                             {5, R::floating(1.5)},
                             {6, R::string("abc")},
                             {10, R::integer(1)}});
  // 70000 no longer fits a 16-bit offset, so tests of the fields stored behind the padding may be
  // left undecided. `f` and the other absent fields are not listed and must still be decided.
  add("fields past 64 KiB",
      {{1, R::integer(11)},
       {2, R::bytes(ByteString(70000, 1))},
       {4, R::integer(42)},
       {6, R::string("abc")},
       {10, R::integer(1)}},
      "i s ri");
  // Cut short inside the string: it and every field after it are damage.
  std::vector<uint8_t> cut =
      record_of({{1, R::integer(12)}, {4, R::integer(42)}, {6, R::string("abcdef")}, {10, R::integer(1)}});
  // The last three bytes are field 10 (number, tag, value), so five bytes take that field and the
  // "ef" of the string. The string then announces six bytes and has four. `b`, `i` and `f` come
  // before it in number order and stay decidable.
  cut.resize(cut.size() - 5);
  cases.push_back(Case{"cut short", cut, "s y di ds ri fz"});
  // 42 in an over-long varint (three bytes where one would do), which
  // records may hold.
  cases.push_back(Case{"over-long number", {2, 4, 4, 0xD4, 0x80, 0x00, 10, 4, 2}, ""});
  return cases;
}

struct FilterCase {
  std::string field;
  std::vector<Value> operands;
};

// The operands repeat values from the records and add near neighbours, so equality, both sides of
// an order and the special floats are each met by some record. Each entry needs at least two
// operands, because comparison_filters() reads the first two.
std::vector<FilterCase> filter_operands() {
  return {
      {"b", {Value::boolean(false), Value::boolean(true)}},
      {"i",
       {Value::integer(42), Value::integer(-1), Value::integer(0), Value::integer(300), Value::integer(kMax),
        Value::integer(kMin)}},
      // An int operand of a float field is compared as a float.
      {"f",
       {Value::floating(1.5), Value::floating(-0.0), Value::floating(0.0), Value::floating(kNan),
        Value::floating(kInf), Value::floating(-kInf), Value::integer(2)}},
      {"s",
       {Value::string("abc"), Value::string(""), Value::string(std::string("a\0b", 3)), Value::string("ab"),
        Value::string("abd"), Value::string("m")}},
      {"y",
       {Value::bytes(ByteString{}), Value::bytes(ByteString{0, 1}), Value::bytes(ByteString{0, 0}),
        Value::bytes(ByteString{0xff})}},
      {"di", {Value::integer(7), Value::integer(3), Value::integer(-300)}},
      {"ds", {Value::string("m"), Value::string("zz")}},
      {"ri", {Value::integer(1), Value::integer(5)}},
      {"fz", {Value::floating(0.0), Value::floating(-0.0), Value::floating(2.0), Value::floating(-kInf)}},
  };
}

// Every comparison and BETWEEN over the operand table.
std::vector<Filter> comparison_filters() {
  // A field with n operands gives 6n comparisons, n - 1 BETWEENs of neighbours and one swapped
  // BETWEEN, 7n in all. The table has 36 operands, which makes 252 filters.
  std::vector<Filter> out;
  const Operator ops[] = {Operator::Eq, Operator::Ne, Operator::Lt, Operator::Le, Operator::Gt, Operator::Ge};
  for (const FilterCase& c : filter_operands()) {
    for (const Value& v : c.operands)
      for (Operator op : ops) out.push_back(test_of(op, {c.field}, {v}));
    for (size_t a = 0; a + 1 < c.operands.size(); ++a)
      out.push_back(test_of(Operator::Between, {c.field}, {c.operands[a], c.operands[a + 1]}));
    // The first pair again with its ends swapped, so each field is tried with the pair both ways
    // round. For `di` the loop gives BETWEEN 7 AND 3, which no value meets, and this gives BETWEEN
    // 3 AND 7.
    out.push_back(test_of(Operator::Between, {c.field}, {c.operands[1], c.operands[0]}));
  }
  return out;
}

// Runs each filter over each record through both paths. A decided answer has to equal the general
// one, and an undecided one is accepted just for the fields that the case lists.
TEST(DirectCompare, AgreesWithTheGeneralEvaluatorOnEveryRecord) {
  QueryDatabase db(direct_schema());
  auto txn = db.read();
  const Schema& schema = db.schema();
  const Collection& t = schema.collections[0];
  const std::vector<Case> cases = record_cases();
  size_t decided = 0;
  for (const Filter& filter : comparison_filters()) {
    const BoundQuery query = bound(filter.clone());
    auto plan = plan_query(schema, t, query);
    ASSERT_TRUE(plan) << plan.error().text();
    const auto direct = DirectCompare::of(*plan);
    ASSERT_TRUE(direct) << describe(filter);
    const Field& tested = *plan->filter->path.first_field;
    // The hint passed below is the offset of the tested field. The view hands it on as the offset
    // of `cache_field`, so the two have to be the same field or the general path would read at the
    // wrong place.
    ASSERT_EQ(plan->cache_field, &tested);
    for (const Case& c : cases) {
      const std::string where = c.name + ": " + describe(filter);
      const uint16_t offset = record_field_offset(c.record, tested.id);
      // With the scan's hint and without one (the record searched).
      for (uint16_t hint : {offset, kFieldOffsetUnknown}) {
        // A new run for each comparison, so nothing remembered from an earlier record can affect
        // the general answer.
        QueryRun run(*txn);
        RecordView view{*txn, t, c.record, plan->cache_field, hint};
        Result<bool> general = matches_record(run, *plan, view, nullptr);
        const Answer answer = direct->test(c.record, hint);
        // The general result is not looked at here: for a listed field it may be an error, as with
        // damage, or a plain answer, as with ten-byte numbers.
        if (answer == Answer::Undecided) {
          EXPECT_TRUE(listed(c.undecided, tested.name)) << where << " hint " << hint;
          continue;
        }
        ++decided;
        // A decision on a record that the general path refuses would turn damage into a silent yes
        // or no. The check also guards the dereference of `general` that follows.
        ASSERT_TRUE(general) << where << ": decided, but the general path fails: " << general.error().text();
        EXPECT_EQ(*general, answer == Answer::Yes) << where << " hint " << hint;
      }
    }
  }
  // Guards against a comparison that gives up too often. 252 filters, 13 records and 2 hints make
  // 6552 tries. The listed fields account for at most 1302 of them, so at least 5250 must be
  // decided.
  EXPECT_GT(decided, 5000u);
}

// The other half of the agreement: where the direct comparison gives up on damage, the general
// path must fail with Corrupted, name the collection and say what is wrong.
TEST(DirectCompare, DamageIsLeftToTheGeneralPathAndItsErrors) {
  QueryDatabase db(direct_schema());
  auto txn = db.read();
  const Schema& schema = db.schema();
  const Collection& t = schema.collections[0];
  struct Expect {
    const char* case_name;
    const char* field;
    const char* detail;
  };
  const Expect expects[] = {
      {"tags of other kinds", "i", "a record holds a value of another type than its field"},
      {"tags of other kinds", "s", "a record holds a value of another type than its field"},
      {"a string that is not UTF-8", "s", "a record holds a string that is not UTF-8"},
      {"a required field missing", "ri", "a record lacks a required field"},
      {"cut short", "s", "a record ends early"},
  };
  const std::vector<Case> cases = record_cases();
  for (const Expect& e : expects) {
    // `case_name` must repeat a name from record_cases() letter for letter, because the iterator
    // found is dereferenced at once.
    const Case& c = *std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.name == e.case_name; });
    // The operand has to suit the field, or planning would refuse the query before any record is
    // looked at. `s` takes a string, and `i` and `ri` take an int.
    Value operand = std::string_view(e.field) == "s" ? Value::string("abc") : Value::integer(1);
    auto plan = plan_query(schema, t, bound(test_of(Operator::Eq, {e.field}, {operand})));
    ASSERT_TRUE(plan);
    const auto direct = DirectCompare::of(*plan);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->test(c.record, kFieldOffsetUnknown), Answer::Undecided) << e.case_name;
    QueryRun run(*txn);
    RecordView view{*txn, t, c.record, plan->cache_field, kFieldOffsetUnknown};
    auto general = matches_record(run, *plan, view, nullptr);
    ASSERT_FALSE(general) << e.case_name;
    EXPECT_EQ(general.error().code(), ErrorCode::Corrupted);
    // The text is searched, not compared whole, since other words stand around the part tested
    // here.
    EXPECT_NE(general.error().text().find(std::string("an object of `t`: ") + e.detail), std::string::npos)
        << general.error().text();
  }
}

TEST(DirectCompare, AppliesOnlyToOneComparisonOfAPlainField) {
  const Schema schema = direct_schema();
  const Collection& t = schema.collections[0];
  // Tells whether a direct comparison can be built from the plan. A plan that fails is reported
  // and then counts as not applicable, so it is not dereferenced.
  auto applies = [&](Filter f) {
    auto plan = plan_query(schema, t, bound(std::move(f)));
    EXPECT_TRUE(plan) << plan.error().text();
    return plan && DirectCompare::of(*plan).has_value();
  };
  EXPECT_TRUE(applies(test_of(Operator::Eq, {"i"}, {Value::integer(1)})));
  EXPECT_TRUE(applies(test_of(Operator::Between, {"s"}, {Value::string("a"), Value::string("b")})));
  EXPECT_TRUE(applies(test_of(Operator::Gt, {"f"}, {Value::integer(3)})));
  EXPECT_FALSE(applies(test_of(Operator::In, {"i"}, {Value::integer(1), Value::integer(2)})));
  EXPECT_FALSE(applies(test_of(Operator::StartsWith, {"s"}, {Value::string("a")})));
  EXPECT_FALSE(applies(test_of(Operator::IsNull, {"i"})));
  EXPECT_FALSE(applies(Filter::make_not(test_of(Operator::Eq, {"i"}, {Value::integer(1)}))));
  // An And around a single test is enough to turn the direct comparison off. The scan test below
  // relies on this to force the general path.
  EXPECT_FALSE(applies(and_of(test_of(Operator::Eq, {"i"}, {Value::integer(1)}))));
  EXPECT_FALSE(applies(
      or_of(test_of(Operator::Eq, {"i"}, {Value::integer(1)}), test_of(Operator::Eq, {"s"}, {Value::string("a")}))));
  EXPECT_FALSE(applies(test_of(Operator::Eq, {"tags"}, {Value::integer(1)})));
  // No filter left: the primary key's range absorbed it.
  EXPECT_FALSE(applies(test_of(Operator::Gt, {"id"}, {Value::integer(1)})));
}

// Stored records, small ones in leaves and large ones (fields past 32 KiB
// and 64 KiB) in overflow runs: each filter gives what the same test inside
// an And gives (an And always takes the general path), cold and warm.
TEST(DirectCompare, ScansAndCountsAgreeWithTheGeneralPathColdAndWarm) {
  QueryDatabase db(direct_schema(), 65536);
  std::vector<Value> objects;
  for (int64_t n = 0; n < 3000; ++n) {
    // The moduli differ, so present, absent and default values mix freely. `i` runs from -5 to 5
    // and is absent when n is a multiple of 5. `ri` is always given, as it is required.
    std::vector<std::pair<std::string, Value>> e{{"id", Value::integer(n)}, {"ri", Value::integer(n % 7)}};
    if (n % 5 != 0) e.emplace_back("i", Value::integer(n % 11 - 5));
    // NaN when n is a multiple of 9, -0.0 when the remainder is 1, and otherwise a half step from
    // 0.0 to 6.0. The filter == 0.0 therefore has to find both zeros.
    if (n % 4 != 0) e.emplace_back("f", Value::floating(n % 9 == 0 ? kNan : n % 9 == 1 ? -0.0 : double(n % 13) / 2));
    if (n % 3 != 0) e.emplace_back("s", Value::string(std::string("k\0", 2) + std::to_string(n % 17)));
    // Remainder 1 modulo 6 means that n is 1 or 7 modulo 12. The first gives true and the second
    // false, so both values occur beside many objects without `b`.
    if (n % 6 == 1) e.emplace_back("b", Value::boolean(n % 4 == 1));
    if (n % 8 == 2) e.emplace_back("di", Value::integer(n % 3));
    // Large records stand next to small ones. Object 7 has `i` equal to 2 and object 8 has 3, so
    // filters below match fields that lie behind the padding.
    if (n % 500 == 7) e.emplace_back("pad", Value::bytes(ByteString(40000, 3)));
    if (n % 500 == 8) e.emplace_back("pad", Value::bytes(ByteString(70000, 4)));
    objects.push_back(object_of(std::move(e)));
  }
  db.put("t", objects);
  const std::vector<std::pair<Operator, std::vector<Value>>> ops = {
      {Operator::Eq, {Value::integer(2)}},
      {Operator::Ne, {Value::integer(2)}},
      {Operator::Lt, {Value::integer(1)}},
      {Operator::Ge, {Value::integer(3)}},
      {Operator::Between, {Value::integer(-2), Value::integer(2)}}};
  std::vector<Filter> filters;
  // The same operators run on an optional field, on one with a default and on a required one.
  // Objects without `di` count as 7, so they meet `>= 3` and `!= 2`.
  for (const auto& [op, values] : ops) {
    filters.push_back(test_of(op, {"i"}, values));
    filters.push_back(test_of(op, {"di"}, values));
    filters.push_back(test_of(op, {"ri"}, values));
  }
  filters.push_back(test_of(Operator::Eq, {"f"}, {Value::floating(0.0)}));
  filters.push_back(test_of(Operator::Gt, {"f"}, {Value::floating(5.0)}));
  filters.push_back(test_of(Operator::Le, {"f"}, {Value::integer(2)}));
  // The literal is split because "\03" would be read as one octal escape. Joined after parsing,
  // the pieces give the three characters k, NUL and 3.
  filters.push_back(test_of(Operator::Eq, {"s"},
                            {Value::string(std::string("k\0"
                                                       "3",
                                                       3))}));
  // Of the suffixes "0" to "16", those below "2" as text are 0, 1 and 10 to 16. The NUL comes
  // before the part that differs, so a comparison that stops there would find none of them.
  filters.push_back(test_of(Operator::Lt, {"s"},
                            {Value::string(std::string("k\0"
                                                       "2",
                                                       3))}));
  filters.push_back(test_of(Operator::Eq, {"b"}, {Value::boolean(true)}));
  for (const Filter& f : filters) {
    const std::string text = describe(f);
    std::vector<int64_t> general;
    // The rounds repeat the same queries, so later ones can use the offsets that earlier scans
    // left in the cache.
    for (int round = 0; round < 3; ++round) {
      auto direct = db.find_ids("t", bound(f.clone()));
      auto slow = db.find_ids("t", bound(and_of(f.clone())));
      ASSERT_TRUE(direct) << text << ": " << direct.error().text();
      ASSERT_TRUE(slow) << text << ": " << slow.error().text();
      EXPECT_EQ(*direct, *slow) << text << " round " << round;
      EXPECT_EQ(*db.count("t", bound(f.clone())), slow->size()) << text;
      // With an offset and a limit, the scan stops inside a leaf.
      auto limited = db.find_ids("t", bound(f.clone(), {}, 3, 5));
      ASSERT_TRUE(limited);
      // Offset 3 and limit 5 select positions 3 to 7. Both ends are clamped to the size: six
      // matches give three ids, and two matches give an empty range instead of an iterator past
      // the end.
      std::vector<int64_t> want(slow->begin() + std::min<std::ptrdiff_t>(3, std::ssize(*slow)),
                                slow->begin() + std::min<std::ptrdiff_t>(8, std::ssize(*slow)));
      EXPECT_EQ(*limited, want) << text;
      // The answer of round 0 is kept, so a later round is compared with it too and not just with
      // the other path, which could go wrong in the same way.
      if (round == 0) general = *slow;
      EXPECT_EQ(*slow, general) << text;
    }
    // Without this, a filter that matches nothing would pass with both paths returning empty
    // lists.
    EXPECT_FALSE(general.empty()) << text;
  }
}

}  // namespace
}  // namespace tamsor
