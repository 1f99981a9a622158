// Every object write route with each file call it makes failing in turn.
//
// The routes (insert, insert_many of values and of a flat class, put,
// put_many, update, delete, a delete that looks its collection up by name,
// and an update inside a migration step) run on a file whose collections
// have a key, an auto-increment key, a unique field and an indexed list,
// over trees deep enough that every route reads pages from the file (the
// node cache holds nothing). A clean run of the route and its commit counts
// the file calls of each kind; then, for each call in turn, a fresh copy of
// the file sees that call fail (EIO, and for reads a short read too).
// Whatever failed, the outcome must be one of:
//   - the route succeeds, and the commit either succeeds with exactly the
//     clean run's contents, or fails and leaves the file as it was;
//   - the route refuses its input: the transaction is as it was, and its
//     commit stores the transaction's earlier write;
//   - the route fails otherwise: the transaction can only be aborted, and
//     the file is as it was.
// After each case the file, opened again as a new process would, passes
// the complete check and holds all of the transaction or none of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <format>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "database/new_database.h"
#include "database/open_file.h"
#include "schema/migration_txn.h"
#include "schema/reconcile.h"
#include "support/crash_files.h"
#include "support/memory_file.h"
#include "support/object_db.h"
#include "support/object_routes.h"
#include "tools/check.h"

namespace tamsor {
namespace {

using namespace testing;

constexpr int kPreloaded = 120;
constexpr std::string_view kAbortedMessage =
    "an operation in this write transaction failed, so it can only be aborted";

SchemaDecl schema_v1() { return route_schema(1); }
// The migration's target: the same collections, one more field.
SchemaDecl schema_v2() {
  CollectionDecl keyed = keyed_collection();
  keyed.fields.push_back(defaulted("note", t_string(), Value::string("none")));
  return schema_decl(2, {std::move(keyed), counted_collection(), flat_collection()});
}

std::string padded(std::string_view what, int i) { return std::format("{}-{:04}-{}", what, i, std::string(40, 'p')); }

Value tags(std::initializer_list<const char*> names) {
  std::vector<Value> list;
  for (const char* n : names) list.push_back(Value::string(n));
  return Value::list(std::move(list));
}

Value keyed(int i, std::string_view u, Value tag_list) {
  return object_of({{"name", Value::string(padded("name", i))},
                    {"u", Value::string(std::string(u))},
                    {"tags", std::move(tag_list)},
                    {"n", Value::integer(i)}});
}
Value counted(std::optional<int64_t> id, std::string_view u) {
  std::vector<std::pair<std::string, Value>> entries = {{"u", Value::string(std::string(u))},
                                                        {"tags", tags({"c", "d"})}};
  if (id) entries.emplace_back("id", Value::integer(*id));
  return object_of(std::move(entries));
}

OpenOptions sweep_options() {
  OpenOptions options;
  options.cache_size = 0;  // every node is read from the file
  options.deferred_delay = std::chrono::hours(24);
  options.busy_timeout = std::chrono::seconds(20);
  return options;
}

// One route: the operation, run in `txn` (which has made an earlier write
// of its own, unless the route is its first), with the collection context
// found for it.
using Route = std::function<Status(WriteTxn& txn)>;

struct NamedRoute {
  const char* name;
  bool migration;  // runs in a migration step to schema_v2
  Route run;
  // The transaction's first write: its lookup of the collection by name is
  // the one that reads the stored schema, to compare it with the handle's.
  bool first = false;
};

std::vector<NamedRoute> routes() {
  return {
      {"insert", false,
       [](WriteTxn& t) {
         return status_of(store_object_value(context_of(t, "keyed"),
                                             keyed(9000, "fresh", tags({"x", "y"})).as_object(), StoreMode::Insert));
       }},
      {"insert drawing a key", false,
       [](WriteTxn& t) {
         return status_of(store_object_value(context_of(t, "counted"), counted(std::nullopt, "drawn").as_object(),
                                             StoreMode::Insert));
       }},
      {"insert_many", false,
       [](WriteTxn& t) {
         std::vector<ObjectEntries> batch;
         for (int i = 0; i < 3; ++i) batch.push_back(keyed(9100 + i, padded("many", i), tags({"m"})).as_object());
         return status_of(store_object_values(context_of(t, "keyed"), shape_of(7001, {"name", "u", "tags", "n"}),
                                              std::move(batch), StoreMode::Insert));
       }},
      {"insert_many of a flat class", false,
       [](WriteTxn& t) {
         const std::string k1 = padded("flat", 9001);
         const std::string k2 = padded("flat", 9002);
         const std::vector<FlatValue> values = {FlatValue::string(k1),    FlatValue::integer(9001),
                                                FlatValue::integer(1),    FlatValue::string(k2),
                                                FlatValue::integer(9002), FlatValue::integer(2)};
         return status_of(
             insert_objects(context_of(t, "flat"), shape_of(7002, {"k", "u", "n"}), values, 3, StoreMode::Insert));
       }},
      {"put replacing", false,
       [](WriteTxn& t) {
         return status_of(store_object_value(context_of(t, "keyed"), keyed(7, "replaced", tags({"r"})).as_object(),
                                             StoreMode::Put));
       }},
      {"put with an explicit key", false,
       [](WriteTxn& t) {
         return status_of(
             store_object_value(context_of(t, "counted"), counted(5000, "explicit").as_object(), StoreMode::Put));
       }},
      {"put_many", false,
       [](WriteTxn& t) {
         std::vector<ObjectEntries> batch;
         for (int i = 10; i < 13; ++i) batch.push_back(keyed(i, padded("put-many", i), tags({"p", "q"})).as_object());
         return status_of(store_object_values(context_of(t, "keyed"), shape_of(7003, {"name", "u", "tags", "n"}),
                                              std::move(batch), StoreMode::Put));
       }},
      {"update", false,
       [](WriteTxn& t) {
         return status_of(update_object(context_of(t, "keyed"), Value::string(padded("name", 20)),
                                        {{"u", Value::string("updated")}, {"tags", tags({"z"})}}));
       }},
      {"delete", false,
       [](WriteTxn& t) {
         return status_of(delete_object_by_key(context_of(t, "keyed"), Value::string(padded("name", 30))));
       }},
      // The collection found by its name inside the operation: a failed
      // read of its lookup fails the transaction as any other read does.
      {"delete by the collection's name", false,
       [](WriteTxn& t) { return status_of(delete_object_by_key(t, "keyed", Value::string(padded("name", 31)))); },
       true},
      {"update in a migration step", true,
       [](WriteTxn& t) {
         return status_of(update_object(context_of(t, "keyed"), Value::string(padded("name", 40)),
                                        {{"u", Value::string("migrated")}, {"note", Value::string("moved")}}));
       }},
  };
}

// One injected fault: the nth call of a kind from the start of the route.
struct Fault {
  FileCall kind;
  uint64_t nth;
  bool short_read;  // a read that moves one byte, not an error
};

std::string describe(const Fault& f) {
  static constexpr const char* kNames[] = {"read", "write", "vectored write", "sync", "truncate", "size"};
  return std::format("{} {} #{}", f.short_read ? "short" : "failed", kNames[size_t(f.kind)], f.nth);
}

class ObjectFaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto image = make_new_file_image("mem", sweep_options());
    ASSERT_TRUE(image) << image.error().text();
    auto memory = MemoryFile::make(image->page);
    {
      Database db = open_db(memory, schema_v1());
      ASSERT_TRUE(db.instance);
      auto t = ObjectTxn::begin(db);
      for (int i = 0; i < kPreloaded; ++i) {
        ASSERT_TRUE(t.insert("keyed", keyed(i, padded("u", i), tags({"a", i % 2 ? "odd" : "even"}))));
        ASSERT_TRUE(t.insert("counted", counted(std::nullopt, padded("cu", i))));
        ASSERT_TRUE(t.insert("flat", object_of({{"k", Value::string(padded("flat", i))},
                                                {"u", Value::integer(i)},
                                                {"n", Value::integer(i % 7)}})));
      }
      ASSERT_TRUE(t.commit());
    }
    base_ = memory->contents();
  }

  Database open_db(const std::shared_ptr<MemoryFile>& memory, const SchemaDecl& declared) {
    auto instance =
        open_instance(alone_locks(dir_.file("sweep.lock")), memory->open(), false, "mem", sweep_options(), nullptr);
    EXPECT_TRUE(instance) << instance.error().text();
    if (!instance) return {};
    auto opened = open_with_schema(*instance, declared, {});
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return {};
    auto* db = std::get_if<Database>(&*opened);
    EXPECT_NE(db, nullptr);
    return db ? *db : Database{};
  }

  // What a new process finds in the file: every entry of the schema's
  // trees, after the complete check has passed.
  TreeContents settled_contents(const std::shared_ptr<MemoryFile>& memory, const std::string& label) {
    auto instance =
        open_instance(alone_locks(dir_.file("check.lock")), memory->open(), false, "mem", sweep_options(), nullptr);
    EXPECT_TRUE(instance) << label << ": " << instance.error().text();
    if (!instance) return {};
    auto report = check_database(*instance);
    EXPECT_TRUE(report) << label;
    if (report) {
      for (const CheckProblem& p : report->problems) ADD_FAILURE() << label << ": " << p.message;
    }
    auto read = ReadTxn::begin(*instance);
    EXPECT_TRUE(read) << label;
    if (!read) return {};
    auto stored = load_stored_schema("mem", **read);
    EXPECT_TRUE(stored && *stored) << label;
    if (!stored || !*stored) return {};
    auto contents = tree_contents(**read, schema_trees((*stored)->schema));
    EXPECT_TRUE(contents) << label;
    return contents ? *contents : TreeContents{};
  }

  // The earlier write of the transaction, which a refusal must leave in it.
  static void earlier_write(WriteTxn& txn) {
    ASSERT_TRUE(store_object_value(
        context_of(txn, "flat"),
        object_of({{"k", Value::string("earlier")}, {"u", Value::integer(-1)}, {"n", Value::integer(0)}}).as_object(),
        StoreMode::Insert));
  }

  struct Expected {
    TreeContents base;      // nothing of the transaction
    TreeContents earlier;   // its earlier write alone
    TreeContents complete;  // all of it
  };

  // Runs the route once with `fault` armed (none: the clean run) and
  // checks its outcome. Returns the calls of each kind the route and its
  // commit made.
  std::array<uint64_t, kFileCallKinds> run_case(const NamedRoute& route, const std::optional<Fault>& fault,
                                                Expected& expected) {
    std::array<uint64_t, kFileCallKinds> made{};
    const std::string label = std::format("{}, {}", route.name, fault ? describe(*fault) : "no fault");
    auto memory = MemoryFile::make(base_);
    std::unique_ptr<MigrationTxn> migration;
    std::unique_ptr<WriteTxn> owned;
    Database db;
    if (route.migration) {
      auto instance =
          open_instance(alone_locks(dir_.file("sweep.lock")), memory->open(), false, "mem", sweep_options(), nullptr);
      EXPECT_TRUE(instance);
      if (!instance) return made;
      std::vector<Migration> steps = {step_to(2)};
      auto opened = open_with_schema(*instance, schema_v2(), steps);
      EXPECT_TRUE(opened) << label << ": " << opened.error().text();
      if (!opened) return made;
      auto* m = std::get_if<std::unique_ptr<MigrationTxn>>(&*opened);
      EXPECT_NE(m, nullptr) << label;
      if (m == nullptr) return made;
      migration = std::move(*m);
    } else {
      db = open_db(memory, schema_v1());
      auto txn = WriteTxn::begin(db.instance, db.schema);
      EXPECT_TRUE(txn);
      if (!txn) return made;
      owned = std::move(*txn);
      if (route.first) {
        // A walk of every tree, after which the node cache (which keeps a
        // few nodes even at no size) holds none that the lookup reads.
        (void)txn_contents(*owned, db.schema->schema);
      } else {
        earlier_write(*owned);
      }
    }
    WriteTxn& txn = migration ? migration->txn() : *owned;
    if (!fault && expected.earlier.empty() && !route.migration) {
      // The earlier write alone (none for a first write), as the file would
      // hold it.
      expected.earlier = txn_contents(txn, txn.schema()->schema);
    }

    std::array<uint64_t, kFileCallKinds> before{};
    for (size_t k = 0; k < kFileCallKinds; ++k) before[k] = memory->calls(FileCall(k));
    if (fault) {
      if (fault->short_read) {
        memory->short_call(fault->kind, fault->nth, 1);
      } else {
        memory->fail_call(fault->kind, fault->nth, EIO);
      }
    }
    const Status done = route.run(txn);
    const bool refused = !done && done.error().is_refusal();
    if (!done && !refused) {
      EXPECT_TRUE(txn.failed()) << label << ": " << done.error().text();
    } else {
      EXPECT_FALSE(txn.failed()) << label;
    }
    if (!fault) {
      EXPECT_TRUE(done) << label << ": " << done.error().text();
    }
    Status committed = migration ? [&]() -> Status {
      auto finished = MigrationTxn::finish(std::move(migration));
      return finished ? Status() : fail(finished.error());
    }()
        : WriteTxn::commit(std::move(owned));
    for (size_t k = 0; k < kFileCallKinds; ++k) made[k] = memory->calls(FileCall(k)) - before[k];
    memory->clear_faults();
    if (!done && !refused) {
      EXPECT_FALSE(committed) << label;
      if (!committed && !migration) {
        EXPECT_EQ(committed.error().text(), kAbortedMessage) << label;
      }
    }
    db = Database{};  // the instance goes: the check opens the file anew

    const TreeContents found = settled_contents(memory, label);
    if (!fault) {
      EXPECT_TRUE(committed) << label << ": " << committed.error().text();
      expected.complete = found;
      return made;
    }
    if (done && committed) {
      EXPECT_TRUE(found == expected.complete) << label << ": the commit did not store the route's work";
    } else if (refused && committed) {
      EXPECT_TRUE(found == (route.migration ? expected.base : expected.earlier))
          << label << ": a refusal changed what the transaction holds";
    } else {
      // Failed before or while committing: nothing, or (a commit whose
      // record reached the file before a later call failed) everything.
      EXPECT_TRUE(found == expected.base || (done && found == expected.complete))
          << label << ": the file holds part of the transaction";
    }
    return made;
  }

  ScratchDir dir_;
  std::vector<uint8_t> base_;
};

TEST_F(ObjectFaultSweep, EveryRouteWithEachFileCallFailingInTurn) {
  uint64_t cases = 0;
  for (const NamedRoute& route : routes()) {
    Expected expected;
    {
      auto memory = MemoryFile::make(base_);
      expected.base = settled_contents(memory, "the preloaded file");
    }
    const auto calls = run_case(route, std::nullopt, expected);
    ASSERT_FALSE(HasFailure()) << route.name << ": the clean run";
    ASSERT_GT(calls[size_t(FileCall::Read)], 0u) << route.name << " read nothing from the file";
    for (size_t k = 0; k < kFileCallKinds; ++k) {
      for (uint64_t nth = 1; nth <= calls[k]; ++nth) {
        for (bool short_read : {false, true}) {
          if (short_read && FileCall(k) != FileCall::Read) continue;
          run_case(route, Fault{FileCall(k), nth, short_read}, expected);
          ++cases;
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(cases, 0u);
}

}  // namespace
}  // namespace tamsor
