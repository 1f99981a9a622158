// The B-tree on its own: 1,000,000 random 16-byte keys with 100-byte values
// put into one tree and written out, then random point lookups and a full
// cursor scan, on a plain and on an encrypted file. Run against a Release
// build; the figures are operations per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "engine/btree_harness.h"
#include "storage/db_file.h"

namespace tamsor {
namespace {

// Drives the tree directly through a harness over an unlinked temporary file, with keys drawn from
// a fixed seed so that runs compare. The put benchmark builds a fresh tree per iteration and
// reports times taken inside build(). Lookup and scan share one cached tree per cipher, fetched
// before their timed loops start. A failed call, a missed key or a short scan aborts the process
// instead of giving a figure.
constexpr size_t kKeys = 1000000;
constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

struct Built {
  std::unique_ptr<testing::TreeHarness> harness;
  std::vector<std::array<uint8_t, kKeySize>> keys;
  double put_seconds = 0;     // puts, write-out and page writes
  double writeout_seconds = 0;  // write-out and page writes alone
};

PageSeal seal_for(CipherKind cipher) {
  if (cipher == CipherKind::None) return PageSeal::checksum();
  std::vector<uint8_t> key(32, 0x5a);
  auto s = PageSeal::make(cipher, SecretKey(key));
  if (!s) std::abort();
  return std::move(*s);
}

// Two 8-byte draws fill one key. The fixed seed gives the plain and the encrypted trees the same
// keys in the same order.
std::vector<std::array<uint8_t, kKeySize>> random_keys() {
  std::mt19937_64 rng(42);
  std::vector<std::array<uint8_t, kKeySize>> keys(kKeys);
  for (auto& k : keys)
    for (size_t i = 0; i < kKeySize; i += 8) {
      uint64_t x = rng();
      std::memcpy(k.data() + i, &x, 8);
    }
  return keys;
}

// Puts every key into one tree in one transaction and writes it out.
std::unique_ptr<Built> build(CipherKind cipher) {
  auto b = std::make_unique<Built>();
  char path[] = "/tmp/tamsor-btree-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  // The name goes at once but the open descriptor keeps the file alive, so nothing is left in /tmp
  // even after an abort.
  unlink(path);
  b->harness =
      std::make_unique<testing::TreeHarness>(DbFile::from_fd(fd), 4096, true, seal_for(cipher), uint64_t(256) << 20);
  b->keys = random_keys();
  std::vector<uint8_t> value(kValueSize, 0x61);
  // The clock starts after the keys are made, so generating them is not part of put_seconds.
  auto start = std::chrono::steady_clock::now();
  testing::TreeHarness& h = *b->harness;
  h.begin();
  PutRequest req;
  req.value = ByteView(value);
  for (const auto& k : b->keys) {
    req.key = ByteView(k);
    auto r = Tree::put(h.store(), h.space(), h.tree(), h.root_slot(), req);
    if (!r) std::abort();
  }
  // Taken between the last put and the commit: writeout_seconds is therefore a part of
  // put_seconds, not an addition to it.
  auto written = std::chrono::steady_clock::now();
  if (!h.commit()) std::abort();
  b->writeout_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
  b->put_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return b;
}

// Builds a cipher's tree on first request and keeps it until exit. The library may call a
// benchmark function several times while it settles on an iteration count, and without the cache
// each call would load a million keys again.
Built& built(CipherKind cipher) {
  static std::map<CipherKind, std::unique_ptr<Built>> trees;
  auto& slot = trees[cipher];
  if (!slot) slot = build(cipher);
  return *slot;
}

void BM_PutAndWriteOut(benchmark::State& state) {
  CipherKind cipher = CipherKind(state.range(0));
  for (auto _ : state) {
    auto b = build(cipher);
    // Manual time keeps key generation, file creation and the tree's destruction out of the
    // result.
    state.SetIterationTime(b->put_seconds);
    state.counters["write-out s"] = b->writeout_seconds;
  }
  state.counters["ops/s"] =
      benchmark::Counter(double(kKeys) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PointLookup(benchmark::State& state) {
  Built& b = built(CipherKind(state.range(0)));
  testing::TreeHarness& h = *b.harness;
  std::mt19937_64 rng(7);
  // The root is loaded once, outside the timing, and handed to each lookup.
  auto root = load_node(h.store(), h.root(), h.tree(), false, 0);
  if (!root) std::abort();
  uint64_t found = 0;
  for (auto _ : state) {
    const auto& k = b.keys[rng() % kKeys];
    auto f = Tree::find(h.store(), h.tree(), NodeRef(*root), ByteView(k));
    if (!f) std::abort();
    found += f->has_value();
  }
  // Lookups ask for stored keys, so a single miss means the tree or the search is wrong.
  if (found != uint64_t(state.iterations())) std::abort();
  state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FullScan(benchmark::State& state) {
  Built& b = built(CipherKind(state.range(0)));
  testing::TreeHarness& h = *b.harness;
  uint64_t items = 0;
  for (auto _ : state) {
    auto c = Cursor::range(h.store(), h.tree(), h.root(), KeyBound::unbounded(), KeyBound::unbounded(), false);
    if (!c) std::abort();
    size_t n = 0;
    for (;;) {
      auto item = c->next();
      if (!item) std::abort();
      // A failed step aborts above; a successful but empty one marks the end of the range.
      if (!*item) break;
      ++n;
    }
    if (n != kKeys) std::abort();
    items += n;
  }
  state.counters["ops/s"] = benchmark::Counter(double(items), benchmark::Counter::kIsRate);
}

// 0: checksummed pages; 1: XChaCha20-Poly1305; 2: XAES-256-GCM.
BENCHMARK(BM_PutAndWriteOut)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PointLookup)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_FullScan)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsor
