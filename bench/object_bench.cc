// The object path of the engine: one million objects of an 8-field flat
// layout with a unique and a non-unique index inserted in one transaction,
// then reads by primary key and by the unique index. Counts the heap
// allocations of the read path per object (the target is none beyond the
// returned record, which the reads here reuse one buffer for).
//
//   object_bench [--benchmark_filter=...]   (Release build; not a test)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <format>
#include <new>
#include <string>

#include "format/object/tree_name.h"
#include "schema/object_insert.h"
#include "schema/object_reads.h"
#include "schema/open_schema.h"
#include "support/schema_decls.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

// The replaced operators below pair malloc with free, which the compiler
// cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Measures inserts and two kinds of lookup on one shared database, and counts heap allocations by
// replacing the global operator new. The benchmarks run in the order they are registered, and that
// order matters: bench_db() only opens an empty database, and the two read benchmarks expect the
// million objects that the insert benchmark commits. Each one takes the difference of the counter
// around its own work, so allocations made during setup stay out of the figures.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts, then allocates. A size of 0 becomes 1 because malloc(0) may return null, which operator
// new must not do. Relaxed order is enough, as the counter orders no other memory.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tamsor {
namespace {

using namespace testing;

constexpr int64_t kObjects = 1000000;
constexpr int64_t kUniqueReads = 100000;

// The primary key is not among the seven fields declared here; the insert layout names it "id" and
// puts it first. The unique lookup uses items.indexes[0] for codes, so the index on "code" has to
// stay first in the list.
SchemaDecl bench_schema() {
  return schema_decl(
      1, {collection("items",
                     {required("code", t_string()), required("group", t_int()), required("name", t_string()),
                      required("price", t_float()), required("stock", t_int()), required("active", t_bool()),
                      required("blob", t_bytes())},
                     "", {index_on("code", true), index_on("group")})});
}

struct BenchDb {
  std::string dir;
  Database db;
  size_t position = 0;
};

// Opened on first use and never deleted, so the objects inserted by one benchmark are there for
// the next. The temporary directory remains after the run.
BenchDb& bench_db() {
  static BenchDb* made = [] {
    auto* b = new BenchDb;
    char pattern[] = "/tmp/tamsor-object-bench-XXXXXX";
    b->dir = ::mkdtemp(pattern);
    OpenOptions options;
    // Room for every node, so that the reads measure the object path and
    // not node loads.
    options.cache_size = uint64_t{1} << 30;
    options.schema = std::make_shared<SchemaDecl>(bench_schema());
    options.migrations = std::make_shared<std::vector<Migration>>();
    auto opened = open_database(b->dir + "/bench.tamsor", options);
    if (!opened) std::abort();
    b->db = std::get<Database>(*opened);
    b->position = *b->db.schema->position_of("items");
    return b;
  }();
  return *made;
}

// The zero padding gives codes a fixed length: 42 becomes "code-00000042".
std::string code_of(int64_t i) { return std::format("code-{:08}", i); }

// Has to run exactly once per process, which Iterations(1) ensures: a second pass would offer the
// same codes to a unique index.
void BM_InsertObjects(benchmark::State& state) {
  BenchDb& b = bench_db();
  // The order of these names is the order of the eight values written for each object below; the
  // two must change together.
  const LayoutShape layout{1,
                           {{"id", nullptr},
                            {"code", nullptr},
                            {"group", nullptr},
                            {"name", nullptr},
                            {"price", nullptr},
                            {"stock", nullptr},
                            {"active", nullptr},
                            {"blob", nullptr}}};
  const uint8_t blob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    auto txn = WriteTxn::begin(b.db.instance, b.db.schema);
    if (!txn) std::abort();
    CollectionContext context{**txn, *b.db.schema, b.position};
    // Batches of 1000 objects a call, as insert_many hands them over.
    constexpr int64_t kBatch = 1000;
    // One flat array holds a batch of 8,000 values, with object j at positions 8 * j to 8 * j + 7.
    // It is allocated before the counter is read and reused for later batches.
    std::vector<FlatValue> values(8 * kBatch);
    // These own the text behind the string values and stay unchanged until insert_objects has
    // returned.
    std::vector<std::string> codes(kBatch), names(kBatch);
    const uint64_t allocations_before = g_allocations.load();
    for (int64_t first = 0; first < kObjects; first += kBatch) {
      for (size_t j = 0; j < kBatch; ++j) {
        const int64_t i = first + static_cast<int64_t>(j);
        codes[j] = code_of(i);
        names[j] = std::format("name {}", i % 977);
        FlatValue* v = &values[8 * j];
        // The id is left null here; the lookup by primary key later asks for the ids 1 to
        // 1,000,000.
        v[0] = FlatValue::null();
        v[1] = FlatValue::string(codes[j]);
        // Gives 100 groups of 10,000 objects, so the non-unique index holds long runs of equal
        // keys.
        v[2] = FlatValue::integer(i % 100);
        v[3] = FlatValue::string(names[j]);
        v[4] = FlatValue::floating(static_cast<double>(i) / 3);
        v[5] = FlatValue::integer(i);
        v[6] = FlatValue::boolean(i % 2 == 0);
        v[7] = FlatValue::bytes_of(ByteView(blob, sizeof blob));
      }
      auto keys = insert_objects(context, layout, values, 8, StoreMode::Insert);
      if (!keys) {
        std::fprintf(stderr, "%s\n", keys.error().text().c_str());
        std::abort();
      }
    }
    // Read before the commit, so the commit's allocations are not included. Those made while
    // building the codes and names are, since that happens inside the loop.
    state.counters["allocs_per_object"] = static_cast<double>(g_allocations.load() - allocations_before) / kObjects;
    if (!WriteTxn::commit(std::move(*txn))) std::abort();
  }
  // The rate is objects per second and kInvert turns it into seconds per object: one second for
  // the million objects shows as 1u, that is 1,000 ns.
  state.counters["ns_per_object"] =
      benchmark::Counter(kObjects, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InsertObjects)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetByPrimaryKey(benchmark::State& state) {
  BenchDb& b = bench_db();
  const Collection& items = b.db.schema->collection(b.position);
  const TreeName tree = record_tree_name(items.id);
  auto read = ReadTxn::begin(b.db.instance, b.db.schema);
  if (!read) std::abort();
  RecordSink sink;
  // Reserved up front, and clear() keeps the capacity, so a record of up to 256 bytes does not
  // make the sink allocate during the count.
  sink.bytes.reserve(256);
  sink.ends.reserve(4);
  uint64_t found = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load();
    for (int64_t i = 1; i <= kObjects; ++i) {
      sink.bytes.clear();
      sink.ends.clear();
      if (!get_by_primary_key(**read, items, tree.view(), Value::integer(i), sink)) std::abort();
      found += sink.ends.size();
    }
    allocations += g_allocations.load() - before;
  }
  // The call returning without an error does not prove that a record came back; the total of sink
  // entries does.
  if (found != static_cast<uint64_t>(kObjects * state.iterations())) std::abort();
  state.counters["allocs_per_object"] =
      static_cast<double>(allocations) / static_cast<double>(kObjects * state.iterations());
  state.counters["ns_per_object"] =
      benchmark::Counter(kObjects, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetByPrimaryKey)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FindByUniqueIndex(benchmark::State& state) {
  BenchDb& b = bench_db();
  const Collection& items = b.db.schema->collection(b.position);
  const TreeName tree = record_tree_name(items.id);
  auto read = ReadTxn::begin(b.db.instance, b.db.schema);
  if (!read) std::abort();
  std::vector<Value> codes;
  // Takes every tenth code, 0, 10, 20 and so on up to 999,990, which spreads the reads over the
  // whole index. The values are built here so that their allocations are not counted.
  for (int64_t i = 0; i < kUniqueReads; ++i) codes.push_back(Value::string(code_of(i * (kObjects / kUniqueReads))));
  std::vector<uint8_t> record;
  record.reserve(256);
  uint64_t found = 0;
  uint64_t allocations = 0;
  // Copies the record into a buffer reserved beforehand, so the copy itself allocates nothing for
  // records of up to 256 bytes.
  const ValueVisitor visitor = [&](ByteView bytes) -> Status {
    record.assign(bytes.begin(), bytes.end());
    ++found;
    return {};
  };
  for (auto _ : state) {
    const uint64_t before = g_allocations.load();
    for (const Value& code : codes) {
      if (!find_by_unique_index(code, **read, items.indexes[0], tree.view(), visitor, items)) std::abort();
    }
    allocations += g_allocations.load() - before;
  }
  // The visitor counts the records it was given, so a code that was not found shows up here as a
  // total that is too low.
  if (found != static_cast<uint64_t>(kUniqueReads * state.iterations())) std::abort();
  state.counters["allocs_per_object"] =
      static_cast<double>(allocations) / static_cast<double>(kUniqueReads * state.iterations());
  state.counters["ns_per_object"] =
      benchmark::Counter(kUniqueReads, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FindByUniqueIndex)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsor
