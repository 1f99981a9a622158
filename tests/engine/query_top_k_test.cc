// SORT BY with OFFSET and LIMIT around the bound of the rows a sorted find
// keeps while it scans (OFFSET + LIMIT of them, trimmed when twice as many,
// or 256, have gathered): result sizes just below, at and above OFFSET +
// LIMIT and that bound, against a plain evaluation over the same objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <optional>
#include <set>
#include <vector>

#include "engine/query_fixture.h"

namespace tamsor {
namespace {

using namespace testing;

constexpr int64_t kObjects = 800;

// "r" with an index on g, "p" with the same fields and no index.
Schema top_k_schema() {
  auto fields = [] {
    return std::vector<Field>{field("id", scalar(K::Int), 1), field("g", scalar(K::Int), 2, true),
                              field("rank", scalar(K::Int), 3, true), field("s", scalar(K::String), 4, true)};
  };
  Schema s;
  s.version = 1;
  s.collections.push_back(collection_of("r", 1, fields(), {Index{1, 2, false}}));
  s.collections.push_back(collection_of("p", 2, fields(), {}));
  s.next_collection_id = 3;
  s.next_index_id = 2;
  return s;
}

struct Row {
  int64_t id, g, rank;
  std::optional<std::string> s;
};

// Many ties on g and on (g, s); rank is a permutation of 0..kObjects-1, so
// "rank < n" matches exactly n objects.
Row row_of(int64_t i) {
  Row r{i, (i * 7) % 13, (i * 389) % kObjects, std::nullopt};
  if (i % 9 != 0) r.s = std::format("s{:02}", (i * 11) % 17);
  return r;
}

Value object_of_row(const Row& r) {
  std::vector<std::pair<std::string, Value>> e{
      {"id", Value::integer(r.id)}, {"g", Value::integer(r.g)}, {"rank", Value::integer(r.rank)}};
  if (r.s) e.emplace_back("s", Value::string(*r.s));
  return object_of(std::move(e));
}

enum class Order { GroupAscending, GroupDescendingThenText, KeyOnly };

std::vector<SortKey> sort_keys(Order o) {
  switch (o) {
    case Order::GroupAscending: return {SortKey{{"g"}, false}};
    case Order::GroupDescendingThenText: return {SortKey{{"g"}, true}, SortKey{{"s"}, false}};
    case Order::KeyOnly: return {};
  }
  return {};
}

// The plain evaluation: filter, full sort, then OFFSET and LIMIT.
std::vector<int64_t> expected(const std::vector<Row>& rows, int64_t matches, Order order, uint64_t offset,
                              std::optional<uint64_t> limit) {
  std::vector<Row> hit;
  for (const Row& r : rows)
    if (r.rank < matches) hit.push_back(r);
  std::sort(hit.begin(), hit.end(), [&](const Row& a, const Row& b) {
    if (order == Order::GroupAscending && a.g != b.g) return a.g < b.g;
    if (order == Order::GroupDescendingThenText) {
      if (a.g != b.g) return a.g > b.g;
      if (a.s != b.s) return a.s < b.s;  // an absent text (null) first
    }
    return a.id < b.id;
  });
  std::vector<int64_t> out;
  for (size_t i = offset; i < hit.size() && (!limit || out.size() < *limit); ++i) out.push_back(hit[i].id);
  return out;
}

// Puts the same kObjects rows into each of the collections; returns them.
std::vector<Row> put_rows(QueryDatabase& db, std::initializer_list<const char*> collections) {
  std::vector<Row> rows;
  std::vector<Value> objects;
  for (int64_t i = 0; i < kObjects; ++i) {
    rows.push_back(row_of(i));
    objects.push_back(object_of_row(rows.back()));
  }
  for (const char* collection : collections) db.put(collection, objects);
  return rows;
}

TEST(QueryTopK, OffsetAndLimitAroundTheKeptRowsBoundMatchAPlainSort) {
  QueryDatabase db(top_k_schema());
  const std::vector<Row> rows = put_rows(db, {"r", "p"});

  struct Window {
    uint64_t offset;
    std::optional<uint64_t> limit;
  };
  const Window windows[] = {{0, 1},    {1, 1},   {0, 128},  {100, 28},          {127, 1},
                            {200, 56}, {255, 1}, {300, 50}, {150, std::nullopt}};
  auto txn = db.read();
  size_t compared = 0;
  for (const Window& w : windows) {
    const int64_t k = int64_t(w.offset + w.limit.value_or(kObjects));
    const int64_t trim_at = std::max<int64_t>(2 * k, 256);
    std::set<int64_t> sizes = {0, k - 1, k, k + 1, trim_at - 1, trim_at, trim_at + 1, 2 * trim_at + 1, kObjects};
    for (int64_t n : sizes) {
      if (n < 0 || n > kObjects) continue;
      for (Order order : {Order::GroupAscending, Order::GroupDescendingThenText, Order::KeyOnly}) {
        // Without sort keys the index on g gives the objects out of key
        // order, so they are sorted too.
        auto query = [&] {
          Filter f = order == Order::KeyOnly
                         ? and_of(test_of(Operator::Lt, {"rank"}, {Value::integer(n)}),
                                  test_of(Operator::Between, {"g"}, {Value::integer(0), Value::integer(12)}))
                         : test_of(Operator::Lt, {"rank"}, {Value::integer(n)});
          return bound(std::move(f), sort_keys(order), w.offset, w.limit);
        };
        const std::vector<int64_t> want = expected(rows, n, order, w.offset, w.limit);
        for (const char* collection : {"r", "p"}) {
          SCOPED_TRACE(std::format("{}: {} matches, order {}, OFFSET {} LIMIT {}", collection, n, int(order),
                                   w.offset, w.limit ? std::to_string(*w.limit) : "-"));
          auto got = db.find_ids(*txn, collection, query());
          ASSERT_TRUE(got) << got.error().text();
          ASSERT_EQ(*got, want);
          ++compared;
          // Counting ignores the order: once per window and size.
          if (order != Order::KeyOnly) continue;
          auto count = count_objects(*txn, db.schema(), db.collection(collection), query());
          ASSERT_TRUE(count) << count.error().text();
          EXPECT_EQ(*count, want.size());
        }
      }
    }
  }
  EXPECT_GT(compared, 300u);
}

// The index alone, with neither filter nor sort keys: the rows carry keys
// only and the window's records are read at the end.
TEST(QueryTopK, AnIndexReadAloneKeepsTheWindowOfItsKeys) {
  QueryDatabase db(top_k_schema());
  const std::vector<Row> rows = put_rows(db, {"r"});
  auto txn = db.read();
  // Groups 0..last of g: about 62 objects each, so 4 groups give about 246,
  // 5 about 308 and 9 about 554, around the bound for the windows below.
  for (int64_t last : {0, 3, 4, 7, 8, 12}) {
    std::vector<int64_t> ids;
    for (const Row& r : rows)
      if (r.g <= last) ids.push_back(r.id);
    for (auto [offset, limit] :
         {std::pair<uint64_t, uint64_t>{0, 1}, {1, 127}, {100, 28}, {128, 128}, {200, 56}, {255, 1}, {300, 50}}) {
      SCOPED_TRACE(std::format("g <= {}, OFFSET {} LIMIT {}", last, offset, limit));
      std::vector<Value> groups;
      for (int64_t g = 0; g <= last; ++g) groups.push_back(Value::integer(g));
      auto got = db.find_ids(*txn, "r", bound(test_of(Operator::In, {"g"}, groups), {}, offset, limit));
      ASSERT_TRUE(got) << got.error().text();
      std::vector<int64_t> want;
      for (size_t i = offset; i < ids.size() && want.size() < limit; ++i) want.push_back(ids[i]);
      ASSERT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace tamsor
