// The query executor on real files: planning, compilation refusals,
// evaluation on encoded records, index scans in both directions, fetches of
// indexed objects, sorting, counts, the field-offset cache and snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <format>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "engine/query_fixture.h"
#include "format/object/key.h"
#include "format/object/record.h"
#include "query/plan.h"
#include "query/query_run.h"
#include "storage/node_store.h"

namespace tamsor {
namespace {

using namespace testing;

// "people": id (key), age (indexed), name (unique index), tags (indexed
// list), score (float), nick (optional, with a default), note (required).
Schema people_schema() {
  Schema s;
  s.version = 1;
  // An Index lists its id, the field number it covers and whether it is unique. `age`, `name`,
  // `tags` and `g` have indexes 1 to 4. `x`, `score`, `nick` and `big` have none, so tests on them
  // are checked against the records.
  s.collections.push_back(collection_of(
      "people", 1,
      {field("id", scalar(K::Int), 1), field("age", scalar(K::Int), 2, true),
       field("name", scalar(K::String), 3, true), field("tags", FieldType::list(scalar(K::String)), 4, true),
       field("score", scalar(K::Float), 5, true), field("nick", scalar(K::String), 6, true, Value::string("anon")),
       field("g", scalar(K::String), 7, true), field("big", scalar(K::Bytes), 8, true),
       field("x", scalar(K::Int), 9, true)},
      {Index{1, 2, false}, Index{2, 3, true}, Index{3, 4, false}, Index{4, 7, false}}));
  s.next_collection_id = 2;
  s.next_index_id = 5;
  return s;
}

// Adds the id to the given fields, so `more` must not hold one itself. Fields left out are absent
// from the object, which is how the tests make nulls and defaults.
Value person(int64_t id, std::vector<std::pair<std::string, Value>> more = {}) {
  more.emplace_back("id", Value::integer(id));
  return object_of(std::move(more));
}

Plan plan_of(const Schema& s, const BoundQuery& q) {
  auto p = plan_query(s, s.collections[0], q);
  EXPECT_TRUE(p) << p.error().text();
  return std::move(*p);
}

// Encodes one value as a tree key. The status is dropped, so it is meant for values known to
// encode, such as the ints and strings used here.
std::vector<uint8_t> key(const Value& v) {
  std::vector<uint8_t> out;
  (void)encode_key(v, out);
  return out;
}

// One query and what its plan must hold; each optional check runs only
// when it is set.
struct PlanCase {
  enum class Access : uint8_t { PrimaryRange, PrimaryKeys, IndexRanges };

  const char* what;
  std::function<BoundQuery()> query;
  Access access;
  std::optional<std::vector<std::vector<uint8_t>>> primary_keys;
  std::optional<size_t> range_count;  // of the index ranges
  std::optional<Bound> lower;         // of the primary range, or of the first index range
  std::optional<Bound> upper;
  std::optional<uint64_t> index_id;
  std::optional<bool> exact;
  std::optional<bool> may_repeat;
  std::optional<bool> descending;
  std::optional<size_t> tests_left;  // 0: no filter left; n: an And of n tests
  std::optional<bool> range_is_exact;
  std::optional<bool> in_scan_order;
  std::optional<std::string> cache_field;  // empty: none
};

bool holds(const KeyRange& access, PlanCase::Access kind) {
  switch (kind) {
    case PlanCase::Access::PrimaryRange: return std::holds_alternative<PrimaryRange>(access);
    case PlanCase::Access::PrimaryKeys: return std::holds_alternative<PrimaryKeys>(access);
    case PlanCase::Access::IndexRanges: return std::holds_alternative<IndexRanges>(access);
  }
  // Reached just for a value outside the enumerators, since each case above returns.
  return false;
}

// Compares the kind as well as the bytes, because the same key as an included or an excluded bound
// selects different entries.
void expect_bound(const Bound& got, const Bound& want, const char* side) {
  EXPECT_EQ(got.kind, want.kind) << side;
  EXPECT_EQ(got.key, want.key) << side;
}

// Compares the plan with the set expectations. A failed ASSERT leaves this helper but not the test
// that called it, so the cases after it still run.
void expect_plan(const PlanCase& c, const Plan& p) {
  // Has to come first: std::get below throws when the variant holds another kind of access.
  ASSERT_TRUE(holds(p.access, c.access));
  if (c.primary_keys) {
    EXPECT_EQ(std::get<PrimaryKeys>(p.access).keys, *c.primary_keys);
  }
  // `lower`, `upper` and `descending` serve two kinds of access. Here they are held against the
  // primary range, and further down against the index ranges.
  if (const auto* range = std::get_if<PrimaryRange>(&p.access)) {
    if (c.lower) expect_bound(range->lower, *c.lower, "lower");
    if (c.upper) expect_bound(range->upper, *c.upper, "upper");
    if (c.descending) {
      EXPECT_EQ(range->descending, *c.descending);
    }
  }
  if (const auto* r = std::get_if<IndexRanges>(&p.access)) {
    if (c.range_count) {
      ASSERT_EQ(r->ranges.size(), *c.range_count);
    }
    // Guards the access to ranges[0] below, since a case may give a bound without giving
    // `range_count`.
    if (c.lower || c.upper) {
      ASSERT_FALSE(r->ranges.empty());
    }
    if (c.lower) expect_bound(r->ranges[0].lower, *c.lower, "lower");
    if (c.upper) expect_bound(r->ranges[0].upper, *c.upper, "upper");
    if (c.index_id) {
      EXPECT_EQ(r->index.id, *c.index_id);
    }
    if (c.exact) {
      EXPECT_EQ(r->exact, *c.exact);
    }
    if (c.may_repeat) {
      EXPECT_EQ(r->may_repeat, *c.may_repeat);
    }
    if (c.descending) {
      EXPECT_EQ(r->descending, *c.descending);
    }
  }
  // An unset optional compares unequal to 0, so a case that says nothing about the remaining tests
  // skips this check.
  if (c.tests_left == size_t{0}) {
    EXPECT_FALSE(p.filter);
  }
  // The remaining tests are expected under an And even when there is just one of them, so
  // `tests_left = 1` means an And with one child and not a bare test.
  if (c.tests_left && *c.tests_left > 0) {
    ASSERT_TRUE(p.filter);
    EXPECT_EQ(p.filter->kind, PlanFilter::Kind::And);
    EXPECT_EQ(p.filter->children.size(), *c.tests_left);
  }
  if (c.range_is_exact) {
    EXPECT_EQ(p.range_is_exact, *c.range_is_exact);
  }
  if (c.in_scan_order) {
    EXPECT_EQ(p.in_scan_order, *c.in_scan_order);
  }
  if (c.cache_field) {
    // An empty name stands for a plan without a cache field, while an unset one leaves the field
    // unchecked.
    if (c.cache_field->empty()) {
      EXPECT_EQ(p.cache_field, nullptr);
    } else {
      ASSERT_NE(p.cache_field, nullptr);
      EXPECT_EQ(p.cache_field->name, *c.cache_field);
    }
  }
}

// Each case gives a query and the parts of its plan that matter: which tree is read, which tests
// the range absorbs so that they need no check per object, and which ones stay in the filter.
TEST(QueryPlan, ChoosesAccessAbsorbsTestsAndKeepsTheRest) {
  using A = PlanCase::Access;
  // An entry of a non-unique index is the encoded value followed by the primary key, so all
  // entries of one value share a prefix. The successor is the first key behind that whole group:
  // `> 3` starts there, and `<= 10` ends before the one for 10.
  const auto after = [](int64_t v) { return *key_successor(key(Value::integer(v))); };
  const std::vector<PlanCase> cases = {
      {.what = "id == 5 AND age > 3: exact primary key, the age test left",
       .query =
           [] {
             // The key test is fully answered by reading key 5, so just the age test is left.
             // Because a test is left, the access alone does not give the result and
             // `range_is_exact` is false.
             return bound(and_of(test_of(Operator::Eq, {"id"}, {Value::integer(5)}),
                                 test_of(Operator::Gt, {"age"}, {Value::integer(3)})));
           },
       .access = A::PrimaryKeys,
       .primary_keys = std::vector<std::vector<uint8_t>>{key(Value::integer(5))},
       .tests_left = 1,
       .range_is_exact = false,
       .cache_field = "age"},
      {.what = "age > 3 AND age <= 10 AND nick == \"x\": one index range, nick left",
       .query =
           [] {
             // Both age tests merge into one range, since `age` holds a single value that must
             // meet both. `nick` has no index and stays as a test.
             return bound(and_of(test_of(Operator::Gt, {"age"}, {Value::integer(3)}),
                                 test_of(Operator::Le, {"age"}, {Value::integer(10)}),
                                 test_of(Operator::Eq, {"nick"}, {Value::string("x")})));
           },
       .access = A::IndexRanges,
       .range_count = 1,
       .lower = Bound::included(after(3)),
       .upper = Bound::excluded(after(10)),
       .exact = false,
       .tests_left = 1,
       .range_is_exact = false},
      {.what = "age > 3 AND age < 10 alone: nothing left",
       .query =
           [] {
             // With both tests absorbed there is no filter, and the entries in the range are the
             // result itself. A count can then do without reading any record.
             return bound(and_of(test_of(Operator::Gt, {"age"}, {Value::integer(3)}),
                                 test_of(Operator::Lt, {"age"}, {Value::integer(10)})));
           },
       .access = A::IndexRanges,
       .tests_left = 0,
       .range_is_exact = true},
      {.what = "age == 1 AND name == \"b\": the unique index wins over the non-unique one",
       .query =
           [] {
             // Index 2 is the unique one on `name`. A single name leads to at most one object,
             // while any number of people may have age 1.
             return bound(and_of(test_of(Operator::Eq, {"age"}, {Value::integer(1)}),
                                 test_of(Operator::Eq, {"name"}, {Value::string("b")})));
           },
       .access = A::IndexRanges,
       .index_id = 2},
      {.what = "two STARTSWITH on an indexed field: the range comes from the first only",
       .query =
           [] {
             // The prefix "ab" becomes the range from "ab" up to, but without, "ac", where the
             // last byte is raised by one. The narrower "abc" is not used for the range, so it
             // must stay as a test.
             return bound(and_of(test_of(Operator::StartsWith, {"name"}, {Value::string("ab")}),
                                 test_of(Operator::StartsWith, {"name"}, {Value::string("abc")})));
           },
       .access = A::IndexRanges,
       .lower = Bound::included(std::vector<uint8_t>{0x16, 'a', 'b'}),
       .upper = Bound::excluded(std::vector<uint8_t>{0x16, 'a', 'c'}),
       .tests_left = 1},
      {.what = "two ranges on an indexed list: only the chosen one is used",
       .query =
           [] {
             // Merging the two would give the empty range above "m" and below "c", although a list
             // such as ["a", "z"] meets both tests. One is used for the range and the other stays.
             // An object with several matching tags has several entries, hence `may_repeat`.
             return bound(and_of(test_of(Operator::Gt, {"tags"}, {Value::string("m")}),
                                 test_of(Operator::Lt, {"tags"}, {Value::string("c")})));
           },
       .access = A::IndexRanges,
       .may_repeat = true,
       .tests_left = 1},
      {.what = "an Or has no candidate; SORT BY an indexed field reads the index",
       .query =
           [] {
             // Each side of the Or could match objects that the other does not, so no range can be
             // taken from either. The index on `age` is read for its order alone, and the Or is
             // tested on the objects.
             return bound(or_of(test_of(Operator::Eq, {"age"}, {Value::integer(1)}),
                                test_of(Operator::Eq, {"nick"}, {Value::string("b")})),
                          {SortKey{{"age"}, true}});
           },
       .access = A::IndexRanges,
       .descending = true,
       .in_scan_order = true},
      {.what = "SORT BY two keys: the primary range, sorted afterwards",
       .query = [] { return bound(std::nullopt, {SortKey{{"age"}, true}, SortKey{{"id"}, false}}); },
       .access = A::PrimaryRange,
       .in_scan_order = false},
      {.what = "SORT BY id DESC with id > 10: a descending primary range in order",
       .query = [] { return bound(test_of(Operator::Gt, {"id"}, {Value::integer(10)}), {SortKey{{"id"}, true}}); },
       .access = A::PrimaryRange,
       .lower = Bound::excluded(key(Value::integer(10))),
       .descending = true,
       .in_scan_order = true},
      {.what = "id IN [] on the primary key reads nothing",
       .query = [] { return bound(test_of(Operator::In, {"id"}, {})); },
       .access = A::PrimaryKeys,
       .primary_keys = std::vector<std::vector<uint8_t>>{}},
      {.what = "no filter and no sort: the whole collection in key order",
       .query = [] { return bound(std::nullopt); },
       .access = A::PrimaryRange,
       .range_is_exact = false,
       .in_scan_order = true,
       .cache_field = ""},
  };
  // One schema serves all the cases and stays alive for the loop, as the plans point to fields
  // instead of copying them.
  const Schema s = people_schema();
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_plan(c, plan_of(s, c.query()));
  }
}

// Each refused query is compared with its full message. Close neighbours that are allowed, such as
// a filter exactly at the depth limit, are planned too, so that a limit off by one would show.
TEST(QueryPlan, RefusalsNameTheTestExactly) {
  Schema s = people_schema();
  Filter deep = test_of(Operator::Eq, {"age"}, {Value::integer(1)});
  // The test itself is one level, so 23 Nots around it make the 24 that are allowed. The Not added
  // after the successful plan makes 25, which is the first case below.
  for (int i = 0; i < 23; ++i) deep = Filter::make_not(std::move(deep));
  EXPECT_TRUE(plan_query(s, s.collections[0], bound(deep.clone())));
  deep = Filter::make_not(std::move(deep));
  // `message` leaves out the prefix "invalid query: ", which the loop below puts in front. An
  // unset `params` means that no parameters were given at all, which has a message of its own.
  struct Case {
    std::optional<Filter> filter;
    std::vector<SortKey> sort;
    std::optional<std::vector<Value>> params;
    std::string message;
  };
  auto param = [](Operator op, FieldPath path, uint64_t n) {
    return Filter::test(op, std::move(path), {TestOperand::parameter(n)});
  };
  std::vector<Case> cases;
  cases.push_back({std::move(deep), {}, {}, "the filter nests more than 24 levels deep"});
  // 2^53 + 1 has no exact double; rounding would turn it into 9007199254740992 and match the wrong
  // number. An int operand for a float field is thus refused when it would change, while a small
  // one such as 2 is accepted elsewhere.
  cases.push_back({test_of(Operator::Eq, {"score"}, {Value::integer((int64_t{1} << 53) + 1)}),
                   {},
                   {},
                   "`score` holds a float, and the query tests it with `==` against Int(9007199254740993)"});
  cases.push_back({test_of(Operator::Eq, {"age"}, {Value::floating(1.5)}),
                   {},
                   {},
                   "`age` holds an int, and the query tests it with `==` against Float(1.5)"});
  // Parameters count from 0, so two values serve `$0` and `$1`, and `$2` is the first number out
  // of range.
  cases.push_back({param(Operator::Eq, {"age"}, 2),
                   {},
                   std::vector<Value>{Value::integer(1), Value::integer(2)},
                   "`$2` names a parameter, and 2 were given"});
  cases.push_back(
      {param(Operator::Eq, {"age"}, 0), {}, {}, "`$0` has no value: a prepared query runs with its parameters"});
  // A null has no place in an order, so `<` refuses it. The check depends on the value, which is
  // known just when the parameters are given.
  cases.push_back({param(Operator::Lt, {"age"}, 0),
                   {},
                   std::vector<Value>{Value()},
                   "`age` is tested with `<` against null, which only `==` and `!=` do"});
  cases.push_back(
      {std::nullopt, {SortKey{{"tags"}, false}}, {}, "`tags` holds several values, so it cannot be sorted by"});
  cases.push_back({test_of(Operator::StartsWith, {"big"}, {Value::string("a")}),
                   {},
                   {},
                   "`STARTSWITH` tests strings, and `big` holds bytes or it is tested against String(\"a\")"});
  // `x` is a field of the collection, yet it cannot be reached through `age`: the second name is
  // looked up in what the first one leads to, and an int leads nowhere.
  cases.push_back({test_of(Operator::Eq, {"age", "x"}, {Value::integer(1)}),
                   {},
                   {},
                   "`age.x` goes on past `age`, which has no fields"});
  cases.push_back({test_of(Operator::Eq, {"nope"}, {Value::integer(1)}),
                   {},
                   {},
                   "`nope` names `nope`, which is not a field there"});
  // `a` is not a field of this schema, so the expected message also shows that the length is
  // checked before any name is looked up.
  FieldPath long_path(33, "a");
  cases.push_back(
      {test_of(Operator::Eq, long_path, {Value::integer(1)}), {}, {}, "a path has at most 32 names, and one has 33"});
  // Built from the Test itself with one value where BETWEEN needs two, so the planner is the one
  // that counts the operands.
  Filter between(Filter::Test{Operator::Between, {"age"}, {Value::integer(1)}});
  cases.push_back({std::move(between), {}, {}, "`BETWEEN` on `age` has the wrong number of values"});
  // The cases are not const because each filter is moved into its query.
  for (Case& c : cases) {
    auto p = plan_query(s, s.collections[0], bound(std::move(c.filter), c.sort, 0, std::nullopt, c.params));
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().text(), "invalid query: " + c.message);
  }
  // A null parameter with == and != becomes IS NULL and NOT IS NULL.
  auto p = plan_query(s, s.collections[0],
                      bound(param(Operator::Ne, {"age"}, 0), {}, 0, std::nullopt, std::vector<Value>{Value()}));
  ASSERT_TRUE(p);
  // `!= null` turns into a Not around the null test. Read as an ordinary comparison it would match
  // nothing, as comparisons with an absent value do not hold.
  EXPECT_EQ(p->filter->kind, PlanFilter::Kind::Not);
}

// Three people cover the awkward values: an absent age, an empty list, a list of equal elements,
// NaN, -0.0, an empty name and a default nick. The expected ids state the rules for each.
TEST(QueryFind, EvaluatesEncodedRecordsLikeTheirValues) {
  QueryDatabase db(people_schema());
  db.put("people",
         {person(1, {{"age", Value::integer(3)},
                     {"tags", Value::list({Value::string("a"), Value::string("x")})},
                     {"score", Value::floating(std::nan(""))},
                     {"name", Value::string("bob")}}),
          person(2, {{"tags", Value::list({Value::string("x"), Value::string("x")})},
                     {"score", Value::floating(-0.0)},
                     {"nick", Value::string("zed")}}),
          person(3, {{"tags", Value::list({})}, {"score", Value::floating(1.0)}, {"name", Value::string("")}})});
  auto ids = [&](Filter f) {
    auto r = db.find_ids("people", bound(std::move(f)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<int64_t>{};
  };
  using V = std::vector<int64_t>;
  // Just person 1 has an age, and it is 3. An absent value does not meet `!=` either, so the
  // result is empty. The Not on the next line reverses the false `==` of 2 and 3 and does return
  // them.
  EXPECT_EQ(ids(test_of(Operator::Ne, {"age"}, {Value::integer(3)})), V{});
  EXPECT_EQ(ids(Filter::make_not(test_of(Operator::Eq, {"age"}, {Value::integer(3)}))), (V{2, 3}));
  EXPECT_EQ(ids(test_of(Operator::Eq, {"tags"}, {Value::string("x")})), (V{1, 2}));
  // A list meets `!=` when some element differs. Person 1 has "a" beside "x", person 2 has nothing
  // but "x", and the empty list of person 3 has no element to meet the test.
  EXPECT_EQ(ids(test_of(Operator::Ne, {"tags"}, {Value::string("x")})), (V{1}));
  // An empty list is a present value, so person 3 is not null here.
  EXPECT_EQ(ids(test_of(Operator::IsNull, {"tags"})), V{});
  // Each string contains the empty one, including the empty name of person 3. Person 2 has no name
  // and is left out.
  EXPECT_EQ(ids(test_of(Operator::Contains, {"name"}, {Value::string("")})), (V{1, 3}));
  EXPECT_EQ(ids(test_of(Operator::Eq, {"score"}, {Value::floating(1.0)})), (V{3}));
  // NaN is ordered above all other floats, so it is greater than 1e308, unlike in the arithmetic
  // of C++.
  EXPECT_EQ(ids(test_of(Operator::Gt, {"score"}, {Value::floating(1e308)})), (V{1}));
  // Person 2 holds -0.0, which has other bits than 0.0 and must still be equal to it.
  EXPECT_EQ(ids(test_of(Operator::Eq, {"score"}, {Value::floating(0.0)})), (V{2}));
  // Persons 1 and 3 store no nick, so they are tested with the default "anon".
  EXPECT_EQ(ids(test_of(Operator::Eq, {"nick"}, {Value::string("anon")})), (V{1, 3}));
  // An And without tests holds for each object and an Or without tests for none.
  EXPECT_EQ(ids(and_of()), (V{1, 2, 3}));
  EXPECT_EQ(ids(or_of()), V{});
  // The unique-index shortcut and the primary-key shortcut.
  EXPECT_EQ(ids(test_of(Operator::Eq, {"name"}, {Value::string("bob")})), (V{1}));
  EXPECT_EQ(ids(test_of(Operator::Eq, {"id"}, {Value::integer(9)})), V{});
  // A key of another kind is not looked up; the planner refuses it.
  auto wrong = db.find_ids("people", bound(test_of(Operator::Eq, {"id"}, {Value::string("1")})));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::InvalidQuery);
}

// Writes damage straight into the trees and checks that queries fail with the database path and
// the collection. It also fixes which queries notice: those that read the damaged object, but not
// a count answered from the index.
TEST(QueryFind, DamageIsReportedWithTheCollectionAndThePath) {
  QueryDatabase db(people_schema());
  db.put("people", {person(1, {{"age", Value::integer(3)}, {"name", Value::string("a")}})});
  const std::string path = db.instance()->path();
  {
    auto txn = WriteTxn::begin(db.instance());
    ASSERT_TRUE(txn);
    // An index entry whose object is missing, and a record that lacks "id".
    std::vector<uint8_t> entry = key(Value::integer(3));
    auto pk = key(Value::integer(77));
    entry.insert(entry.end(), pk.begin(), pk.end());
    ASSERT_TRUE((*txn)->put(index_tree_name(1).bytes(), entry, {}));
    ASSERT_TRUE((*txn)->put(index_tree_name(2).bytes(), key(Value::string("ghost")), pk));
    // A field count of 0: a well-formed record without any field, which makes its required `id`
    // the thing that is missing.
    std::vector<uint8_t> record{0};
    ASSERT_TRUE((*txn)->put(record_tree_name(1).bytes(), key(Value::integer(5)), record));
    // The queries below open their own reads, so the damage has to be committed before they can
    // meet it.
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  const std::string missing =
      std::format("`{}` is damaged: an index of `people` names an object that is not there", path);
  // Object 1 also has age 3 and is sound, yet the query fails as a whole instead of returning the
  // part it could read.
  auto r = db.find_ids("people", bound(test_of(Operator::Eq, {"age"}, {Value::integer(3)})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Corrupted);
  EXPECT_EQ(r.error().text(), missing);
  r = db.find_ids("people", bound(test_of(Operator::Eq, {"name"}, {Value::string("ghost")})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), missing);
  // An exact count reads no record, so it counts the entry.
  EXPECT_EQ(*db.count("people", bound(test_of(Operator::Eq, {"age"}, {Value::integer(3)}))), 2u);
  // The test on `g` cannot be answered from the `age` index, so this count has to fetch the
  // objects and runs into the missing one.
  auto n = db.count(
      "people", bound(and_of(test_of(Operator::Eq, {"age"}, {Value::integer(3)}), test_of(Operator::IsNull, {"g"}))));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), missing);
  // An Or offers no index range, so the records themselves are scanned. Object 1 passes without a
  // match, and then record 5 is asked for its `id`.
  r = db.find_ids("people", bound(or_of(test_of(Operator::Eq, {"id"}, {Value::integer(9)}),
                                        test_of(Operator::Eq, {"nick"}, {Value::string("x")}))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            std::format("`{}` is damaged: an object of `people`: a record lacks a required field", path));
}

// Reading an index backwards would also reverse the ids inside a group of equal values. The result
// must have the groups falling but the ids in each group rising, even when a group is long.
TEST(QueryFind, DescendingIndexGroupsComeOutInPrimaryKeyOrder) {
  QueryDatabase db(people_schema());
  // Long values spread the index entries of a group over several leaves.
  const std::vector<size_t> sizes{15, 16, 17, 40, 1};
  std::vector<Value> objects;
  std::vector<std::pair<std::string, int64_t>> expected;
  int64_t id = 1000;
  // 89 objects in groups of 15, 16, 17, 40 and 1. The ids run down from 993 to 377, so the last
  // group has the lowest id.
  for (size_t g = 0; g < sizes.size(); ++g) {
    std::string value = std::string(300, char('a' + g));
    for (size_t i = 0; i < sizes[g]; ++i) {
      id -= 7;  // ids fall while values rise: the index order is not id order
      objects.push_back(person(id, {{"g", Value::string(value)}}));
      expected.emplace_back(value, id);
    }
  }
  db.put("people", objects);
  // The expected order: values falling, and among equal values the ids rising.
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<int64_t> want;
  for (auto& e : expected) want.push_back(e.second);
  auto got = db.find_ids("people", bound(std::nullopt, {SortKey{{"g"}, true}}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
  // The same through a bounded range, with LIMIT cutting a large group.
  auto limited =
      db.find_ids("people", bound(test_of(Operator::Lt, {"g"}, {Value::string("e")}), {SortKey{{"g"}, true}}, 3, 40));
  // The bound "e" is less than the stored run of 300 e's, so the single object of that group falls
  // outside, and the groups a to d remain with 88 objects.
  ASSERT_TRUE(limited) << limited.error().text();
  // `want` starts with the one object of group e, which the range leaves out, and then come the 3
  // that the offset skips. The 40 ids taken are 37 of group d and 3 of group c, so the limit ends
  // inside a group.
  std::vector<int64_t> tail(want.begin() + 1 + 3, want.begin() + 1 + 3 + 40);
  EXPECT_EQ(*limited, tail);
  // The count respects offset and limit as well: 88 matches less 3 would leave 85, and the limit
  // cuts that to 40.
  EXPECT_EQ(*db.count("people", bound(test_of(Operator::Lt, {"g"}, {Value::string("e")}), {}, 3, 40)), 40u);
}

// `x` has no index and there are two sort keys, so the objects are collected and sorted. The
// result is held against a plain model for offsets and limits at and beyond the ends.
TEST(QueryFind, SortsAndCountsWithOffsetsAndLimits) {
  QueryDatabase db(people_schema());
  std::vector<Value> objects;
  for (int64_t i = 0; i < 600; ++i)
    objects.push_back(person(i, {{"age", Value::integer(i % 7)}, {"x", Value::integer((i * 37) % 101)}}));
  db.put("people", objects);
  // Values of `x` below 10 come up at least 50 times in 600, so at most 550 objects match. Offsets
  // of 599 and more therefore lie past the end and must give an empty result, not an error.
  for (uint64_t offset : {0u, 1u, 20u, 599u, 600u, 700u}) {
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                          std::optional<uint64_t>(1), std::optional<uint64_t>(300)}) {
      // Builds a new query for each use, once for the find and once for the count.
      auto q = [&] {
        return bound(test_of(Operator::Ge, {"x"}, {Value::integer(10)}),
                     {SortKey{{"x"}, true}, SortKey{{"age"}, false}}, offset, limit);
      };
      auto got = db.find_ids("people", q());
      ASSERT_TRUE(got) << got.error().text();
      auto n = db.count("people", q());
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, got->size());
      // Check the order by hand.
      std::vector<std::tuple<int64_t, int64_t, int64_t>> rows;
      // `x` is negated so that an ordinary rising sort puts it in falling order. `age` then rises,
      // and the id as last member settles ties the way the query is expected to.
      for (int64_t i = 0; i < 600; ++i)
        if ((i * 37) % 101 >= 10) rows.emplace_back(-((i * 37) % 101), i % 7, i);
      std::sort(rows.begin(), rows.end());
      std::vector<int64_t> want;
      // An offset past the end skips the loop, and a limit of 0 stops it before the first row.
      for (size_t i = offset; i < rows.size() && (!limit || want.size() < *limit); ++i)
        want.push_back(std::get<2>(rows[i]));
      EXPECT_EQ(*got, want) << offset;
    }
  }
}

// One snapshot is queried before, during and after a write. The first two scans compare cold and
// warm offsets, and the later ones check that neither the cache nor the commit changes what the
// snapshot sees.
TEST(QueryFind, WarmOffsetCacheGivesTheSameResultsAndSnapshotsHoldStill) {
  QueryDatabase db(people_schema());
  std::vector<Value> objects;
  for (int64_t i = 0; i < 400; ++i) {
    std::vector<std::pair<std::string, Value>> e{{"x", Value::integer(i % 5)}};
    // `big` has number 8 and `x` number 9, so `x` lies behind it, past 32 KiB here and past 64 KiB
    // in the next line. Objects 1, 101, 201 and 301 also match x == 1, so far fields are part of
    // the result.
    if (i % 100 == 1) e.emplace_back("big", Value::bytes(ByteString(33000, 1)));
    if (i % 100 == 2) e.emplace_back("big", Value::bytes(ByteString(66000, 2)));
    objects.push_back(person(i, std::move(e)));
  }
  db.put("people", objects);
  auto q = [] { return bound(test_of(Operator::Eq, {"x"}, {Value::integer(1)})); };
  auto snapshot = db.read();
  auto first = db.find_ids(*snapshot, "people", q());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 80u);
  const auto& cache = *db.instance()->store().field_offsets;
  // Taken after the first scan. The second may add offsets but must not lose any, and its answer
  // has to stay the same.
  const size_t cached = cache.entry_count();
  auto second = db.find_ids(*snapshot, "people", q());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_GT(cache.entry_count(), 0u);
  EXPECT_GE(cache.entry_count(), cached);

  // A writer changes the tree; the old snapshot still sees its own commit,
  // and the writer sees its changes.
  auto txn = WriteTxn::begin(db.instance());
  ASSERT_TRUE(txn);
  // One match is added and another is deleted, so the size stays 80 and the total stays 400. The
  // last id, 1000, is what shows that the writer sees its own changes.
  ASSERT_TRUE(put_object(**txn, db.schema(), "people", person(1000, {{"x", Value::integer(1)}})));
  // Removes the record from its tree directly. That is enough for the queries here, because a test
  // on `x` has no index and reads that tree.
  ASSERT_TRUE((*txn)->delete_key(record_tree_name(1).bytes(), key(Value::integer(1)), DeleteMode::IfPresent));
  auto in_writer = db.find_ids(**txn, "people", q());
  ASSERT_TRUE(in_writer);
  EXPECT_EQ(in_writer->size(), 80u);
  EXPECT_EQ(in_writer->back(), 1000);
  EXPECT_EQ(*count_objects(**txn, db.schema(), db.collection("people"), q()), 80u);
  EXPECT_EQ(*count_objects(**txn, db.schema(), db.collection("people"), bound(std::nullopt)), 400u);
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  // The scan of the writer and the commit both lie behind it, and the snapshot must still return
  // object 1 and not object 1000.
  auto third = db.find_ids(*snapshot, "people", q());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(db.find_ids("people", q())->back(), 1000);
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// The number given to a link is the id of the collection it leads to, here `people`. `owner` is a
// single link and `owners` a list of links. There are no indexes, so the tests on links are
// checked on the records.
Schema linked_schema() {
  Schema s;
  s.version = 1;
  s.collections.push_back(collection_of("pets", 1,
                                        {field("id", scalar(K::Int), 1), field("owner", FieldType::link(2), 2, true),
                                         field("owners", FieldType::list(FieldType::link(2)), 3, true)},
                                        {}));
  s.collections.push_back(collection_of("people", 2,
                                        {field("id", scalar(K::Int), 1), field("name", scalar(K::String), 2, true),
                                         field("age", scalar(K::Int), 3, true)},
                                        {}));
  s.next_collection_id = 3;
  s.next_index_id = 1;
  return s;
}

// A path such as owner.name goes from the stored key to the object and on to its field. Pet 10 has
// sound links, pet 11 has links to a person 99 who does not exist, and pet 12 has no owner.
TEST(QueryLinks, PathsFollowLinksAndListsOfLinks) {
  QueryDatabase db(linked_schema());
  db.put("people",
         {object_of({{"id", Value::integer(1)}, {"name", Value::string("x")}, {"age", Value::integer(2)}}),
          object_of({{"id", Value::integer(2)}, {"name", Value::string("y")}, {"age", Value::integer(9)}})});
  db.put("pets", {object_of({{"id", Value::integer(10)},
                             {"owner", Value::integer(1)},
                             {"owners", Value::list({Value::integer(1), Value::integer(2)})}}),
                  object_of({{"id", Value::integer(11)},
                             {"owner", Value::integer(99)},
                             {"owners", Value::list({Value::integer(99), Value::integer(1)})}}),
                  object_of({{"id", Value::integer(12)}, {"owners", Value::list({})}})});
  using V = std::vector<int64_t>;
  auto ids = [&](Filter f, std::vector<SortKey> sort = {}) {
    auto r = db.find_ids("pets", bound(std::move(f), std::move(sort)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : V{};
  };
  EXPECT_EQ(ids(test_of(Operator::Eq, {"owner", "name"}, {Value::string("x")})), V{10});
  // A link to a missing object gives null, just as an absent link does. It is not treated as
  // damage, unlike an index entry without its object.
  EXPECT_EQ(ids(test_of(Operator::IsNull, {"owner", "name"})), (V{11, 12}));
  // Over a list of links some linked object has to meet the test. Pet 10 does so through person 2,
  // aged 9. Pet 11 reaches just person 1, aged 2, since 99 leads nowhere.
  EXPECT_EQ(ids(test_of(Operator::Gt, {"owners", "age"}, {Value::integer(3)})), V{10});
  EXPECT_EQ(ids(test_of(Operator::Lt, {"owners", "age"}, {Value::integer(3)})), (V{10, 11}));
  // A path that ends at the link compares the stored key itself, so person 99 need not exist.
  EXPECT_EQ(ids(test_of(Operator::Eq, {"owner"}, {Value::integer(99)})), V{11});
  // Pet 10 sorts by age 2. For pets 11 and 12 the path gives null, which comes last in falling
  // order, and the tie between them is settled by the rising id.
  EXPECT_EQ(ids(test_of(Operator::Ge, {"id"}, {Value::integer(0)}), {SortKey{{"owner", "age"}, true}}),
            (V{10, 11, 12}));

  // A link that holds a key of another kind than its target's.
  {
    auto txn = WriteTxn::begin(db.instance());
    ASSERT_TRUE(txn);
    // The record is encoded by hand, as the point is a link value that does not fit: a string key,
    // where the keys of `people` are ints.
    std::vector<RecordField> fields;
    fields.push_back(RecordField{1, RecordValue::integer(13)});
    fields.push_back(RecordField{2, RecordValue::link(RecordValue::string("zz"))});
    std::vector<uint8_t> record;
    encode_record_fields(fields, record);
    ASSERT_TRUE((*txn)->put(record_tree_name(1).bytes(), key(Value::integer(13)), record));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // A key of the wrong kind can belong to no object of the target, so it is reported as damage and
  // not taken for a missing person.
  auto r = db.find_ids("pets", bound(test_of(Operator::Eq, {"owner", "name"}, {Value::string("x")})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            std::format("`{}` is damaged: a link to `people` holds a key of another type", db.instance()->path()));
}

// One QueryRun serves a long series of fetches in mixed order, so what it keeps from one fetch is
// present in the next. Each fetch must still deliver the right record, and a missing object must
// be an error.
TEST(QueryRunState, FetchesReuseTheirDescentAndReportMissingObjects) {
  QueryDatabase db(people_schema());
  std::vector<Value> objects;
  // Even ids are stored and odd ones are not, so id 7 below is missing in the middle of existing
  // keys.
  for (int64_t i = 0; i < 3000; i += 2) objects.push_back(person(i, {{"g", Value::string(std::string(100, 'g'))}}));
  db.put("people", objects);
  auto txn = db.read();
  const Collection& c = db.collection("people");
  QueryRun run(*txn);
  std::mt19937_64 rng(3);
  // The same key twice, then the last one, the middle, back near the start and the middle again:
  // repeats and jumps in both directions. The generator has a fixed seed, so the 300 that follow
  // are the same on each run.
  std::vector<int64_t> order{0, 0, 2998, 1500, 2, 1498};
  for (int i = 0; i < 300; ++i) order.push_back(int64_t(rng() % 1500) * 2);
  for (int64_t id : order) {
    // -1 is no stored id, so a fetch that succeeds without calling back is caught by the
    // comparison below.
    int64_t seen = -1;
    auto s = run.fetch_indexed_object(c, key(Value::integer(id)), std::nullopt,
                                      [&](ByteView record, uint16_t hint) -> Status {
                                        // The record was looked up by its key and not met in a
                                        // scan, so no offset is known and the receiver has to
                                        // search for its field.
                                        EXPECT_EQ(hint, kFieldOffsetUnknown);
                                        seen = (*find_record_field(record, 1))->int_value;
                                        return {};
                                      });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(seen, id);
  }
  auto missing = run.fetch_indexed_object(c, key(Value::integer(7)), std::nullopt,
                                          [](ByteView, uint16_t) -> Status { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text(),
      std::format("`{}` is damaged: an index of `people` names an object that is not there", db.instance()->path()));
  // A record at hand is handed on without a read.
  const uint64_t fetched = run.fetches();
  // Three bytes that are in no tree, under a key that does not exist. Success, together with an
  // unchanged fetch counter, shows that they were passed on without a lookup, along with the hint
  // of 5.
  std::vector<uint8_t> record{1, 2, 3};
  ASSERT_TRUE(run.fetch_indexed_object(c, key(Value::integer(7)), QueryRun::AtHand{record, 5},
                                       [](ByteView r, uint16_t hint) -> Status {
                                         EXPECT_EQ(r.size(), 3u);
                                         EXPECT_EQ(hint, 5);
                                         return {};
                                       }));
  EXPECT_EQ(run.fetches(), fetched);

  // A collection whose record tree does not exist.
  Collection other = c;
  // The changed id makes the copy name a record tree that was not created. A fresh run is used, so
  // it holds nothing from the fetches above.
  other.id = 50;
  QueryRun fresh(*txn);
  auto none = fresh.fetch_indexed_object(other, key(Value::integer(0)), std::nullopt,
                                         [](ByteView, uint16_t) -> Status { return {}; });
  ASSERT_FALSE(none);
  // An index entry that leads to a tree that is not there is damage, just like a missing object. A
  // scan of a collection without trees gives an empty result instead, as tested further down.
  EXPECT_EQ(none.error().code(), ErrorCode::Corrupted);
}

// An object has an index entry for each of its different tags, so one query can meet it several
// times. Finds and counts must take it once.
TEST(QueryFind, IndexScansSkipRepeatedKeysAndCountOnce) {
  QueryDatabase db(people_schema());
  db.put("people", {person(1, {{"tags", Value::list({Value::string("a"), Value::string("b")})}}),
                    person(2, {{"tags", Value::list({Value::string("b")})}}),
                    person(3, {{"tags", Value::list({Value::string("c"), Value::string("a")})}})});
  using V = std::vector<int64_t>;
  // The two values match four entries, a for 1 and 3 and b for 1 and 2, yet there are three
  // objects. In entry order they would come as 1, 3, 2; the expected order is that of the ids.
  auto q = [] { return bound(test_of(Operator::In, {"tags"}, {Value::string("a"), Value::string("b")})); };
  EXPECT_EQ(*db.find_ids("people", q()), (V{1, 2, 3}));
  EXPECT_EQ(*db.count("people", q()), 3u);
  auto range = [] { return bound(test_of(Operator::Ge, {"tags"}, {Value::string("a")})); };
  // From "a" upwards there are five entries, since object 3 is met again under "c". The count must
  // not be the number of entries here, although the range alone answers the test.
  EXPECT_EQ(*db.find_ids("people", range()), (V{1, 2, 3}));
  EXPECT_EQ(*db.count("people", range()), 3u);
  // LIMIT 0 reads nothing but still plans.
  EXPECT_EQ(*db.find_ids("people", bound(std::nullopt, {}, 0, 0)), V{});
  // The unknown field is still reported, so LIMIT 0 does not hide a mistake in the query.
  EXPECT_FALSE(db.find_ids("people", bound(test_of(Operator::Eq, {"nope"}, {Value::integer(1)}), {}, 0, 0)));
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// The cache may take offsets from a leaf just when the scan has gone through it to the end. The
// three limits stop the same scan ever later, and the entry count shows what was handed over.
TEST(QueryFind, OnlyFinishedLeavesGiveTheirOffsetsToTheCache) {
  QueryDatabase db(people_schema());
  std::vector<Value> objects;
  for (int64_t i = 0; i < 2000; ++i) objects.push_back(person(i, {{"x", Value::integer(i % 5)}}));
  db.put("people", objects);
  const auto& cache = *db.instance()->store().field_offsets;
  auto q = [](std::optional<uint64_t> limit) {
    return bound(test_of(Operator::Eq, {"x"}, {Value::integer(0)}), {}, 0, limit);
  };
  // Stopped inside the first leaf: nothing finished.
  EXPECT_EQ(db.find_ids("people", q(1))->size(), 1u);
  EXPECT_EQ(cache.entry_count(), 0u);
  // The hundredth match is object 495, so the scan has passed some leaves completely. The scan
  // without a limit finishes more of them, and the count must grow again.
  EXPECT_EQ(db.find_ids("people", q(100))->size(), 100u);
  const size_t part = cache.entry_count();
  EXPECT_GT(part, 0u);
  auto all = db.find_ids("people", q(std::nullopt));
  EXPECT_EQ(all->size(), 400u);
  EXPECT_GT(cache.entry_count(), part);
  // Warm: the same answer from the cached offsets.
  EXPECT_EQ(*db.find_ids("people", q(std::nullopt)), *all);
  EXPECT_EQ(*db.count("people", q(std::nullopt)), 400u);
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// Records whose tested field lies past 32 KiB or 64 KiB are read from
// overflow runs, beside leaves whose offsets the cache keeps.
TEST(QueryFind, FieldsFarIntoTheRecordAreFoundWithAndWithoutCachedOffsets) {
  QueryDatabase db(people_schema(), 65536);
  std::vector<Value> objects;
  for (int64_t i = 0; i < 8000; ++i) {
    std::vector<std::pair<std::string, Value>> e{{"x", Value::integer(i % 3)}};
    // `x` has the higher number and so lies behind `big`. The three sizes put it past 32 KiB,
    // below that mark, and past 64 KiB. Object 30 and object 801 match x == 0, so such records are
    // in the expected result.
    if (i % 400 == 1) e.emplace_back("big", Value::bytes(ByteString(33000, 7)));
    if (i % 400 == 2) e.emplace_back("big", Value::bytes(ByteString(20000, 7)));
    if (i == 30) e.emplace_back("big", Value::bytes(ByteString(70000, 8)));
    objects.push_back(person(i, std::move(e)));
  }
  db.put("people", objects);
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 8000; ++i)
    if (i % 3 == 0) want.push_back(i);
  auto q = [] { return bound(test_of(Operator::Eq, {"x"}, {Value::integer(0)})); };
  const auto& cache = *db.instance()->store().field_offsets;
  // The first round fills the cache and the later ones run with it. Each must give the same ids,
  // also for records whose offset is too large for a 16-bit hint.
  for (int round = 0; round < 3; ++round) {
    auto got = db.find_ids("people", q());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want) << round;
    EXPECT_EQ(*db.count("people", q()), want.size());
  }
  EXPECT_GT(cache.entry_count(), 0u);
  // Sorting by the far field reads it through the cached offsets too.
  auto sorted = db.find_ids("people", bound(std::nullopt, {SortKey{{"x"}, true}}, 0, 5));
  // The highest `x` is 2, and equal values come by rising id: 2, 5, 8, 11, 14. Object 2 is one of
  // those with a `big` of 20000 bytes.
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<int64_t>{2, 5, 8, 11, 14}));
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// A reader thread repeats one query on a fixed snapshot while this thread commits five times. Each
// answer must equal the first, although the cache and the files are shared with the writer.
TEST(QueryFind, AScanOnAnotherThreadSeesOnlyItsSnapshotWhileWritersCommit) {
  QueryDatabase db(people_schema());
  std::vector<Value> objects;
  for (int64_t i = 0; i < 1500; ++i)
    objects.push_back(person(i, {{"x", Value::integer(i % 4)}, {"age", Value::integer(i % 9)}}));
  db.put("people", objects);
  auto snapshot = db.read();
  auto q = [] { return bound(test_of(Operator::Eq, {"x"}, {Value::integer(2)}), {SortKey{{"age"}, true}}); };
  auto first = db.find_ids(*snapshot, "people", q());
  ASSERT_TRUE(first);
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  // The loop goes on until the writer is done and at least three scans have run, so a fast writer
  // cannot end it early. A failed ASSERT leaves the lambda and so ends the thread; the join below
  // still returns.
  std::thread reader([&] {
    while (!stop.load() || scans.load() < 3) {
      auto again = db.find_ids(*snapshot, "people", q());
      ASSERT_TRUE(again) << again.error().text();
      ASSERT_EQ(*again, *first);
      ++scans;
    }
  });
  for (int round = 0; round < 5; ++round) {
    auto txn = WriteTxn::begin(db.instance());
    ASSERT_TRUE(txn);
    // The ids start at 5000 and each round has a block of 1500 of its own, so rounds do not
    // overwrite each other or the first 1500 objects. Each new object has x == 2 and would show up
    // in the answer of the reader if the snapshot moved.
    for (int64_t i = round; i < 1500; i += 7)
      ASSERT_TRUE(
          put_object(**txn, db.schema(), "people",
                     person(5000 + round * 1500 + i, {{"x", Value::integer(2)}, {"age", Value::integer(i % 11)}})));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // Set after the last commit. The join has to come before the locals that the thread uses by
  // reference go away.
  stop = true;
  reader.join();
  EXPECT_GE(scans.load(), 3);
  // A new read does see the commits, which shows that the writer produced matches for the snapshot
  // to hide.
  auto now = db.find_ids("people", q());
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_GT(now->size(), first->size());
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// Parameters are tried on the primary key, a unique field, a range and a null test, since these
// are answered in different ways. Errors in numbering must read the same on each way.
TEST(QueryFind, PreparedQueriesRunWithTheirParameters) {
  QueryDatabase db(people_schema());
  db.put("people", {person(1, {{"age", Value::integer(30)}, {"name", Value::string("a")}}),
                    person(2, {{"age", Value::integer(40)}, {"name", Value::string("b")}}), person(3)});
  auto param = [](Operator op, FieldPath path, uint64_t n) {
    return Filter::test(op, std::move(path), {TestOperand::parameter(n)});
  };
  using V = std::vector<int64_t>;
  using Params = std::vector<Value>;
  EXPECT_EQ(
      *db.find_ids("people", bound(param(Operator::Eq, {"id"}, 0), {}, 0, std::nullopt, Params{Value::integer(2)})),
      V{2});
  EXPECT_EQ(*db.find_ids("people",
                         bound(param(Operator::Eq, {"name"}, 0), {}, 0, std::nullopt, Params{Value::string("a")})),
            V{1});
  // `$0` is null and not named by the query, so it does no harm. Just the parameters in use are
  // checked against their tests.
  EXPECT_EQ(*db.find_ids("people", bound(param(Operator::Gt, {"age"}, 1), {}, 0, std::nullopt,
                                         Params{Value(), Value::integer(35)})),
            V{2});
  // With a null the `==` turns into a null test and finds person 3, who has no age. `!=` below
  // counts the two who have one.
  EXPECT_EQ(*db.find_ids("people", bound(param(Operator::Eq, {"age"}, 0), {}, 0, std::nullopt, Params{Value()})),
            V{3});
  EXPECT_EQ(*db.count("people", bound(param(Operator::Ne, {"age"}, 0), {}, 0, std::nullopt, Params{Value()})), 2u);
  // No parameter list was given, which is told apart from a list that is too short, as in the
  // count below.
  auto unbound = db.find_ids("people", bound(param(Operator::Eq, {"id"}, 0)));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), "invalid query: `$0` has no value: a prepared query runs with its parameters");
  auto missing =
      db.count("people", bound(param(Operator::Eq, {"id"}, 1), {}, 0, std::nullopt, Params{Value::integer(1)}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid query: `$1` names a parameter, and 1 were given");
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// Nothing has been stored, so there are no trees to open. Scans in both directions, a sort by an
// index, a unique lookup and the counts each have to treat that as empty and not as an error.
TEST(QueryFind, ACollectionWithoutTreesGivesNothing) {
  QueryDatabase db(people_schema());
  using V = std::vector<int64_t>;
  EXPECT_EQ(*db.find_ids("people", bound(std::nullopt)), V{});
  EXPECT_EQ(
      *db.find_ids("people", bound(test_of(Operator::Gt, {"age"}, {Value::integer(1)}), {SortKey{{"age"}, true}})),
      V{});
  EXPECT_EQ(*db.find_ids("people", bound(std::nullopt, {SortKey{{"g"}, true}})), V{});
  EXPECT_EQ(*db.find_ids("people", bound(test_of(Operator::Eq, {"name"}, {Value::string("a")}))), V{});
  EXPECT_EQ(*db.count("people", bound(std::nullopt)), 0u);
  EXPECT_EQ(*db.count("people", bound(test_of(Operator::In, {"tags"}, {Value::string("a"), Value::string("b")}))),
            0u);
  EXPECT_EQ(*db.count("people", bound(test_of(Operator::Eq, {"x"}, {Value::integer(1)}))), 0u);
}

// find() gives two kinds of nothing: a null pointer when the key was not looked up before, and a
// pointer to an empty optional when the object is known to be missing. Callers have to keep them
// apart, or known misses would be read again.
TEST(QueryLinkCache, RemembersMissesAndEmptiesWholeWhenFull) {
  LinkCache cache;
  EXPECT_EQ(cache.find(1, key(Value::integer(1))), nullptr);
  for (int64_t i = 0; i < 5000; ++i) {
    // Odd keys are stored as misses and even ones with a value, so both kinds take up room in the
    // cache.
    cache.add(1, key(Value::integer(i)), i % 2 ? std::optional<Value>() : std::optional<Value>(Value::integer(i)));
    ASSERT_LE(cache.size(), LinkCache::kMaxEntries);
  }
  // The cache holds 4096 entries. Adding key 4096 finds it full and empties it, so keys 4096 to
  // 4999 remain, which is 904. Dropping single old entries would leave it full instead.
  EXPECT_EQ(cache.size(), 5000u - 4096u);
  const auto* miss = cache.find(1, key(Value::integer(4999)));
  ASSERT_NE(miss, nullptr);
  EXPECT_FALSE(*miss);
  // One dereference leads to the optional and the second to its value. The check for another
  // collection below uses the same key, so the collection must be part of what is looked up.
  EXPECT_EQ(**cache.find(1, key(Value::integer(4998))), Value::integer(4998));
  EXPECT_EQ(cache.find(2, key(Value::integer(4998))), nullptr);  // another collection
  EXPECT_EQ(cache.find(1, key(Value::integer(10))), nullptr);    // emptied
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// An equality on the primary key or on a unique field is answered by a
// lookup in place of a plan; the lookup keeps LIMIT and OFFSET as a plan
// does: LIMIT 0 gives nothing, and an OFFSET skips the one object found.
TEST(QueryFind, LookupsOfAKeyOrAUniqueFieldKeepLimitAndOffset) {
  QueryDatabase db(people_schema());
  // The names rise with the ids and are all different, as the unique index demands, so each lookup
  // below can find one object at most.
  db.put("people", {person(1, {{"name", Value::string("a")}}), person(2, {{"name", Value::string("b")}}),
                    person(3, {{"name", Value::string("c")}})});
  using V = std::vector<int64_t>;
  using Params = std::optional<std::vector<Value>>;
  // Two ways to write the same equality. The lookup must handle a literal and a parameter alike,
  // so the cases use both.
  auto literal = [](FieldPath path, Value v) { return test_of(Operator::Eq, std::move(path), {std::move(v)}); };
  auto param = [](FieldPath path) {
    return Filter::test(Operator::Eq, std::move(path), {TestOperand::parameter(0)});
  };
  struct Case {
    const char* name;
    Filter filter;
    Params params;
    uint64_t offset;
    std::optional<uint64_t> limit;
    V ids;
  };
  // The numbers after the parameters are offset and limit. The last cases return their object, so
  // the empty results above them cannot come from a lookup that finds nothing at all.
  const Case cases[] = {
      {"key, LIMIT 0", literal({"id"}, Value::integer(2)), std::nullopt, 0, 0, V{}},
      {"unique field, LIMIT 0", literal({"name"}, Value::string("b")), std::nullopt, 0, 0, V{}},
      {"key as a parameter, LIMIT 0", param({"id"}), Params{{Value::integer(2)}}, 0, 0, V{}},
      {"unique field as a parameter, LIMIT 0", param({"name"}), Params{{Value::string("b")}}, 0, 0, V{}},
      {"missing key, LIMIT 0", literal({"id"}, Value::integer(9)), std::nullopt, 0, 0, V{}},
      {"key, LIMIT 0 OFFSET 1", literal({"id"}, Value::integer(2)), std::nullopt, 1, 0, V{}},
      {"unique field, OFFSET 1", literal({"name"}, Value::string("b")), std::nullopt, 1, std::nullopt, V{}},
      {"key, LIMIT 1 OFFSET 1", literal({"id"}, Value::integer(2)), std::nullopt, 1, 1, V{}},
      {"key, LIMIT 1", literal({"id"}, Value::integer(2)), std::nullopt, 0, 1, V{2}},
      {"unique field, LIMIT 1", literal({"name"}, Value::string("b")), std::nullopt, 0, 1, V{2}},
      {"unique field as a parameter", param({"name"}), Params{{Value::string("c")}}, 0, std::nullopt, V{3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter is cloned because the cases are const and each query takes its own.
    auto q = [&] { return bound(c.filter.clone(), {}, c.offset, c.limit, c.params); };
    auto ids = db.find_ids("people", q());
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, c.ids);
    auto n = db.count("people", q());
    ASSERT_TRUE(n) << n.error().text();
    // The count must keep offset and limit too, so a found key with LIMIT 0 counts as 0.
    EXPECT_EQ(*n, c.ids.size());
  }
}

// Several tests on one list field are each met by some element, not
// necessarily the same one: [95, 5] meets both "> 90" and "< 10". An index
// range built from one of them may be used, but never a range merged from
// several. "scored" indexes the list and "plain" does not; both must give
// what a test of each element gives.
Schema scores_schema() {
  // Both collections get the same fields from one place, so the indexes are the only difference
  // between them besides name and id. A different result then points to the index path.
  auto fields = [] {
    return std::vector<Field>{field("id", scalar(K::Int), 1),
                              field("scores", FieldType::list(scalar(K::Int)), 2, true),
                              field("n", scalar(K::Int), 3, true)};
  };
  Schema s;
  s.version = 1;
  s.collections.push_back(collection_of("scored", 1, fields(), {Index{1, 2, false}, Index{2, 3, false}}));
  s.collections.push_back(collection_of("plain", 2, fields(), {}));
  s.next_collection_id = 3;
  s.next_index_id = 3;
  return s;
}

// Each filter has a small model that is run on the plain lists. Both collections must return what
// the model does, rising and falling by id and as a count.
TEST(QueryFind, EachTestOnAListFieldIsMetByAnyOfItsElements) {
  using Scores = std::vector<int64_t>;
  // The ids are the positions plus one. 90 and 10 are in the lists to tell `>` from `>=` and `<`
  // from `<=`, and repeated elements check that an object is returned once. For `> 90 AND < 10`
  // the answer is 1, 7 and 8, while one merged range would be empty.
  const std::vector<Scores> lists = {{95, 5}, {95}, {5}, {50}, {}, {10, 90}, {91, 9, 50}, {5, 95, 95}, {90, 10, 10}};
  std::vector<Value> objects;
  for (size_t i = 0; i < lists.size(); ++i) {
    ValueList values;
    for (int64_t v : lists[i]) values.push_back(Value::integer(v));
    objects.push_back(object_of({{"id", Value::integer(int64_t(i + 1))},
                                 {"scores", Value::list(std::move(values))},
                                 {"n", Value::integer(int64_t(i % 3))}}));
  }
  QueryDatabase db(scores_schema());
  db.put("scored", objects);
  db.put("plain", objects);

  const auto I = [](int64_t v) { return Value::integer(v); };
  // A single element is enough for a test to hold, and an empty list meets none.
  const auto any = [](const Scores& l, auto test) { return std::ranges::any_of(l, test); };
  // `filter` is a function and not a value, since each of the queries below needs a filter of its
  // own. `model` also gets `n`, for the case that tests it.
  struct Case {
    const char* what;
    std::function<Filter()> filter;
    std::function<bool(const Scores&, int64_t n)> model;
  };
  const Case cases[] = {
      {"> 90 AND < 10",
       [&] { return and_of(test_of(Operator::Gt, {"scores"}, {I(90)}), test_of(Operator::Lt, {"scores"}, {I(10)})); },
       [&](const Scores& l, int64_t) {
         // Two separate searches through the list, not one with both conditions: no number is
         // above 90 and below 10 at once.
         return any(l, [](int64_t v) { return v > 90; }) && any(l, [](int64_t v) { return v < 10; });
       }},
      {">= 90 AND <= 10",
       [&] { return and_of(test_of(Operator::Ge, {"scores"}, {I(90)}), test_of(Operator::Le, {"scores"}, {I(10)})); },
       [&](const Scores& l, int64_t) {
         return any(l, [](int64_t v) { return v >= 90; }) && any(l, [](int64_t v) { return v <= 10; });
       }},
      {"> 40 AND < 60: both may be met by one element or by two",
       [&] { return and_of(test_of(Operator::Gt, {"scores"}, {I(40)}), test_of(Operator::Lt, {"scores"}, {I(60)})); },
       [&](const Scores& l, int64_t) {
         return any(l, [](int64_t v) { return v > 40; }) && any(l, [](int64_t v) { return v < 60; });
       }},
      {"BETWEEN 90 AND 100 AND < 10 AND > 40",
       [&] {
         return and_of(test_of(Operator::Between, {"scores"}, {I(90), I(100)}),
                       test_of(Operator::Lt, {"scores"}, {I(10)}), test_of(Operator::Gt, {"scores"}, {I(40)}));
       },
       [&](const Scores& l, int64_t) {
         // The test `> 40` has no part in the model, because an element from 90 to 100 meets it
         // already.
         return any(l, [](int64_t v) { return v >= 90 && v <= 100; }) && any(l, [](int64_t v) { return v < 10; });
       }},
      {"== 95 AND < 10",
       [&] { return and_of(test_of(Operator::Eq, {"scores"}, {I(95)}), test_of(Operator::Lt, {"scores"}, {I(10)})); },
       [&](const Scores& l, int64_t) {
         return any(l, [](int64_t v) { return v == 95; }) && any(l, [](int64_t v) { return v < 10; });
       }},
      {"IN [5, 9] AND > 90",
       [&] {
         return and_of(test_of(Operator::In, {"scores"}, {I(5), I(9)}), test_of(Operator::Gt, {"scores"}, {I(90)}));
       },
       [&](const Scores& l, int64_t) {
         return any(l, [](int64_t v) { return v == 5 || v == 9; }) && any(l, [](int64_t v) { return v > 90; });
       }},
      {"> 90 AND < 10 AND n == 0: the range on another indexed field",
       [&] {
         return and_of(test_of(Operator::Gt, {"scores"}, {I(90)}), test_of(Operator::Lt, {"scores"}, {I(10)}),
                       test_of(Operator::Eq, {"n"}, {I(0)}));
       },
       [&](const Scores& l, int64_t n) {
         // `n` is the position modulo 3, so lists 1, 4 and 7 have 0. Of the lists 1, 7 and 8 that
         // meet both score tests, 1 and 7 remain.
         return any(l, [](int64_t v) { return v > 90; }) && any(l, [](int64_t v) { return v < 10; }) && n == 0;
       }},
      {"> 90 AND NOT < 10",
       [&] {
         return and_of(test_of(Operator::Gt, {"scores"}, {I(90)}),
                       Filter::make_not(test_of(Operator::Lt, {"scores"}, {I(10)})));
       },
       [&](const Scores& l, int64_t) {
         // The Not holds when no element is below 10, not when some element is 10 or more. Lists
         // 1, 7 and 8 have a low element and drop out, which leaves list 2.
         return any(l, [](int64_t v) { return v > 90; }) && !any(l, [](int64_t v) { return v < 10; });
       }},
      {"(> 90 AND < 10) OR == 50",
       [&] {
         return or_of(and_of(test_of(Operator::Gt, {"scores"}, {I(90)}), test_of(Operator::Lt, {"scores"}, {I(10)})),
                      test_of(Operator::Eq, {"scores"}, {I(50)}));
       },
       [&](const Scores& l, int64_t) {
         return (any(l, [](int64_t v) { return v > 90; }) && any(l, [](int64_t v) { return v < 10; })) ||
                any(l, [](int64_t v) { return v == 50; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> expected;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (c.model(lists[i], int64_t(i % 3))) expected.push_back(int64_t(i + 1));
    }
    ASSERT_FALSE(expected.empty()) << "a case that finds nothing proves little";
    for (const char* name : {"scored", "plain"}) {
      SCOPED_TRACE(name);
      auto ids = db.find_ids(name, bound(c.filter()));
      ASSERT_TRUE(ids) << ids.error().text();
      EXPECT_EQ(*ids, expected);
      auto descending = db.find_ids(name, bound(c.filter(), {SortKey{{"id"}, true}}));
      ASSERT_TRUE(descending) << descending.error().text();
      // Reversing the expected ids is enough, as the ids are unique and there are no ties to
      // settle.
      EXPECT_EQ(*descending, std::vector<int64_t>(expected.rbegin(), expected.rend()));
      auto n = db.count(name, bound(c.filter()));
      ASSERT_TRUE(n) << n.error().text();
      // List 8 holds 95 twice, and others have several elements in one range, so a count of index
      // entries would come out too high.
      EXPECT_EQ(*n, expected.size());
    }
  }
}

}  // namespace
}  // namespace tamsor
