// The engine beside LMDB on one workload, in one process run, 4096-byte
// pages, plain files:
//   bulk load     1,000,000 random 16-byte keys with 100-byte values, one transaction
//   commits       1,000 durable commits of one key each
//   deferred      1,000 of our deferred commits beside LMDB with MDB_NOMETASYNC
//   point reads   1,000,000 random reads of present keys
//   scan          one full ordered scan
// Each row runs once per engine; the table at the end gives both times and
// our time over LMDB's.
//
// Build with -DTAMSOR_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace {

using tamsor::ByteView;
constexpr size_t kKeys = 1000000;
constexpr size_t kCommits = 1000;

struct Data {
  std::vector<std::array<uint8_t, 16>> keys;
  std::vector<uint8_t> value = std::vector<uint8_t>(100, 0x5A);
  std::vector<size_t> read_order;
  Data() {
    std::mt19937_64 rng(42);
    keys.resize(kKeys);
    for (auto& k : keys) {
      for (auto& b : k) b = uint8_t(rng());
    }
    read_order.resize(kKeys);
    for (auto& i : read_order) i = rng() % kKeys;
  }
};

Data& data() {
  static Data d;
  return d;
}

std::string scratch(const std::string& name) {
  static std::string dir = [] {
    std::string base = std::filesystem::temp_directory_path().string() + "/tamsor-lmdb-bench-XXXXXX";
    return std::string(mkdtemp(base.data()));
  }();
  return dir + "/" + name;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
  }
}
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "failed: %s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

// --- ours ---------------------------------------------------------------

std::shared_ptr<tamsor::Instance> open_ours(const std::string& name) {
  std::filesystem::remove(scratch(name));
  // LMDB reads through the operating system's page cache, which holds the
  // whole file; the node cache is given room for it too.
  tamsor::OpenOptions options;
  options.cache_size = uint64_t(1) << 30;
  auto r = tamsor::open_database_file(scratch(name), options);
  check(bool(r), "open");
  return *r;
}

ByteView bytes(const std::array<uint8_t, 16>& k) { return ByteView(k); }

std::shared_ptr<tamsor::Instance> loaded_ours() {
  static std::shared_ptr<tamsor::Instance> instance = [] {
    auto db = open_ours("ours-loaded");
    auto txn = tamsor::WriteTxn::begin(db);
    check(bool(txn), "begin");
    for (const auto& k : data().keys) check(bool((*txn)->put(tamsor::as_bytes("t"), bytes(k), data().value)), "put");
    check(bool(tamsor::WriteTxn::commit(std::move(*txn))), "commit");
    return db;
  }();
  return instance;
}

void ours_bulk(benchmark::State& state) {
  for (auto _ : state) {
    auto db = open_ours("ours-bulk");
    auto txn = tamsor::WriteTxn::begin(db);
    check(bool(txn), "begin");
    for (const auto& k : data().keys) check(bool((*txn)->put(tamsor::as_bytes("t"), bytes(k), data().value)), "put");
    check(bool(tamsor::WriteTxn::commit(std::move(*txn))), "commit");
  }
}

void ours_commits(benchmark::State& state, bool deferred) {
  for (auto _ : state) {
    auto db = open_ours(deferred ? "ours-deferred" : "ours-commits");
    for (size_t i = 0; i < kCommits; ++i) {
      auto txn = tamsor::WriteTxn::begin(db);
      check(bool(txn), "begin");
      check(bool((*txn)->put(tamsor::as_bytes("t"), bytes(data().keys[i]), data().value)), "put");
      auto c = deferred ? tamsor::WriteTxn::commit_deferred(std::move(*txn)) : tamsor::WriteTxn::commit(std::move(*txn));
      check(bool(c), "commit");
    }
    if (deferred) check(bool(db->sync()), "sync");
  }
}

void ours_reads(benchmark::State& state) {
  auto db = loaded_ours();
  for (auto _ : state) {
    auto read = tamsor::ReadTxn::begin(db);
    check(bool(read), "begin read");
    size_t found = 0;
    for (size_t i : data().read_order) {
      auto hit = (*read)->visit(tamsor::as_bytes("t"), bytes(data().keys[i]), [&](ByteView v) -> tamsor::Status {
        found += v.size();
        return {};
      });
      check(hit && *hit, "read");
    }
    benchmark::DoNotOptimize(found);
  }
}

void ours_scan(benchmark::State& state) {
  auto db = loaded_ours();
  for (auto _ : state) {
    auto read = tamsor::ReadTxn::begin(db);
    auto walk = (*read)->scan(tamsor::as_bytes("t"));
    check(walk && *walk, "scan");
    size_t n = 0;
    for (;;) {
      auto span = (*walk)->leaf_span();
      check(bool(span), "span");
      if (!*span) break;
      // Every entry is read, as LMDB's cursor reads each one.
      for (size_t i = (*span)->first; i < (*span)->end; ++i) {
        auto entry = (*span)->leaf.entry(i);
        check(bool(entry), "entry");
        n += entry->key.size() ? 1 : 0;
        benchmark::DoNotOptimize(entry->value.bytes.data());
      }
      check(bool((*walk)->advance()), "advance");
    }
    check(n >= kKeys - 16, "scan count");
    benchmark::DoNotOptimize(n);
  }
}

// --- LMDB ---------------------------------------------------------------

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb(const std::string& name, unsigned flags) {
    std::filesystem::remove(scratch(name));
    std::filesystem::remove(scratch(name) + "-lock");
    check(mdb_env_create(&env), "env");
    check(mdb_env_set_mapsize(env, size_t(4) << 30), "mapsize");
    check(mdb_env_open(env, scratch(name).c_str(), MDB_NOSUBDIR | flags, 0644), "env open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() { mdb_env_close(env); }
  void put(MDB_txn* txn, const std::array<uint8_t, 16>& k) {
    MDB_val key{16, const_cast<uint8_t*>(k.data())};
    MDB_val val{data().value.size(), data().value.data()};
    check(mdb_put(txn, dbi, &key, &val, 0), "put");
  }
};

Lmdb& loaded_lmdb() {
  static Lmdb* db = [] {
    auto* d = new Lmdb("lmdb-loaded", 0);
    MDB_txn* txn;
    check(mdb_txn_begin(d->env, nullptr, 0, &txn), "txn");
    for (const auto& k : data().keys) d->put(txn, k);
    check(mdb_txn_commit(txn), "commit");
    return d;
  }();
  return *db;
}

void lmdb_bulk(benchmark::State& state) {
  for (auto _ : state) {
    Lmdb db("lmdb-bulk", 0);
    MDB_txn* txn;
    check(mdb_txn_begin(db.env, nullptr, 0, &txn), "txn");
    for (const auto& k : data().keys) db.put(txn, k);
    check(mdb_txn_commit(txn), "commit");
  }
}

void lmdb_commits(benchmark::State& state, bool no_meta_sync) {
  for (auto _ : state) {
    Lmdb db(no_meta_sync ? "lmdb-nometasync" : "lmdb-commits", no_meta_sync ? MDB_NOMETASYNC : 0);
    for (size_t i = 0; i < kCommits; ++i) {
      MDB_txn* txn;
      check(mdb_txn_begin(db.env, nullptr, 0, &txn), "txn");
      db.put(txn, data().keys[i]);
      check(mdb_txn_commit(txn), "commit");
    }
    if (no_meta_sync) check(mdb_env_sync(db.env, 1), "sync");
  }
}

void lmdb_reads(benchmark::State& state) {
  Lmdb& db = loaded_lmdb();
  for (auto _ : state) {
    MDB_txn* txn;
    check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "txn");
    size_t found = 0;
    for (size_t i : data().read_order) {
      MDB_val key{16, data().keys[i].data()}, val;
      check(mdb_get(txn, db.dbi, &key, &val), "get");
      found += val.mv_size;
    }
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(found);
  }
}

void lmdb_scan(benchmark::State& state) {
  Lmdb& db = loaded_lmdb();
  for (auto _ : state) {
    MDB_txn* txn;
    check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "txn");
    MDB_cursor* cursor;
    check(mdb_cursor_open(txn, db.dbi, &cursor), "cursor");
    MDB_val key, val;
    size_t n = 0;
    while (mdb_cursor_get(cursor, &key, &val, MDB_NEXT) == 0) ++n;
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(n);
  }
}

// Collects each run's time per iteration for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Every row reports in milliseconds per iteration.
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/iterations"));
      seconds[name] = run.GetAdjustedRealTime() / 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct Row {
    const char* label;
    const char* ours;
    const char* lmdb;
  };
  const Row rows[] = {
      {"bulk load 1M keys, one transaction", "ours/bulk", "lmdb/bulk"},
      {"1000 durable commits", "ours/commits", "lmdb/commits"},
      {"1000 deferred / NOMETASYNC commits", "ours/deferred", "lmdb/nometasync"},
      {"1M random point reads", "ours/reads", "lmdb/reads"},
      {"full ordered scan", "ours/scan", "lmdb/scan"},
  };
  benchmark::RegisterBenchmark("ours/bulk", ours_bulk)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lmdb/bulk", lmdb_bulk)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/commits", ours_commits, false)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lmdb/commits", lmdb_commits, false)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/deferred", ours_commits, true)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lmdb/nometasync", lmdb_commits, true)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/reads", ours_reads)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lmdb/reads", lmdb_reads)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/scan", ours_scan)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("lmdb/scan", lmdb_scan)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-40s %12s %12s %8s\n", "workload", "ours (ms)", "LMDB (ms)", "ratio");
  for (const Row& row : rows) {
    auto o = reporter.seconds.find(row.ours), l = reporter.seconds.find(row.lmdb);
    if (o == reporter.seconds.end() || l == reporter.seconds.end()) continue;
    std::printf("%-40s %12.1f %12.1f %8.2f\n", row.label, o->second * 1e3, l->second * 1e3, o->second / l->second);
  }
  std::filesystem::remove_all(std::filesystem::path(scratch("x")).parent_path());
  benchmark::Shutdown();
  return 0;
}
