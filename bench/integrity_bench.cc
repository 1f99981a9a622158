// The check and salvage of a large file, beside a plain sequential read of
// the same file. Run against a Release build:
//   integrity_bench --benchmark_repetitions=3
// The file (1 GiB unless TAMSOR_BENCH_BYTES says otherwise) is written once
// into TAMSOR_BENCH_DIR (default /tmp) and reused by later runs. Its trees
// hold short values and, now and then, values long enough for overflow runs;
// the salvage runs over a copy with 1% of its pages zeroed or bit-flipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <random>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "tools/check.h"
#include "tools/salvage.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

// Times three passes over one large database file: raw sequential reads, the full check, and a
// salvage from a damaged copy. All three get the file from bench_file(), which writes it on first
// use, and report bytes per second against the file's size, so their speeds compare directly. The
// damage goes into a copy, which leaves the original fit for the check and for later runs.
constexpr uint32_t kPage = 4096;

std::string bench_dir() {
  const char* dir = std::getenv("TAMSOR_BENCH_DIR");
  return dir ? dir : "/tmp";
}

uint64_t bench_bytes() {
  const char* bytes = std::getenv("TAMSOR_BENCH_BYTES");
  return bytes ? std::strtoull(bytes, nullptr, 10) : (uint64_t(1) << 30);
}

// Used for any failure, since a figure from a half-finished pass would mean nothing.
void die(const std::string& what) {
  fprintf(stderr, "integrity_bench: %s\n", what.c_str());
  std::exit(1);
}

// The benchmark file, written on first use.
const std::string& bench_file() {
  static const std::string path = [] {
    const uint64_t target = bench_bytes();
    // The size is part of the name, so runs with different TAMSOR_BENCH_BYTES do not pick up each
    // other's files.
    std::string p = std::format("{}/tamsor-integrity-bench-{}.db", bench_dir(), target);
    // A file shorter than the target, such as one left by an interrupted run, is deleted and
    // written again from the start.
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) >= target) return p;
    std::filesystem::remove(p);
    OpenOptions options;
    auto instance = open_database_file(p, options);
    if (!instance) die(instance.error().text());
    std::vector<uint8_t> value(900);
    std::vector<uint8_t> long_value(3 * kPage);
    uint64_t key = 0;
    // The size is looked at only between transactions of 20,000 puts, so the file normally ends
    // somewhat above the target.
    while (std::filesystem::file_size(p) < target) {
      auto txn = WriteTxn::begin(*instance);
      if (!txn) die(txn.error().text());
      for (int i = 0; i < 20000; ++i, ++key) {
        // Scatters the running number over the key space so that puts do not arrive in order:
        // number 1 becomes 2654435761 % 1000000007 = 654435747, giving "key-000654435747".
        std::string k = std::format("key-{:012}", key * 2654435761u % 1000000007u);
        // One value in 64 is 12,288 bytes, more than a page. Since a multiple of 64 is also a
        // multiple of 4, these long values all land in "tree-0".
        std::vector<uint8_t>& v = key % 64 == 0 ? long_value : value;
        // Changing one byte in 64 makes the values differ without filling the whole buffer each
        // time.
        for (size_t j = 0; j < v.size(); j += 64) v[j] = uint8_t(key + j);
        std::string tree = std::format("tree-{}", key % 4);
        if (auto s = (*txn)->put(as_bytes(tree), as_bytes(k), v); !s) die(s.error().text());
      }
      if (auto s = WriteTxn::commit(std::move(*txn)); !s) die(s.error().text());
    }
    return p;
  }();
  return path;
}

void BM_SequentialRead(benchmark::State& state) {
  const std::string& path = bench_file();
  const uint64_t size = std::filesystem::file_size(path);
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t sum = 0;
    // Using one byte of each chunk gives the loop a result that DoNotOptimize can keep. The loop
    // ends when read returns 0 or an error.
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) sum += buffer[size_t(n) - 1];
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Check(benchmark::State& state) {
  const std::string& path = bench_file();
  const uint64_t size = std::filesystem::file_size(path);
  OpenOptions options;
  // bench_file() has already made the file, so a missing one is an error and not a reason to
  // create an empty database.
  options.create = false;
  auto instance = open_database_file(path, options);
  if (!instance) die(instance.error().text());
  for (auto _ : state) {
    auto report = check_database(*instance);
    if (!report || !report->problems.empty()) die("the benchmark file does not check clean");
    state.counters["pages_checked"] = double(report->pages_checked);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SalvageOnePercentDamaged(benchmark::State& state) {
  const std::string& path = bench_file();
  const std::string source = bench_dir() + "/tamsor-integrity-bench-damaged.db";
  const std::string target = bench_dir() + "/tamsor-integrity-bench-salvaged.db";
  std::filesystem::copy_file(path, source, std::filesystem::copy_options::overwrite_existing);
  const uint64_t size = std::filesystem::file_size(source);
  const uint64_t pages = size / kPage;
  {
    int fd = ::open(source.c_str(), O_RDWR | O_CLOEXEC);
    std::mt19937_64 rng(1);
    std::vector<uint8_t> zeros(kPage, 0);
    // A file of exactly 1 GiB has 262,144 pages and gets 2,621 hits. A page can be drawn twice, so
    // the number of damaged pages may be slightly lower.
    for (uint64_t i = 0; i < pages / 100; ++i) {
      // Draws from 1 to pages - 1, so page 0 is never damaged. The file must have at least two
      // pages, or the modulus would be zero.
      const uint64_t page = 1 + rng() % (pages - 1);
      if (i % 2 == 0) {
        if (::pwrite(fd, zeros.data(), kPage, off_t(page * kPage)) != ssize_t(kPage)) die("damage");
      } else {
        uint8_t b = 0;
        const off_t at = off_t(page * kPage + rng() % kPage);
        if (::pread(fd, &b, 1, at) != 1) die("damage");
        // Flips a single bit at a random offset in the page, the smallest damage a checksum has to
        // notice.
        b ^= 0x10;
        if (::pwrite(fd, &b, 1, at) != 1) die("damage");
      }
    }
    ::close(fd);
  }
  for (auto _ : state) {
    // Removes what an earlier run left behind, so the salvage writes to a path that does not
    // exist.
    std::filesystem::remove(target);
    auto report = salvage_database(source, target, {});
    if (!report) die(report.error().text());
    state.counters["pages_damaged"] = double(report->pages_damaged);
    state.counters["pages_unread"] = double(report->pages_unread);
    state.counters["entries_recovered"] = double(report->entries_recovered);
    state.counters["values_lost"] = double(report->values_lost);
    state.counters["entries"] = double(report->entries);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  std::filesystem::remove(target);
  std::filesystem::remove(source);
}
BENCHMARK(BM_SalvageOnePercentDamaged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tamsor
