// The engine beside LMDB on one workload, in one process run, 4096-byte
// pages:
//   bulk load     1,000,000 random 16-byte keys with 100-byte values, one transaction
//   commits       1,000 durable commits of one key each
//   deferred      1,000 of our deferred commits beside LMDB with MDB_NOMETASYNC
//   point reads   1,000,000 random reads of present keys
//   scan          one full ordered scan
// Each of our rows runs with the default cache_size (32 MiB, what every user
// gets) and again with a node cache that holds the whole file (1 GiB);
// commits, reads and scans run on a plain file and on the two encrypted
// ones (XChaCha20-Poly1305, XAES-256-GCM). The table at the end gives both
// times, our time over LMDB's and, for the encrypted files, their time over
// the plain one's; above it, the median latency of a 4 KiB write plus data
// sync in the same directory, the floor under any durable commit.
//
//   engine_vs_lmdb_bench [DIRECTORY] [--benchmark_filter=...]
//
// The files go to a new directory inside DIRECTORY (by default the build
// directory), which should be on a real disk, not a memory file system.
// Build with -DTAMSOR_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

#ifndef TAMSOR_BENCH_DIR
// Runs the same workloads on the engine and on LMDB and prints them side by side. Both sides take
// their keys, value and read order from data() and put their files in one scratch directory, whose
// parent must be chosen before the first scratch() call. Main registers the rows under names like
// "ours/reads/xaes/whole", TableReporter stores their times under those names, and the closing
// table finds them by building the names again. The names used at registration, in the workload
// list and in the table must therefore stay in step.
#define TAMSOR_BENCH_DIR "."
#endif

namespace {

using tamsor::ByteView;
constexpr size_t kKeys = 1000000;
constexpr size_t kCommits = 1000;
constexpr uint64_t kDefaultCache = 33554432;
constexpr uint64_t kWholeCache = uint64_t(1) << 30;

// The shared input. The seed is fixed, and the keys are drawn before the read order from the same
// generator, so changing the number of keys changes the read order too.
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
    // Indexes are drawn with replacement: some keys are read more than once and others not at all,
    // but each read asks for a key that was loaded.
    for (auto& i : read_order) i = rng() % kKeys;
  }
};

Data& data() {
  static Data d;
  return d;
}

// Returns a reference so that main can replace the compiled-in directory with the one from the
// command line.
std::string& base_directory() {
  static std::string dir = TAMSOR_BENCH_DIR;
  return dir;
}

// The first call creates the directory and later calls reuse it, so a change to base_directory()
// after that has no effect. mkdtemp writes the final name over the X's in the string's own buffer.
std::string scratch(const std::string& name) {
  static std::string dir = [] {
    std::string base = base_directory() + "/tamsor-lmdb-bench-XXXXXX";
    char* made = mkdtemp(base.data());
    if (made == nullptr) {
      std::perror(base.c_str());
      std::abort();
    }
    return std::string(made);
  }();
  return dir + "/" + name;
}

// The two overloads have opposite senses: a bool must be true, while an LMDB return code must be
// 0. The argument's type picks the overload, so results of our engine are turned into bool before
// they get here.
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

struct FileKind {
  const char* name;
  std::optional<tamsor::CipherKind> cipher;
};
const FileKind kPlain{"plain", std::nullopt};
const FileKind kXChaCha{"xchacha", tamsor::CipherKind::XChaCha20Poly1305};
const FileKind kXaes{"xaes", tamsor::CipherKind::Xaes256Gcm};
const FileKind kFiles[] = {kPlain, kXChaCha, kXaes};

// Any size other than kDefaultCache is called "whole", so a third cache size would need a name of
// its own here and in main's table loop.
const char* cache_name(uint64_t cache) { return cache == kDefaultCache ? "default" : "whole"; }

// Opens a file with the given cache size, deleting the old one first if fresh is set. An encrypted
// file gets the same fixed key each time, which lets the read rows reopen what loaded_file()
// wrote.
std::shared_ptr<tamsor::Instance> open_ours(const std::string& name, const FileKind& file, uint64_t cache,
                                            bool fresh) {
  if (fresh) std::filesystem::remove(scratch(name));
  tamsor::OpenOptions options;
  options.cache_size = cache;
  if (file.cipher) {
    std::array<uint8_t, 32> key;
    key.fill(0x42);
    options.set_key(ByteView(key));
    options.choose_cipher(*file.cipher);
  }
  auto r = tamsor::open_database_file(scratch(name), options);
  check(bool(r), "open");
  // An instance left over from an earlier row would bring its own cache.
  check((*r)->store().nodes->capacity() == cache, "a fresh instance with the asked cache size");
  return *r;
}

ByteView bytes(const std::array<uint8_t, 16>& k) { return ByteView(k); }

// Puts the keys in their random order, not sorted, in a single transaction. It serves both the
// timed bulk row and the untimed preparation of the read rows.
void load(const std::shared_ptr<tamsor::Instance>& db) {
  auto txn = tamsor::WriteTxn::begin(db);
  check(bool(txn), "begin");
  for (const auto& k : data().keys) check(bool((*txn)->put(tamsor::as_bytes("t"), bytes(k), data().value)), "put");
  check(bool(tamsor::WriteTxn::commit(std::move(*txn))), "commit");
}

// The loaded file of each kind, written once; every read row opens it anew
// with its own cache size.
std::string loaded_file(const FileKind& file) {
  static std::map<std::string, std::string> done;
  auto it = done.find(file.name);
  if (it != done.end()) return it->second;
  const std::string name = std::string("ours-loaded-") + file.name;
  // The instance is a temporary whose last reference here goes at the end of this statement,
  // before a read row opens the file with a different cache size. open_ours() checks that the new
  // size took effect.
  load(open_ours(name, file, kWholeCache, true));
  done[file.name] = name;
  return name;
}

// Walks the tree leaf by leaf and returns the number of entries with a non-empty key. It is both
// the timed body of the scan row and the warm-up before the read and scan rows.
size_t scan_all(const std::shared_ptr<tamsor::Instance>& db) {
  auto read = tamsor::ReadTxn::begin(db);
  check(bool(read), "begin read");
  auto walk = (*read)->scan(tamsor::as_bytes("t"));
  check(walk && *walk, "scan");
  size_t n = 0;
  for (;;) {
    auto span = (*walk)->leaf_span();
    check(bool(span), "span");
    // A successful call with an empty span is the end of the tree; a failed call has already
    // aborted in check().
    if (!*span) break;
    // Every entry is read, as LMDB's cursor reads each one.
    for (size_t i = (*span)->first; i < (*span)->end; ++i) {
      auto entry = (*span)->leaf.entry(i);
      check(bool(entry), "entry");
      n += entry->key.size() ? 1u : 0u;
      // Keeps the compiler from dropping the access to the value, which nothing else uses.
      benchmark::DoNotOptimize(entry->value.bytes.data());
    }
    check(bool((*walk)->advance()), "advance");
  }
  // Accepts 999,984 entries or more, so a scan that stops early cannot pass as a fast one.
  check(n >= kKeys - 16, "scan count");
  return n;
}

// Deleting the old file, opening the new one and releasing the instance fall inside the timed
// iteration together with the load. lmdb_bulk likewise creates and closes its environment inside
// the loop.
void ours_bulk(benchmark::State& state, uint64_t cache) {
  for (auto _ : state) load(open_ours(std::string("ours-bulk-") + cache_name(cache), kPlain, cache, true));
}

// Commits the first 1,000 keys one by one into a fresh file, and serves both the durable and the
// deferred rows.
void ours_commits(benchmark::State& state, FileKind file, uint64_t cache, bool deferred) {
  for (auto _ : state) {
    // Mode, file kind and cache are all in the name, for example "ours-deferred-xaes-default", so
    // no two rows share a file.
    auto db =
        open_ours(std::string(deferred ? "ours-deferred-" : "ours-commits-") + file.name + "-" + cache_name(cache),
                  file, cache, true);
    for (size_t i = 0; i < kCommits; ++i) {
      auto txn = tamsor::WriteTxn::begin(db);
      check(bool(txn), "begin");
      check(bool((*txn)->put(tamsor::as_bytes("t"), bytes(data().keys[i]), data().value)), "put");
      auto c =
          deferred ? tamsor::WriteTxn::commit_deferred(std::move(*txn)) : tamsor::WriteTxn::commit(std::move(*txn));
      check(bool(c), "commit");
    }
    // The deferred row pays for one sync at the end, inside the timing, as the LMDB row does with
    // mdb_env_sync.
    if (deferred) check(bool(db->sync()), "sync");
  }
}

void ours_reads(benchmark::State& state, FileKind file, uint64_t cache) {
  auto db = open_ours(loaded_file(file), file, cache, false);
  scan_all(db);  // untimed: the cache as a long-running reader finds it
  for (auto _ : state) {
    // One read transaction covers the million lookups, so the cost of beginning it vanishes in the
    // time per read.
    auto read = tamsor::ReadTxn::begin(db);
    check(bool(read), "begin read");
    size_t found = 0;
    for (size_t i : data().read_order) {
      // The value is handed to the callback, which only adds up its size. With 100-byte values a
      // full pass brings found to 100,000,000.
      auto hit = (*read)->visit(tamsor::as_bytes("t"), bytes(data().keys[i]), [&](ByteView v) -> tamsor::Status {
        found += v.size();
        return {};
      });
      // The first test is for an error, the second for a key that was not there; either one stops
      // the run.
      check(hit && *hit, "read");
    }
    benchmark::DoNotOptimize(found);
  }
}

void ours_scan(benchmark::State& state, FileKind file, uint64_t cache) {
  auto db = open_ours(loaded_file(file), file, cache, false);
  scan_all(db);
  for (auto _ : state) benchmark::DoNotOptimize(scan_all(db));
}

// The median of 200 writes of 4 KiB, each followed by a data sync, in the
// benchmark's directory.
double sync_floor_micros() {
  const std::string path = scratch("sync-floor");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open the sync-floor file");
  std::vector<uint8_t> page(4096, 0x33);
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The writes cycle through 16 pages, so write 17 goes to offset 4096 again. The first 16
    // extend the file and the other 184 overwrite existing pages, which keeps the cost of growing
    // the file out of the median.
    check(::pwrite(fd, page.data(), page.size(), off_t(i % 16) * 4096) == ssize_t(page.size()), "write");
    check(::fdatasync(fd) == 0, "fdatasync");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  std::filesystem::remove(path);
  // A partial sort is enough: it puts the value that belongs at index 100, the upper of the two
  // middle ones, in its place.
  std::nth_element(micros.begin(), micros.begin() + 100, micros.end());
  return micros[100];
}

// --- LMDB ---------------------------------------------------------------

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb(const std::string& name, unsigned flags) {
    std::filesystem::remove(scratch(name));
    // With MDB_NOSUBDIR the path names the data file itself, and LMDB keeps its lock file beside
    // it under the same name plus "-lock".
    std::filesystem::remove(scratch(name) + "-lock");
    check(mdb_env_create(&env), "env");
    // The map size is the upper limit on the database's size, and LMDB's small default would not
    // hold a million entries. 4 GiB is far above the roughly 116 MB of keys and values.
    check(mdb_env_set_mapsize(env, size_t(4) << 30), "mapsize");
    check(mdb_env_open(env, scratch(name).c_str(), MDB_NOSUBDIR | flags, 0644), "env open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
    // A null name opens the unnamed main database. Once this transaction commits, the handle stays
    // valid for later transactions on the environment.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
    check(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() { mdb_env_close(env); }
  void put(MDB_txn* txn, const std::array<uint8_t, 16>& k) {
    // MDB_val has no const form, hence the cast; mdb_put without MDB_RESERVE only reads from the
    // key and the value.
    MDB_val key{16, const_cast<uint8_t*>(k.data())};
    MDB_val val{data().value.size(), data().value.data()};
    check(mdb_put(txn, dbi, &key, &val, 0), "put");
  }
};

// Loaded on first use and shared by the read and scan rows. It is held by a plain pointer and
// never deleted, so the environment stays open until the process ends.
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
    // MDB_NOMETASYNC flushes the data at each commit but leaves the meta page to a later flush, so
    // the last commit may be lost in a system crash while the file stays consistent.
    Lmdb db(no_meta_sync ? "lmdb-nometasync" : "lmdb-commits", no_meta_sync ? MDB_NOMETASYNC : 0);
    for (size_t i = 0; i < kCommits; ++i) {
      MDB_txn* txn;
      check(mdb_txn_begin(db.env, nullptr, 0, &txn), "txn");
      db.put(txn, data().keys[i]);
      check(mdb_txn_commit(txn), "commit");
    }
    // The 1 forces a synchronous flush, which makes the last commits durable before the iteration
    // ends.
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
    // Ends the read transaction. The values returned by mdb_get point into the map and are valid
    // only up to here.
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(found);
  }
}

void lmdb_scan(benchmark::State& state) {
  Lmdb& db = loaded_lmdb();
  for (auto _ : state) {
    MDB_txn* txn;
    check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "txn");
    // MDB_NEXT on a cursor that has no position yet starts at the first entry, so the loop needs
    // no separate first step.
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
      // The library appends the fixed iteration count, so "ours/reads/plain/default/iterations:3"
      // is cut back to the name the table asks for. A name without that part stays whole.
      name = name.substr(0, name.find("/iterations"));
      seconds[name] = run.GetAdjustedRealTime() / 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// One line of the table, tying our row to its LMDB counterpart. The ops count must match what one
// iteration does, or the time per operation is wrong.
struct Workload {
  const char* label;
  const char* ours;  // "ours/<ours>/<file>/<cache>"
  const char* lmdb;
  size_t ops;        // for the time per operation
  bool every_file;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the flags it knows out of argv, so what remains after the program name is at most the
  // directory.
  benchmark::Initialize(&argc, argv);
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [DIRECTORY] [--benchmark_...]\n", argv[0]);
    return 64;
  }
  // Must come before the first scratch() call, which fixes the directory for the rest of the run.
  if (argc == 2) base_directory() = argv[1];

  const Workload workloads[] = {
      {"bulk load 1M keys, one transaction", "bulk", "lmdb/bulk", kKeys, false},
      {"1000 durable commits", "commits", "lmdb/commits", kCommits, true},
      {"1000 deferred / NOMETASYNC commits", "deferred", "lmdb/nometasync", kCommits, true},
      {"1M random point reads", "reads", "lmdb/reads", kKeys, true},
      {"full ordered scan", "scan", "lmdb/scan", kKeys, true},
  };
  // Sets a fixed iteration count, which stops the library from repeating the long rows, and the
  // millisecond unit that TableReporter's division by 1e3 relies on.
  auto ms = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Iterations(iterations)->Unit(benchmark::kMillisecond);
  };
  for (uint64_t cache : {kDefaultCache, kWholeCache}) {
    const std::string c = cache_name(cache);
    ms(benchmark::RegisterBenchmark("ours/bulk/plain/" + c, ours_bulk, cache), 1);
    for (const FileKind& f : kFiles) {
      const std::string suffix = std::string(f.name) + "/" + c;
      ms(benchmark::RegisterBenchmark("ours/commits/" + suffix, ours_commits, f, cache, false), 1);
      ms(benchmark::RegisterBenchmark("ours/deferred/" + suffix, ours_commits, f, cache, true), 1);
      ms(benchmark::RegisterBenchmark("ours/reads/" + suffix, ours_reads, f, cache), 3);
      ms(benchmark::RegisterBenchmark("ours/scan/" + suffix, ours_scan, f, cache), 5);
    }
  }
  ms(benchmark::RegisterBenchmark("lmdb/bulk", lmdb_bulk), 1);
  ms(benchmark::RegisterBenchmark("lmdb/commits", lmdb_commits, false), 1);
  ms(benchmark::RegisterBenchmark("lmdb/nometasync", lmdb_commits, true), 1);
  ms(benchmark::RegisterBenchmark("lmdb/reads", lmdb_reads), 3);
  ms(benchmark::RegisterBenchmark("lmdb/scan", lmdb_scan), 5);

  // No file named "x" is made; the name only serves to get at the scratch directory, which this
  // call creates.
  std::printf("files in %s\n", std::filesystem::path(scratch("x")).parent_path().c_str());
  const double floor = sync_floor_micros();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n4 KiB write + data sync in this directory, median of 200: %.1f us\n", floor);
  std::printf("\n%-36s %-8s %-8s %11s %9s %11s %7s %11s\n", "workload", "file", "cache", "ours (ms)", "us/op",
              "LMDB (ms)", "ratio", "over plain");
  for (const Workload& w : workloads) {
    auto l = reporter.seconds.find(w.lmdb);
    for (const char* cache : {"default", "whole"}) {
      for (const FileKind& f : kFiles) {
        // The bulk load was registered for the plain file alone, so there are no encrypted rows to
        // look for.
        if (!w.every_file && f.cipher) continue;
        auto o = reporter.seconds.find(std::string("ours/") + w.ours + "/" + f.name + "/" + cache);
        // A row left out by --benchmark_filter has no time and is skipped. If only its LMDB or
        // plain partner is missing, the row is printed without that ratio.
        if (o == reporter.seconds.end()) continue;
        auto plain = reporter.seconds.find(std::string("ours/") + w.ours + "/plain/" + cache);
        // The stored times are seconds: 0.5 s for 1,000,000 reads prints as 500.0 ms and 0.50 us
        // per operation.
        std::printf("%-36s %-8s %-8s %11.1f %9.2f", w.label, f.name, cache, o->second * 1e3,
                    o->second * 1e6 / double(w.ops));
        if (l != reporter.seconds.end()) {
          std::printf(" %11.1f %7.2f", l->second * 1e3, o->second / l->second);
        } else {
          std::printf(" %11s %7s", "-", "-");
        }
        if (f.cipher && plain != reporter.seconds.end()) std::printf(" %11.2f", o->second / plain->second);
        std::printf("\n");
      }
    }
  }
  std::filesystem::remove_all(std::filesystem::path(scratch("x")).parent_path());
  benchmark::Shutdown();
  return 0;
}
