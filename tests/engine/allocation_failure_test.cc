// Every call of the engine, run while memory runs out under it: the global
// operator new of this binary fails the N-th allocation of the calling
// thread after a mark (first pass), or every allocation of every thread from
// the N-th on (second pass), for N swept until the call succeeds. Whatever
// the call returned, nothing may stay held: the writer is free in this
// process and in another, a close returns, the file checks sound, and it
// holds exactly the commits that were reported made.
//
// The replaced operator new would run under every test of a binary, so this
// suite has a binary of its own (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <format>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <vector>
#include <string>
#include <variant>

#include "common/allocation_failure.h"
#include "database/backup.h"
#include "database/compact.h"
#include "database/new_database.h"
#include "database/database.h"
#include "database/open_file.h"
#include "database/upgrade.h"
#include "engine/instance_fixture.h"
#include "instance/keeper.h"
#include "support/crash_files.h"
#include "support/eventually.h"
#include "support/memory_file.h"
#include "format/object/tree_name.h"
#include "query/find.h"
#include "query/query_parser.h"
#include "schema/layout_binding.h"
#include "schema/object_insert.h"
#include "schema/object_store.h"
#include "schema/open_schema.h"
#include "storage/field_offset_cache.h"
#include "storage/node_cache.h"
#include "support/object_files.h"
#include "support/schema_decls.h"
#include "support/test_paths.h"
#include "tools/check.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

// ---- The failing allocator ---------------------------------------------------

namespace {

// Allocations of this thread left before one fails; -1 while not armed.
thread_local long t_countdown = -1;
// Second pass: once one allocation failed, every later one fails, on every
// thread (the engine's own threads included), until the test disarms.
std::atomic<bool> g_fail_all_after{false};
std::atomic<bool> g_tripped{false};

bool allocation_fails() {
  if (g_tripped.load(std::memory_order_relaxed) && g_fail_all_after.load(std::memory_order_relaxed)) return true;
  if (t_countdown < 0) return false;
  if (t_countdown-- > 0) return false;
  g_tripped.store(true, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t n, std::size_t align) noexcept {
  if (allocation_fails()) return nullptr;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* allocate_or_throw(std::size_t n, std::size_t align) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

// clang-format off: every form, one line each
void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
// clang-format on

namespace tamsor::testing {
namespace {

enum class Pass { OnlyTheNth, EveryOneAfter };

// Arms the allocator for one call of the engine; disarmed when it goes, and
// tells whether any allocation was failed.
class FailingAllocations {
 public:
  FailingAllocations(long n, Pass pass) {
    g_tripped.store(false);
    g_fail_all_after.store(pass == Pass::EveryOneAfter);
    t_countdown = n;
  }
  ~FailingAllocations() { disarm(); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Whether an allocation was failed.
  bool disarm() {
    t_countdown = -1;
    g_fail_all_after.store(false);
    return g_tripped.exchange(false);
  }
};

enum class Operation {
  Open,
  Query,
  DurableCommit,
  DeferredCommitsThenSync,
  CloseWithADeferredCommitPending,
  Compact,
  Backup
};

struct Case {
  Operation operation;
  const char* name;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {Operation::Open, "Open"},
    {Operation::Query, "Query"},
    {Operation::DurableCommit, "DurableCommit"},
    {Operation::DeferredCommitsThenSync, "DeferredCommitsThenSync"},
    {Operation::CloseWithADeferredCommitPending, "CloseWithADeferredCommitPending"},
    {Operation::Compact, "Compact"},
    {Operation::Backup, "Backup"},
};

SchemaDecl item_schema() {
  return schema_decl(
      1, {collection("items", {required("n", t_int()), required("label", t_string())}, "n", {index_on("label")})});
}

// The largest N tried: each case's call succeeds well before it.
constexpr long kLastN = 200000;
// N grows by about a half each run (the second pass, which fails every
// allocation after the N-th, doubles it), so that both passes of a call take
// some twenty-five runs together and still fail each of the first
// allocations, where the setup work of a call lies.
long next_n(long n, Pass pass) { return pass == Pass::OnlyTheNth ? n + 1 + n / 2 : 2 * n + 1; }

class AllocationFailure : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  Operation operation() const { return std::get<0>(GetParam()).operation; }
  bool encrypted() const { return std::get<1>(GetParam()); }

  OpenOptions options() const {
    OpenOptions o;
    o.busy_timeout = std::chrono::seconds(2);
    o.schema = std::make_shared<SchemaDecl>(item_schema());
    o.migrations = std::make_shared<std::vector<Migration>>();
    if (encrypted()) o.set_key(ByteView(kKey, sizeof kKey));
    return o;
  }

  Result<Database> open() const {
    TAMSOR_ASSIGN_OR_RETURN(SchemaOpen opened, open_database(path_, options()));
    auto* db = std::get_if<Database>(&opened);
    if (db == nullptr) return fail(Error::internal("a migration where none was declared"));
    return std::move(*db);
  }

  Status insert(const Database& db, int64_t n, bool deferred) {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(db.instance, db.schema));
    TAMSOR_ASSIGN_OR_RETURN(CollectionRef ref, find_collection(*txn, "items"));
    TAMSOR_TRY(store_object_value(
        collection_context(*txn, ref),
        std::move(
            object_of({{"n", Value::integer(n)}, {"label", Value::string("item " + std::to_string(n))}}).as_object()),
        StoreMode::Insert));
    return deferred ? WriteTxn::commit_deferred(std::move(txn)) : WriteTxn::commit(std::move(txn));
  }

  // The keys `insert` is tried with in this run: each one that returned
  // success is expected in the file.
  Status insert_all(const Database& db, std::initializer_list<int64_t> keys, bool deferred) {
    for (int64_t n : keys) {
      Status done = insert(db, n, deferred);
      if (done) expected_.push_back(n);
      if (!done) return done;
    }
    return {};
  }

  // The call under test; the database is open (and its handle given) for
  // every operation but Open.
  Status run(std::optional<Database>& db) {
    switch (operation()) {
      case Operation::Open: {
        Result<Database> opened = open();
        if (!opened) return fail(std::move(opened).error());
        db = std::move(*opened);
        return {};
      }
      case Operation::Query: {
        TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> txn, ReadTxn::begin(db->instance, db->schema));
        TAMSOR_ASSIGN_OR_RETURN(QuerySource source, parse_query_text("n >= 3 AND label != \"x\" SORT BY label DESC"));
        BoundQuery query{std::move(source), std::nullopt};
        RecordList list;
        TAMSOR_TRY(find_objects(*txn, *db->schema, 0, query, list));
        return {};
      }
      case Operation::DurableCommit: return insert_all(*db, {next_key_++}, false);
      case Operation::DeferredCommitsThenSync: {
        const int64_t k = next_key_;
        next_key_ += 3;
        TAMSOR_TRY(insert_all(*db, {k, k + 1, k + 2}, true));
        return db->instance->sync();
      }
      case Operation::CloseWithADeferredCommitPending: {
        Status inserted = insert_all(*db, {next_key_++}, true);
        Status closed = Database::close(std::move(*db));
        db.reset();
        if (!inserted) return inserted;
        return closed;
      }
      case Operation::Compact: {
        TAMSOR_ASSIGN_OR_RETURN(CompactReport report, compact(db->instance, db->schema));
        (void)report;
        return {};
      }
      case Operation::Backup: {
        const std::string target = dir_.file("backup-" + std::to_string(runs_));
        TAMSOR_ASSIGN_OR_RETURN(BackupReport report, backup_database(*db, target, Secret(), PasswordHashing()));
        (void)report;
        return {};
      }
    }
    return {};
  }

  // What every run must leave, whatever its call returned.
  void expect_nothing_held(std::optional<Database>& db, const std::string& where) {
    SCOPED_TRACE(where);
    if (!db) {
      Result<Database> opened = open();
      ASSERT_TRUE(opened) << opened.error().text();
      db = std::move(*opened);
    }
    {
      // The writer in this process.
      auto writer = Instance::acquire_writer(db->instance, std::chrono::seconds(2));
      ASSERT_TRUE(writer) << writer.error().text();
    }
    {
      // The writer in another process.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        Result<Database> other = open();
        if (!other) ::_exit(2);
        auto txn = WriteTxn::begin(other->instance, other->schema);
        ::_exit(txn ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the other process cannot open, 3: it cannot take the writer";
    }
    // The file is sound and holds exactly the commits that returned; then a
    // close returns.
    Result<CheckReport> report = check_database(*db);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->sound());
    {
      auto txn = ReadTxn::begin(db->instance, db->schema);
      ASSERT_TRUE(txn) << txn.error().text();
      const Collection* items = *named_collection(db->schema->schema, "items");
      auto count = (*txn)->count(record_tree_name(items->id).bytes());
      ASSERT_TRUE(count) << count.error().text();
      EXPECT_EQ(*count, expected_.size());
      for (int64_t n : expected_) {
        auto found = get_object(**txn, db->schema->schema, "items", Value::integer(n));
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_TRUE(found->has_value()) << "the commit of " << n << " returned, and is not in the file";
      }
    }
    Status closed = Database::close(std::move(*db));
    db.reset();
    ASSERT_TRUE(closed) << closed.error().text();
  }

  void sweep(Pass pass) {
    for (long n = 0; n <= kLastN; n = next_n(n, pass)) {
      ++runs_;
      std::optional<Database> db;
      if (operation() != Operation::Open) {
        Result<Database> opened = open();
        ASSERT_TRUE(opened) << opened.error().text();
        db = std::move(*opened);
      }
      Status done;
      bool failed_one;
      {
        // Contained as the binding contains every call it makes.
        FailingAllocations failing(n, pass);
        done = contain_allocation_failure([&] { return run(db); });
        failed_one = failing.disarm();
      }
      if (!done) {
        EXPECT_TRUE(done.error().is_out_of_memory()) << done.error().text();
      }
      expect_nothing_held(db, std::format("{} run with N = {}: {}", pass == Pass::OnlyTheNth ? "first" : "second", n,
                                          done ? "succeeded" : done.error().text()));
      if (HasFatalFailure()) return;
      // Succeeded with no allocation failed: every N up to here was tried.
      if (done && !failed_one) {
        std::printf("%s: %d runs up to N = %ld\n", pass == Pass::OnlyTheNth ? "first pass" : "second pass", runs_, n);
        return;
      }
    }
    FAIL() << "the call never succeeded";
  }

  void SetUp() override {
    path_ = dir_.file("items.tamsor");
    Result<Database> db = open();
    ASSERT_TRUE(db) << db.error().text();
    for (int64_t n = 0; n < 40; ++n) ASSERT_TRUE(insert(*db, next_key_++, false));
    expected_.reserve(100000);
    for (int64_t n = 0; n < next_key_; ++n) expected_.push_back(n);
    ASSERT_TRUE(Database::close(std::move(*db)));
  }

  static constexpr uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  ScratchDir dir_;
  std::string path_;
  // Reserved ahead: recording a commit that returned allocates nothing.
  std::vector<int64_t> expected_;
  int64_t next_key_ = 0;
  int runs_ = 0;
};

TEST_P(AllocationFailure, LeavesNothingHeld) {
  sweep(Pass::OnlyTheNth);
  if (HasFatalFailure()) return;
  sweep(Pass::EveryOneAfter);
}

INSTANTIATE_TEST_SUITE_P(Files, AllocationFailure, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  (std::get<1>(param.param) ? "_encrypted" : "_plain");
                         });

// ---- The engine's threads where memory runs out -------------------------------

// A database file of its own, with a short deferred delay, opened by itself.
std::shared_ptr<Instance> open_alone(const std::string& path) {
  OpenOptions options;
  options.deferred_delay = std::chrono::milliseconds(20);
  auto opened = open_database_file(path, options);
  EXPECT_TRUE(opened) << opened.error().text();
  return opened ? std::move(*opened) : nullptr;
}

// Whatever allocation fails after the deferred commit's record is checked, a
// commit that returned becomes durable without another call: a sync thread
// makes it so, or, where none could start, the commit did before returning.
TEST(AllocationFailureAfterTheRecord, ADeferredCommitThatReturnedBecomesDurableByItself) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  for (long n = 0; n <= kLastN; ++n) {
    std::shared_ptr<Instance> instance = open_alone(path);
    ASSERT_TRUE(instance);
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn) << txn.error().text();
    ASSERT_TRUE((*txn)->put(as_bytes("t"), as_bytes(std::to_string(n)), as_bytes("1")));
    std::optional<FailingAllocations> failing;
    set_commit_check_hook_for_testing([&](CommitCheck at) {
      if (at == CommitCheck::BeforeTheRecord) failing.emplace(n, Pass::OnlyTheNth);
    });
    const Status done = contain_allocation_failure([&] { return WriteTxn::commit_deferred(std::move(*txn)); });
    const bool failed_one = failing && failing->disarm();
    set_commit_check_hook_for_testing(nullptr);
    if (done) {
      ASSERT_TRUE(eventually([&] { return (read_selector(path) & 4) == 0; }))
          << "N = " << n << ": the deferred commit that returned is never made durable";
    }
    instance.reset();
    if (!failed_one) return;
  }
  FAIL() << "the commit never ran to its end";
}

// A sync or a selector write that fails while memory runs out as the failure
// is reported: whatever the commit then says, the instance is failed, so that
// no later commit of it is told durable after a write whose pages the system
// may have dropped.
TEST(AllocationFailureAfterAFailedWrite, TheInstanceIsFailedAllTheSame) {
  ScratchDir dir;
  // A name too long to be kept inside a string: an error that names it allocates.
  const std::string name = "a file whose name an error must allocate to hold";
  auto image = make_new_file_image(name, OpenOptions());
  ASSERT_TRUE(image) << image.error().text();
  auto commit_one = [](const std::shared_ptr<Instance>& instance, const std::string& key) -> Status {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(instance));
    TAMSOR_TRY(txn->put(as_bytes("t"), as_bytes(key), as_bytes("1")));
    return WriteTxn::commit(std::move(txn));
  };
  long opened_count = 0;
  auto open_memory = [&](const std::shared_ptr<MemoryFile>& memory) {
    auto opened = open_instance(alone_locks(dir.file(std::format("{}.lock", opened_count++))), memory->open(), false,
                                name, OpenOptions(), nullptr);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : nullptr;
  };
  // The selector's write is the commit's last write.
  uint64_t writes = 0;
  {
    auto memory = MemoryFile::make(image->page);
    auto instance = open_memory(memory);
    ASSERT_TRUE(instance);
    const uint64_t before = memory->calls(FileCall::Write);
    ASSERT_TRUE(commit_one(instance, "dry"));
    writes = memory->calls(FileCall::Write) - before;
  }
  for (auto [kind, nth] : {std::pair{FileCall::Sync, uint64_t(1)}, std::pair{FileCall::Write, writes}}) {
    SCOPED_TRACE(kind == FileCall::Sync ? "the sync fails" : "the selector's write fails");
    bool ran_to_its_end = false;
    for (long n = 0; n <= kLastN && !ran_to_its_end; ++n) {
      auto memory = MemoryFile::make(image->page);
      auto instance = open_memory(memory);
      ASSERT_TRUE(instance);
      const uint64_t before = memory->calls(kind);
      memory->fail_call(kind, nth, EIO);
      Status committed;
      {
        FailingAllocations failing(n, Pass::OnlyTheNth);
        committed = contain_allocation_failure([&] { return commit_one(instance, "k"); });
        ran_to_its_end = !failing.disarm();
      }
      ASSERT_FALSE(committed) << "N = " << n;
      if (memory->calls(kind) - before < nth) continue;  // memory ran out before the write
      EXPECT_FALSE(commit_one(instance, "after"))
          << "N = " << n << ": a commit after the failed write is told done (" << committed.error().text() << ")";
    }
    EXPECT_TRUE(ran_to_its_end);
  }
}

// A node cache whose insert runs out of memory (growing its table, queueing
// the key) is left whole: the nodes it held are all found, its size and
// weight are as before, and the next insert works.
TEST(AllocationFailureInTheNodeCache, AnInsertThatRunsOutOfMemoryLeavesTheCacheWhole) {
  constexpr PageNo kPages = 300;  // the table grows four times, the queue takes a dozen blocks
  std::vector<NodePtr> nodes;
  NodeHeader header;
  header.commit = 1;
  header.tree = 16;
  header.count = 1;
  for (PageNo p = 0; p < kPages; ++p)
    nodes.push_back(Node::build(std::vector<uint8_t>(100, 0), header, 0, {0}, 0, 0));
  const PageTag tag{};
  const uint64_t weight = nodes[0]->weight();
  for (long n = 0; n <= kLastN; ++n) {
    NodeCache cache(uint64_t(1) << 40);
    PageNo failed_at = 0;
    {
      FailingAllocations failing(n, Pass::OnlyTheNth);
      for (PageNo p = 1; p <= kPages && failed_at == 0; ++p) {
        try {
          cache.insert(p, tag, nodes[p - 1]);
        } catch (const std::bad_alloc&) {
          failed_at = p;
        }
      }
    }
    if (failed_at == 0) return;  // no allocation left to fail
    SCOPED_TRACE(std::format("N = {}, the insert of page {} failed", n, failed_at));
    ASSERT_EQ(cache.size(), failed_at - 1);
    ASSERT_EQ(cache.total_weight(), (failed_at - 1) * weight);
    for (PageNo p = 1; p < failed_at; ++p) ASSERT_TRUE(cache.lookup(p, tag)) << p;
    EXPECT_FALSE(cache.lookup(failed_at, tag));
    cache.insert(failed_at, tag, nodes[failed_at - 1]);
    EXPECT_TRUE(cache.lookup(failed_at, tag));
    EXPECT_EQ(cache.size(), failed_at);
  }
  FAIL() << "the inserts never ran to their end";
}

// An ended read whose keeper cannot start lets go of its reader byte at once:
// no thread is left to release it later, and other processes' writers could
// not reuse the commit's pages for as long as the file stays open.
TEST(AllocationFailureAtAReadsEnd, TheReaderByteGoesAtOnceWhenNoKeeperCanStart) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  std::shared_ptr<Instance> instance = open_alone(path);
  ASSERT_TRUE(instance);
  ASSERT_FALSE(keeper_running());
  auto read = ReadTxn::begin(instance);
  ASSERT_TRUE(read) << read.error().text();
  const CommitId commit = (*read)->commit();
  {
    FailingAllocations failing(0, Pass::EveryOneAfter);
    read->reset();
    EXPECT_TRUE(failing.disarm());
  }
  EXPECT_FALSE(keeper_running());
  EXPECT_FALSE(instance->locks().reader_entry(commit)) << "the ended read's reader byte is still held";
}

// A keeper whose pass runs out of memory tries again once memory is back, and
// releases the idle reader byte all the same.
TEST(AllocationFailureInTheKeeper, APassThatRanOutOfMemoryIsTriedAgain) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  std::shared_ptr<Instance> instance = open_alone(path);
  ASSERT_TRUE(instance);
  auto read = ReadTxn::begin(instance);
  ASSERT_TRUE(read) << read.error().text();
  const CommitId commit = (*read)->commit();
  read->reset();
  ASSERT_TRUE(keeper_running());
  {
    // Every allocation of every thread fails for a while: the keeper's pass
    // due 20 ms after the read ended among them.
    FailingAllocations failing(0, Pass::EveryOneAfter);
    g_tripped.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(failing.disarm());
  }
  EXPECT_TRUE(eventually([&] { return !instance->locks().reader_entry(commit); }))
      << "the idle reader byte is never released";
}

// ---- The caches the engine keeps across calls ----------------------------------

// A field offset cache whose insert runs out of memory (growing its index,
// queueing an entry, keeping an evicted array for release) is left whole:
// its byte count is that of the arrays it holds, every lookup finds a page's
// own offsets or none, and later inserts and evictions work. The rows differ
// in the budget: a large one only grows the cache, a small one evicts at
// every insert.
struct FieldOffsetCase {
  const char* name;
  uint64_t capacity;
};
void PrintTo(const FieldOffsetCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailureInTheFieldOffsetCache : public ::testing::TestWithParam<FieldOffsetCase> {};

TEST_P(AllocationFailureInTheFieldOffsetCache, AnInsertThatRunsOutOfMemoryLeavesTheCacheWhole) {
  constexpr PageNo kPages = 240;  // the index grows three times from its first 64 slots
  constexpr size_t kOffsets = 8;
  constexpr size_t kBatch = 3;
  constexpr uint64_t kField = 7;
  const PageTag tag{};
  auto offsets_of = [](PageNo page) {
    FieldOffsets offsets(kOffsets);
    for (size_t k = 0; k < kOffsets; ++k) offsets[k] = uint16_t(page * 16 + k + 1);
    return offsets;
  };
  auto batch_from = [&](PageNo first) {
    std::vector<FieldOffsetCache::Item> items;
    for (PageNo p = first; p < first + kBatch; ++p) items.push_back({p, tag, offsets_of(p)});
    return items;
  };
  // Whole: the count matches the arrays held, and each page has its own
  // offsets or none.
  auto expect_whole = [&](const FieldOffsetCache& cache, PageNo pages) {
    ASSERT_EQ(cache.bytes_in_use(), 2 * kOffsets * cache.entry_count());
    size_t found = 0;
    for (PageNo p = 1; p <= pages; ++p) {
      SharedFieldOffsets got = cache.get(p, tag, kField);
      if (!got) continue;
      ++found;
      ASSERT_EQ(*got, offsets_of(p)) << "page " << p;
    }
    ASSERT_EQ(found, cache.entry_count());
  };
  const uint64_t capacity = GetParam().capacity;
  for (long n = 0; n <= kLastN; ++n) {
    FieldOffsetCache cache(capacity);
    std::vector<std::vector<FieldOffsetCache::Item>> batches;
    for (PageNo p = 1; p <= kPages; p += kBatch) batches.push_back(batch_from(p));
    PageNo failed_at = 0;
    {
      FailingAllocations failing(n, Pass::OnlyTheNth);
      for (size_t b = 0; b < batches.size() && failed_at == 0; ++b) {
        try {
          cache.insert(kField, std::move(batches[b]));
        } catch (const std::bad_alloc&) {
          failed_at = PageNo(1 + b * kBatch);
        }
      }
    }
    if (failed_at == 0) return;  // no allocation left to fail
    SCOPED_TRACE(std::format("N = {}, the insert of pages {}.. failed", n, failed_at));
    expect_whole(cache, kPages);
    if (HasFatalFailure()) return;
    for (PageNo p = failed_at; p <= kPages; p += kBatch) cache.insert(kField, batch_from(p));
    expect_whole(cache, kPages);
    if (HasFatalFailure()) return;
    EXPECT_LE(cache.bytes_in_use(), capacity);
  }
  FAIL() << "the inserts never ran to their end";
}

INSTANTIATE_TEST_SUITE_P(Budgets, AllocationFailureInTheFieldOffsetCache,
                         ::testing::Values(FieldOffsetCase{"Growing", uint64_t(1) << 30},
                                           FieldOffsetCase{"Evicting", 2 * 8 * 10}),
                         [](const ::testing::TestParamInfo<FieldOffsetCase>& param) { return param.param.name; });

// A layout cache whose insert runs out of memory keeps each listed binding
// indexed: it stays within its bound through every later insert, and
// finds the bindings it was given last.
TEST(AllocationFailureInTheLayoutCache, AnInsertThatRunsOutOfMemoryLeavesTheCacheBounded) {
  constexpr size_t kBound = 4;
  const auto binding = std::make_shared<const LayoutBinding>();
  for (long n = 0; n <= kLastN; ++n) {
    LayoutCache cache(kBound);
    uint64_t failed_at = 0;
    {
      FailingAllocations failing(n, Pass::OnlyTheNth);
      for (uint64_t serial = 1; serial <= 2 * kBound && failed_at == 0; ++serial) {
        try {
          cache.insert(serial, 0, binding);
        } catch (const std::bad_alloc&) {
          failed_at = serial;
        }
      }
    }
    if (failed_at == 0) return;  // no allocation left to fail
    SCOPED_TRACE(std::format("N = {}, the insert of serial {} failed", n, failed_at));
    EXPECT_FALSE(cache.find(failed_at, 0));
    for (uint64_t serial = 100; serial < 100 + 3 * kBound; ++serial) {
      cache.insert(serial, 0, binding);
      ASSERT_LE(cache.size(), kBound) << "after serial " << serial;
    }
    for (uint64_t serial = 100 + 2 * kBound; serial < 100 + 3 * kBound; ++serial) {
      EXPECT_TRUE(cache.find(serial, 0)) << serial;
    }
  }
  FAIL() << "the inserts never ran to their end";
}

// A read that runs out of memory as it begins never leaves the instance's
// per-commit cache named for a commit whose catalog lookups it does not
// hold: every later read of that commit finds the tree as the commit left
// it, not as an older commit did.
TEST(AllocationFailureAtAReadsBegin, LaterReadsOfTheCommitSeeItsOwnTrees) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  std::shared_ptr<Instance> instance = open_alone(path);
  ASSERT_TRUE(instance);
  auto commit_value = [&](const std::string& value) -> Status {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(instance));
    TAMSOR_TRY(txn->put(as_bytes("t"), as_bytes("k"), as_bytes(value)));
    return WriteTxn::commit(std::move(txn));
  };
  auto read_value = [&]() -> Result<std::string> {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> txn, ReadTxn::begin(instance));
    TAMSOR_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> value, txn->get(as_bytes("t"), as_bytes("k")));
    if (!value) return std::string("(none)");
    return std::string(value->begin(), value->end());
  };
  ASSERT_TRUE(commit_value("v0"));
  for (long n = 0; n <= kLastN; ++n) {
    // The instance's per-commit cache holds the tree as the last commit left
    // it; the next commit changes the tree's root.
    auto before = read_value();
    ASSERT_TRUE(before) << before.error().text();
    const std::string value = "v" + std::to_string(n + 1);
    ASSERT_TRUE(commit_value(value));
    bool failed_one = false;
    {
      FailingAllocations failing(n, Pass::OnlyTheNth);
      auto read = contain_allocation_failure([&] { return ReadTxn::begin(instance); });
      failed_one = failing.disarm();
    }
    auto after = read_value();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, value) << "N = " << n << ": a read of the new commit sees an older commit's tree";
    if (!failed_one) return;
  }
  FAIL() << "the read never began";
}

// A format upgrade that runs out of memory shares the file again before it
// returns: the gate and the open byte held alone would otherwise keep every
// other process from opening the file for as long as it stays open here.
TEST(AllocationFailureInAFormatUpgrade, TheFileIsSharedAgain) {
  ScratchDir dir;
  OpenOptions options;
  options.upgrade_format = false;
  options.busy_timeout = std::chrono::milliseconds(200);
  for (long n = 0; n <= kLastN; ++n) {
    const std::string path = dir.file(std::format("db{}", n));
    auto opened = open_database_file(path, options);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ((*opened)->format_version(), 5u);
    Result<bool> upgraded = false;
    bool failed_one = false;
    {
      FailingAllocations failing(n, Pass::OnlyTheNth);
      upgraded = contain_allocation_failure([&] { return upgrade_format(*opened); });
      failed_one = failing.disarm();
    }
    SCOPED_TRACE(std::format("N = {}: {}", n, upgraded ? "upgraded" : upgraded.error().text()));
    if (!upgraded) {
      EXPECT_TRUE(upgraded.error().is_out_of_memory());
    }
    EXPECT_FALSE((*opened)->writer_held());
    EXPECT_FALSE((*opened)->locks().gate_held()) << "the gate is still held";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(open_database_file(path, options) ? 0 : 2);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process cannot open the file";
    if (HasFailure()) return;
    if (!failed_one) {
      EXPECT_TRUE(upgraded && *upgraded);
      return;
    }
  }
  FAIL() << "the upgrade never ran to its end";
}

}  // namespace
}  // namespace tamsor::testing
