// The query executor over 1,000,000 records of an 8-field collection with an
// index on one int field: an indexed range that returns about 1,000 objects,
// a count of the same range, a filtered scan of the whole collection that
// matches 1%, and a SORT BY on an unindexed field with LIMIT 10. Run against
// a Release build; "examined/s" counts the records (or index entries) each
// query looks at per second, on a warm file with the default cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "database/open_file.h"
#include "format/object/test_schemas.h"
#include "format/object/tree_name.h"
#include "query/find.h"
#include "query/leaf_scan.h"
#include "support/object_files.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using K = FieldType::Kind;
// Must stay a multiple of 100,000, because the constructor fills whole batches of that size and
// would otherwise write past this count, while the scan benchmarks report exactly this number as
// examined.
constexpr int64_t kRecords = 1000000;

// Field ids run from 1 to 8 and the index names field 2, which is k, the field the range queries
// test. The next-id counters stand one past the highest id in use: 9 for fields, 2 for collections
// and indexes.
Schema bench_schema() {
  using testing::field;
  using testing::scalar;
  Collection c;
  c.name = "items";
  // BM_LeafWalk opens the record tree by this id, so the two must change together.
  c.id = 1;
  c.fields = {field("id", scalar(K::Int), 1),      field("k", scalar(K::Int), 2),
              field("m", scalar(K::Int), 3),       field("f", scalar(K::Float), 4),
              field("name", scalar(K::String), 5), field("flag", scalar(K::Bool), 6),
              field("tag", scalar(K::String), 7),  field("blob", scalar(K::Bytes), 8)};
  c.next_field_id = 9;
  c.indexes = {Index{1, 2, false}};
  c.primary_key_field = 1;
  Schema s;
  s.version = 1;
  s.collections.push_back(std::move(c));
  s.next_collection_id = 2;
  s.next_index_id = 2;
  return s;
}

// Builds the database in a fresh directory and keeps one read transaction open on it for all
// benchmarks. Any failed write aborts, since timings over a partly filled collection would mean
// nothing.
struct BenchDb {
  std::string dir;
  Schema schema = bench_schema();
  std::shared_ptr<Instance> instance;
  std::unique_ptr<ReadTxn> txn;

  BenchDb() {
    // QUERY_BENCH_DIR puts the file on a real disk (by default /tmp, which
    // may be a memory file system).
    const char* base = getenv("QUERY_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/tamsor-query-bench-XXXXXX";
    // mkdtemp overwrites the trailing X's in place, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    OpenOptions options;
    if (const char* cache = getenv("QUERY_BENCH_CACHE")) options.cache_size = std::stoull(cache);
    instance = *open_database_file(dir + "/db", options);
    // The fixed seed gives the same k and f values on each run, which keeps results comparable
    // between runs.
    std::mt19937_64 rng(7);
    // Ten transactions of 100,000 records each, so that no single one has to carry the whole
    // million.
    for (int64_t start = 0; start < kRecords; start += 100000) {
      auto w = std::move(*WriteTxn::begin(instance));
      for (int64_t i = start; i < start + 100000; ++i) {
        // k is drawn at random, so some values repeat and others are absent. m cycles through 0 to
        // 99, so each of its values occurs in exactly 10,000 records.
        Value o = testing::object_of({{"id", Value::integer(i)},
                                      {"k", Value::integer(int64_t(rng() % kRecords))},
                                      {"m", Value::integer(i % 100)},
                                      {"f", Value::floating(double(rng() % 1000000) / 7)},
                                      {"name", Value::string("name " + std::to_string(i))},
                                      {"flag", Value::boolean(i % 2)},
                                      {"tag", Value::string("t" + std::to_string(i % 13))},
                                      {"blob", Value::bytes(ByteString(16, uint8_t(i)))}});
        if (!testing::put_object(*w, schema, "items", o)) std::abort();
      }
      if (!WriteTxn::commit(std::move(w))) std::abort();
    }
    // Begun after the last commit, so that it sees all the records.
    txn = std::move(*ReadTxn::begin(instance));
  }
  // The transaction goes before the instance it reads from, and the directory is removed only
  // after both are released here.
  ~BenchDb() {
    txn.reset();
    instance.reset();
    std::filesystem::remove_all(dir);
  }
  const Collection& items() const { return schema.collections[0]; }
};

// Built on the first call and then shared. Each benchmark calls this before its timed loop, so
// filling the database is not measured.
BenchDb& db() {
  static BenchDb instance;
  return instance;
}

Filter test_of(Operator op, std::string name, std::vector<Value> values) {
  return Filter(Filter::Test{op, {std::move(name)}, std::move(values)});
}

BoundQuery query_of(std::optional<Filter> filter, std::vector<SortKey> sort = {},
                    std::optional<uint64_t> limit = {}) {
  Query q;
  q.filter = std::move(filter);
  q.sort_keys = std::move(sort);
  q.limit = limit;
  return BoundQuery{QuerySource::of(std::move(q)), std::nullopt};
}

// Call it after the loop, when iterations() holds the full count. The counter is a rate: 1,000,000
// examined in each of 10 iterations over 2 seconds shows as 5,000,000 per second.
void report(benchmark::State& state, uint64_t examined) {
  state.counters["examined/s"] =
      benchmark::Counter(double(examined) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The bounds span 1,000 of the 1,000,000 values k can take, and each value is drawn once on
// average, hence about 1,000 matches.
BoundQuery range_query() {
  return query_of(test_of(Operator::Between, "k", {Value::integer(500000), Value::integer(500999)}));
}

void BM_IndexedRange(benchmark::State& state) {
  BenchDb& d = db();
  size_t found = 0;
  for (auto _ : state) {
    // A new list for each iteration, so results never pile up; building the query is timed as
    // well.
    RecordList list;
    if (!find_objects(*d.txn, d.schema, d.items(), range_query(), list)) std::abort();
    found = list.size();
  }
  state.counters["objects"] = double(found);
  report(state, 2 * found);  // index entries and records
}

void BM_CountRange(benchmark::State& state) {
  BenchDb& d = db();
  uint64_t n = 0;
  for (auto _ : state) n = *count_objects(*d.txn, d.schema, d.items(), range_query());
  state.counters["objects"] = double(n);
  // Counted once per match, where BM_IndexedRange counts an index entry and a record for each.
  report(state, n);
}

void BM_FilteredScan(benchmark::State& state) {
  BenchDb& d = db();
  size_t found = 0;
  for (auto _ : state) {
    RecordList list;
    if (!find_objects(*d.txn, d.schema, d.items(), query_of(test_of(Operator::Eq, "m", {Value::integer(42)})), list))
      std::abort();
    found = list.size();
  }
  state.counters["objects"] = double(found);
  // No index covers m, so all records count as examined although only 10,000 match.
  report(state, kRecords);
}

void BM_FilteredCount(benchmark::State& state) {
  BenchDb& d = db();
  uint64_t n = 0;
  for (auto _ : state)
    n = *count_objects(*d.txn, d.schema, d.items(), query_of(test_of(Operator::Eq, "m", {Value::integer(42)})));
  state.counters["objects"] = double(n);
  report(state, kRecords);
}

void BM_SortLimit(benchmark::State& state) {
  BenchDb& d = db();
  for (auto _ : state) {
    RecordList list;
    // With no filter and no index on f, every record is a candidate for the ten that are kept.
    if (!find_objects(*d.txn, d.schema, d.items(), query_of(std::nullopt, {SortKey{{"f"}, true}}, 10), list))
      std::abort();
    benchmark::DoNotOptimize(list.size());
  }
  report(state, kRecords);
}

// The walk alone: every leaf of the record tree visited, nothing tested.
void BM_LeafWalk(benchmark::State& state) {
  BenchDb& d = db();
  for (auto _ : state) {
    auto cursor = d.txn->range(record_tree_name(1).bytes(), KeyBound::unbounded(), KeyBound::unbounded(), false);
    uint64_t n = 0;
    // Returning false lets the walk go on to the next record.
    if (!walk_record_leaves(**cursor, nullptr, [&](ByteView, ByteView, uint16_t) -> Result<bool> {
          ++n;
          return false;
        }))
      std::abort();
    benchmark::DoNotOptimize(n);
  }
  report(state, kRecords);
}

BENCHMARK(BM_LeafWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilteredScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortLimit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsor
