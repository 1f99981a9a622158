// Encode and decode of a ten-field record and of keys. Every benchmark also
// reports allocs_per_op, counted by the global operator new of this program:
// the hot paths (varints, tags, key encoding, field lookups) must show 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "format/object/key.h"
#include "format/object/record.h"

namespace {
// Shared by the replaced operator new and AllocationCounter. It counts for the whole process, so
// allocations by the benchmark library or another thread count too if they fall between the two
// loads of a counter.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The default array and nothrow forms of new forward here, so they are counted as well;
// over-aligned allocations go through other overloads and are not.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}
// Both forms must release with free, because the memory comes from malloc. The sized form is
// replaced too, so that no deallocation depends on the library default.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tamsor {
namespace {

// The ids rise from 1 to 10, as a record requires. BM_IndexKeyFastPath counts on field 2 being a
// string and field 8 an int, and the finder benchmarks count on 10 being the last id.
RecordValue::Fields ten_fields() {
  return {{1, RecordValue::integer(42)},
          {2, RecordValue::string("Ada Lovelace")},
          {3, RecordValue::integer(-1234567)},
          {4, RecordValue::floating(3.25)},
          {5, RecordValue::boolean(true)},
          {6, RecordValue::string("ada@example.org")},
          {7, RecordValue::bytes({0, 1, 2, 3, 4, 5, 6, 7})},
          {8, RecordValue::integer(1700000000000)},
          {9, RecordValue::list({RecordValue::integer(1), RecordValue::integer(2), RecordValue::integer(3)})},
          {10, RecordValue::string("a somewhat longer text field of a record")}};
}

// Declare it after all set-up and directly before the loop: what is allocated earlier stays out of
// the count, and the destructor runs once the loop has fixed the number of iterations.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(g_allocations.load()) {}
  ~AllocationCounter() {
    // The right side is evaluated before the map lookup on the left, so the counter's own map
    // entry is not counted. 3000 allocations over 1000 iterations give 3; a single stray one gives
    // 0.001, not 0.
    state_.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(g_allocations.load() - start_) /
                                                          static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

void BM_EncodeRecord(benchmark::State& state) {
  const auto fields = ten_fields();
  std::vector<uint8_t> out;
  // The ten fields encode to 126 bytes, and clear() keeps the capacity, so the vector never grows
  // inside the loop.
  out.reserve(256);
  AllocationCounter count(state);
  for (auto _ : state) {
    out.clear();
    encode_record_fields(fields, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRecord);

void BM_WriteIntFields(benchmark::State& state) {
  // The straight writer of insert_objects: ten int fields and a spliced count.
  std::vector<uint8_t> out;
  out.reserve(256);
  AllocationCounter count(state);
  for (auto _ : state) {
    out.clear();
    // One placeholder byte for the field count. Each write_int_field raises n, and the splice then
    // puts 10 in its place; 10 still fits one varint byte, so the fields behind it do not move.
    out.push_back(0);
    uint64_t n = 0;
    for (uint64_t id = 1; id <= 10; ++id) write_int_field({out, id, &n}, static_cast<int64_t>(id * 1000003));
    splice_varint(out, 0, 1, n, 0);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteIntFields);

void BM_DecodeRecord(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  // Encoding happens before the counter exists, so the figure covers decoding alone.
  encode_record_fields(ten_fields(), bytes);
  AllocationCounter count(state);
  for (auto _ : state) {
    auto r = decode_record(bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeRecord);

void BM_SkipRecord(benchmark::State& state) {
  // Structure check of every field without building values.
  std::vector<uint8_t> bytes;
  encode_record_fields(ten_fields(), bytes);
  AllocationCounter count(state);
  for (auto _ : state) {
    // After the count is read, c.offset is at the first field id. Each round steps over the id to
    // the tag, then over the value to the next id. The results are dereferenced unchecked, which
    // holds only because the bytes come from the writer.
    RecordCursor c{bytes, 0};
    auto n = read_record_count(c, 2);
    size_t offset = c.offset;
    for (uint64_t i = 0; i < *n; ++i) {
      offset = read_varint(bytes, offset)->next;
      offset = *skip_record_value(bytes, offset);
    }
    benchmark::DoNotOptimize(offset);
  }
}
BENCHMARK(BM_SkipRecord);

void BM_FindLastField(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  encode_record_fields(ten_fields(), bytes);
  AllocationCounter count(state);
  for (auto _ : state) {
    // Id 10 is the last one, so the walk has to pass the nine fields before it.
    auto v = find_record_field(bytes, 10);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FindLastField);

void BM_FieldOffsetLast(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  encode_record_fields(ten_fields(), bytes);
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(record_field_offset(bytes, 10));
}
BENCHMARK(BM_FieldOffsetLast);

void BM_ReadVarints(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  // Twelve values, 37^0 to 37^11, which take from one to nine varint bytes. The last product,
  // 37^12, is about 6.6e18 and still fits 64 bits, so the loop ends without wrapping.
  for (uint64_t v = 1; v < (uint64_t{1} << 60); v *= 37) append_varint(bytes, v);
  AllocationCounter count(state);
  for (auto _ : state) {
    size_t offset = 0;
    uint64_t sum = 0;
    while (offset < bytes.size()) {
      auto r = read_varint(bytes, offset);
      sum += r->value;
      offset = r->next;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadVarints);

// Five keys per iteration.
void BM_EncodeIntKeys(benchmark::State& state) {
  const Value values[] = {Value::integer(0), Value::integer(-1), Value::integer(300), Value::integer(-70000),
                          Value::integer(INT64_MAX)};
  std::vector<uint8_t> out;
  out.reserve(64);
  AllocationCounter count(state);
  for (auto _ : state) {
    for (const Value& v : values) {
      out.clear();
      (void)encode_key(v, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_EncodeIntKeys);

// One key of the given value, encoded into a reserved buffer.
void BM_EncodeKey(benchmark::State& state, const Value& v) {
  std::vector<uint8_t> out;
  out.reserve(64);
  AllocationCounter count(state);
  for (auto _ : state) {
    out.clear();
    (void)encode_key(v, out);
    benchmark::DoNotOptimize(out.data());
  }
}
// The length is passed because the NUL would end a plain C string after 10 characters: 10 + 1 + 7
// = 18.
BENCHMARK_CAPTURE(BM_EncodeKey, string, Value::string(std::string("user/0042/\0profile", 18)));
BENCHMARK_CAPTURE(BM_EncodeKey, float, Value::floating(-2.5e-3));

void BM_IndexKeyFastPath(benchmark::State& state) {
  std::vector<uint8_t> record;
  encode_record_fields(ten_fields(), record);
  std::vector<uint8_t> pk;
  encode_int_key(42, pk);
  const FieldType string_type = FieldType::scalar(FieldType::Kind::String);
  const FieldType int_type = FieldType::scalar(FieldType::Kind::Int);
  IndexKeyBatch batch;
  batch.bytes.reserve(256);
  batch.entries.reserve(8);
  AllocationCounter count(state);
  for (auto _ : state) {
    batch.clear();
    // The finder returns a result around an optional view, hence the two dereferences; both fields
    // exist in ten_fields(). Their kinds must match the types passed along, string for 2 and int
    // for 8.
    auto name = find_record_field(record, 2);
    encode_index_key(batch, 0, false, **name, string_type, pk);
    auto when = find_record_field(record, 8);
    encode_index_key(batch, 1, true, **when, int_type, pk);
    benchmark::DoNotOptimize(batch.bytes.data());
  }
}
BENCHMARK(BM_IndexKeyFastPath);

void BM_SplitIndexKey(benchmark::State& state) {
  std::vector<uint8_t> key;
  // An encoded string with the int key 42 directly behind it, so the split has to find where the
  // first ends.
  encode_key_bytes(key_tag::kString, as_bytes(std::string_view("Ada Lovelace")), key);
  encode_int_key(42, key);
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(split_index_entry(key, false, {}));
}
BENCHMARK(BM_SplitIndexKey);

void BM_DecodeIntKey(benchmark::State& state) {
  std::vector<uint8_t> key;
  encode_int_key(-70000, key);
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(decode_key(key));
}
BENCHMARK(BM_DecodeIntKey);

void BM_DecodeStringKey(benchmark::State& state) {
  std::vector<uint8_t> key;
  encode_key_bytes(key_tag::kString, as_bytes(std::string_view("user/0042/profile")), key);
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(decode_key(key));
}
BENCHMARK(BM_DecodeStringKey);

}  // namespace
}  // namespace tamsor
