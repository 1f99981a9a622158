// Online compaction of a thinned file: 1,000,000 records of 100 bytes, every
// other one deleted, then compacted while a reader in another thread reads
// random records; the same reader alone gives the baseline. Reports the
// file's bytes before and after, the seconds compaction took, and the
// reader's reads per second with and without compaction beside it. Run
// against a Release build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "database/compact.h"
#include "database/open_file.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

constexpr int kRecords = 1000000;
constexpr int kBatch = 50000;

std::string key_of(int i) { return std::format("rec{:08}", i); }

void build(const std::shared_ptr<Instance>& instance) {
  const std::string value(100, 'v');
  for (int start = 0; start < kRecords; start += kBatch) {
    auto txn = WriteTxn::begin(instance);
    for (int i = start; i < start + kBatch; ++i)
      (void)(*txn)->put(as_bytes("t"), as_bytes(key_of(i)), as_bytes(value));
    (void)WriteTxn::commit(std::move(*txn));
  }
  for (int start = 0; start < kRecords; start += kBatch) {
    auto txn = WriteTxn::begin(instance);
    for (int i = start; i < start + kBatch; i += 2)
      (void)(*txn)->delete_key(as_bytes("t"), as_bytes(key_of(i)), DeleteMode::IfPresent);
    (void)WriteTxn::commit(std::move(*txn));
  }
}

// Reads random surviving records, one short snapshot per 100 reads, until
// told to stop; the reads per second.
double read_while(const std::shared_ptr<Instance>& instance, const std::function<bool()>& go_on) {
  std::mt19937_64 rng(1);
  uint64_t reads = 0;
  const auto start = std::chrono::steady_clock::now();
  while (go_on()) {
    auto read = ReadTxn::begin(instance);
    if (!read) break;
    for (int i = 0; i < 100; ++i) {
      auto got = (*read)->get(as_bytes("t"), as_bytes(key_of(int(rng() % kRecords) | 1)));
      if (!got || !*got) std::abort();
      ++reads;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(reads) / seconds;
}

void BM_CompactThinnedFile(benchmark::State& state) {
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / std::format("tamsor-compact-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "db").string();
    OpenOptions options;
    auto instance = *open_database_file(path, options);
    build(instance);

    const auto alone_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const double alone = read_while(instance, [&] { return std::chrono::steady_clock::now() < alone_end; });

    std::atomic<bool> compacting{true};
    double during = 0;
    std::thread reader([&] { during = read_while(instance, [&] { return compacting.load(); }); });
    const auto start = std::chrono::steady_clock::now();
    auto report = compact(instance, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    compacting = false;
    reader.join();
    if (!report) std::abort();
    state.counters["bytes_before"] = double(report->bytes_before);
    state.counters["bytes_after"] = double(report->bytes_after);
    state.counters["after_share"] = double(report->bytes_after) / double(report->bytes_before);
    state.counters["compact_seconds"] = seconds;
    state.counters["reads_alone"] = alone;
    state.counters["reads_during"] = during;
    state.counters["during_share"] = during / alone;
    std::printf("bytes %llu -> %llu (%.1f%%), compaction %.2f s, pages moved %llu, reads/s alone %.0f, during %.0f\n",
                (unsigned long long)report->bytes_before, (unsigned long long)report->bytes_after,
                100.0 * double(report->bytes_after) / double(report->bytes_before), seconds,
                (unsigned long long)report->pages_moved, alone, during);
    instance.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_CompactThinnedFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tamsor
