// Queries over objects that the object layer stored, updated and deleted:
// the index entries it keeps are the ones the executor scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>

#include "query/find.h"
#include "support/object_db.h"
#include "support/object_schemas.h"

namespace tamsor {
namespace {

using namespace testing;

// Wraps the single field name as a one-step path; the operands go in as given.
Filter test_on(Operator op, std::string name, std::vector<Value> values) {
  return Filter(Filter::Test{op, {std::move(name)}, std::move(values)});
}

BoundQuery query_of(std::optional<Filter> filter, std::vector<SortKey> sort = {}) {
  Query q;
  q.filter = std::move(filter);
  q.sort_keys = std::move(sort);
  return BoundQuery{QuerySource::of(std::move(q)), std::nullopt};
}

// Gives the ids in the order the find returned them, so callers compare order as well as content.
// Field 1 is the integer id.
std::vector<int64_t> ids_of(TreeStore& store, const OpenedSchema& schema, const BoundQuery& q) {
  RecordList list;
  auto s = find_objects(store, schema, 0, q, list);
  EXPECT_TRUE(s) << s.error().text();
  std::vector<int64_t> ids;
  for (size_t i = 0; i < list.size(); ++i) ids.push_back((*find_record_field(list.record(i), 1))->int_value);
  return ids;
}

TEST(QueryObjects, IndexesKeptByTheObjectLayerAnswerQueries) {
  ScratchDir dir;
  Database db = open_object_db(dir.file("db"), notes_schema());
  ASSERT_TRUE(db.instance);
  {
    ObjectTxn txn = ObjectTxn::begin(db);
    for (int64_t i = 0; i < 300; ++i)
      ASSERT_TRUE(txn.insert(
          "notes", object_of({{"id", Value::integer(i)}, {"text", Value::string(std::format("t{:02}", i % 40))}})));
    // Each of these 100 updates changes the text, so an entry left under the old text would show
    // up in the queries below.
    for (int64_t i = 0; i < 300; i += 3)
      ASSERT_TRUE(txn.update("notes", Value::integer(i), {{"text", Value::string("moved")}}));
    // Removes the ids with i % 5 == 1. Twenty of them (6, 21, ... 291) were updated just before,
    // so their entry to drop is the one under "moved".
    for (int64_t i = 1; i < 300; i += 5) ASSERT_TRUE(txn.remove("notes", Value::integer(i)));
    ASSERT_TRUE(txn.commit());
  }
  // The expected survivors, 240 of them, in ascending id order.
  std::vector<std::pair<std::string, int64_t>> live;
  for (int64_t i = 0; i < 300; ++i) {
    if (i % 5 == 1) continue;
    live.emplace_back(i % 3 == 0 ? "moved" : std::format("t{:02}", i % 40), i);
  }
  auto read = ReadTxn::begin(db.instance, db.schema);
  ASSERT_TRUE(read);
  TreeStore& store = **read;
  const OpenedSchema& schema = *db.schema;

  // Ids 7, 47, 127, 167, 247 and 287; 87 and 207 also began as t07 but were moved.
  std::vector<int64_t> want;
  for (auto& [text, id] : live)
    if (text == "t07") want.push_back(id);
  EXPECT_EQ(ids_of(store, schema, query_of(test_on(Operator::Eq, "text", {Value::string("t07")}))), want);

  want.clear();
  for (auto& [text, id] : live)
    if (text.starts_with("t1")) want.push_back(id);
  // Without sort keys the result is expected by id, not by text: 19 (t19) comes before 50 (t10).
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids_of(store, schema, query_of(test_on(Operator::StartsWith, "text", {Value::string("t1")}))), want);
  auto n = count_objects(store, schema, 0, query_of(test_on(Operator::StartsWith, "text", {Value::string("t1")})));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, want.size());

  auto sorted = live;
  // Text descending, ties by ascending id: 79 and 119 (t39) lead, and the 80 "moved" objects come
  // last, ending with 297.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  want.clear();
  for (auto& e : sorted) want.push_back(e.second);
  EXPECT_EQ(ids_of(store, schema, query_of(std::nullopt, {SortKey{{"text"}, true}})), want);
  EXPECT_EQ(*count_objects(store, schema, 0, query_of(std::nullopt)), live.size());
}

}  // namespace
}  // namespace tamsor
