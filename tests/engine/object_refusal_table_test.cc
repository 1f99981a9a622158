// Every kind of refusal on every object route that can meet it. A refusal
// is an answer about the caller's input, not a failure: it leaves the
// transaction exactly as it was (the refused call wrote nothing, or put back
// what it wrote), and the transaction commits the rest of its work.
#include <gtest/gtest.h>

#include <format>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "schema/migration_txn.h"
#include "support/object_db.h"
#include "support/object_routes.h"
#include "tools/check.h"

namespace tamsor {
namespace {

using namespace testing;

// The code builds a table of calls that must be refused, each with its route, its expected error
// code and, for most, the exact text. Small helpers turn the results of the different store,
// update and delete functions into a Status, so that every row fits one signature. One test gives
// each row a transaction of its own and commits it; the other runs the rows one after another
// inside a single migration transaction. The rows depend on the test having first stored two
// objects in `keyed`: "stored", whose `u` is "taken", and "other", whose `u` is "taken-too".
SchemaDecl refusal_schema(uint64_t version = 1) { return route_schema(version); }

// Sets all the fields the rows work with to acceptable values, so that a row which alters one of
// them is refused for that alteration alone.
Value keyed(std::string name, std::string u, int64_t n = 1) {
  return object_of({{"name", Value::string(std::move(name))},
                    {"u", Value::string(std::move(u))},
                    {"tags", Value::list(ValueList{Value::string("t")})},
                    {"n", Value::integer(n)}});
}
// Works on its own copy and returns it, so the caller's object stays as it was. A null value
// removes a field that is present: with(o, "u", Value()) yields an object without `u`, not one
// whose `u` is null.
Value with(Value object, const std::string& field, Value value) {
  ObjectEntries& entries = object.as_object();
  auto at = std::ranges::find_if(entries, [&](const ObjectEntry& e) { return e.name.view() == field; });
  if (value.is_null() && at != entries.end()) {
    entries.erase(at);
  } else if (at != entries.end()) {
    at->value = std::move(value);
  } else {
    entries.push_back(ObjectEntry{EntryName(field), std::move(value)});
    // The new entry was appended at the end, so the entries are put back in the order of
    // compare_names. `at` must not be used after the append, which may have moved the entries.
    std::ranges::sort(entries, [](const ObjectEntry& a, const ObjectEntry& b) {
      return compare_names(a.name.view(), b.name.view()) < 0;
    });
  }
  return object;
}

// Names the same four fields that keyed() sets. The rows about a layout that does not match use
// shapes with some of these left out.
LayoutShape keyed_shape() { return shape_of(8001, {"name", "u", "tags", "n"}); }

// Serves both the insert and the put rows; only the mode differs.
Status insert(WriteTxn& t, Value object, StoreMode mode = StoreMode::Insert) {
  return status_of(store_object_value(context_of(t, "keyed"), std::move(object.as_object()), mode));
}
// Hands all objects over in one call, so a refusal concerns the batch and not a single store. With
// StoreMode::Put it is the put_many route.
Status insert_many(WriteTxn& t, std::vector<Value> objects, StoreMode mode = StoreMode::Insert) {
  std::vector<ObjectEntries> batch;
  for (Value& o : objects) batch.push_back(std::move(o.as_object()));
  return status_of(store_object_values(context_of(t, "keyed"), keyed_shape(), std::move(batch), mode));
}
// Passes no shape; the row that tests a mismatched one calls the other form of update_object
// itself.
Status update(WriteTxn& t, std::string key, std::vector<FieldChange> changes) {
  return status_of(update_object(context_of(t, "keyed"), Value::string(std::move(key)), std::move(changes)));
}

// The update and delete rows expect a message that counts 961 bytes for this text of 958, so the
// encoded key is three bytes longer. Changing the length here means changing the 961 in those
// messages too.
const std::string kLongKey(958, 'z');  // one past the longest key of a 4 KiB page
const std::string kLongValue(1000, 'v');
// One text covers both causes, so only the row's kind tells whether the key or the indexed value
// was too long.
constexpr const char* kTooLongForKeys =
    "an object of `keyed` has a key or an indexed value too long for the file's keys, which are at most 957 bytes";

// One row of the table. `route` and `kind` label failures, but `kind` also steers the tests, which
// look for "counter exhausted" by its text; renaming that row means changing both tests.
struct Refusal {
  const char* route;
  const char* kind;
  std::function<Status(WriteTxn&)> attempt;
  const char* code;
  // Compared in full when set. An empty message turns off only the comparison of the text; the
  // code is still checked.
  std::string message;
};

std::vector<Refusal> refusals() {
  // The lambdas that use this object capture it by value, because the returned table is run after
  // this function has ended.
  const Value stored = keyed("stored", "taken");
  const std::string type_message = "an object of `keyed`: `n` holds a value that is not an int";
  const std::string required_message = "an object of `keyed`: `u` is required";
  const std::string unique_message = "another object of `keyed` holds this value of its unique field `u`";
  const std::string stray_message = "an object of `keyed`: `x` is not a field";
  // Only the last row leaves something stored, and it writes to `counted`, which no other row
  // touches. The others can therefore run in any order.
  return {
      // A value of another type than its field.
      {"insert", "wrong type", [=](WriteTxn& t) { return insert(t, with(keyed("a", "a"), "n", Value::string("1"))); },
       "INVALID_ARGUMENT", type_message},
      {"put", "wrong type",
       [=](WriteTxn& t) { return insert(t, with(stored, "n", Value::string("1")), StoreMode::Put); },
       "INVALID_ARGUMENT", type_message},
      {"insert_many", "wrong type",
       [=](WriteTxn& t) { return insert_many(t, {with(keyed("a", "a"), "n", Value::string("1")), keyed("b", "b")}); },
       "INVALID_ARGUMENT", type_message},
      {"update", "wrong type", [=](WriteTxn& t) { return update(t, "stored", {{"n", Value::string("1")}}); },
       "INVALID_ARGUMENT", type_message},
      {"insert_many of a flat class", "wrong type",
       [](WriteTxn& t) {
         // The values follow the shape's order k, u, n, so the text lands in `u`, which holds an
         // integer in `flat` although it is a string in `keyed`.
         const std::vector<FlatValue> values = {FlatValue::string("f"), FlatValue::string("not an int"),
                                                FlatValue::integer(1)};
         return status_of(
             insert_objects(context_of(t, "flat"), shape_of(8002, {"k", "u", "n"}), values, 3, StoreMode::Insert));
       },
       "INVALID_ARGUMENT", "a record for `flat`: a record holds a value of another type than its field"},
      // A required field missing, or set to None.
      {"insert", "missing field", [=](WriteTxn& t) { return insert(t, with(keyed("a", "a"), "u", Value())); },
       "INVALID_ARGUMENT", required_message},
      {"put_many", "missing field",
       [=](WriteTxn& t) { return insert_many(t, {with(stored, "u", Value())}, StoreMode::Put); }, "INVALID_ARGUMENT",
       required_message},
      {"update", "missing field", [=](WriteTxn& t) { return update(t, "stored", {{"u", Value()}}); },
       "INVALID_ARGUMENT", required_message},
      // A name that is no field.
      {"insert", "stray field", [=](WriteTxn& t) { return insert(t, with(keyed("a", "a"), "x", Value::integer(1))); },
       "INVALID_ARGUMENT", stray_message},
      {"update", "stray field", [=](WriteTxn& t) { return update(t, "stored", {{"x", Value::integer(1)}}); },
       "INVALID_ARGUMENT", stray_message},
      // A unique value another object holds.
      {"insert", "duplicate unique value", [=](WriteTxn& t) { return insert(t, keyed("a", "taken")); },
       "DUPLICATE_KEY", unique_message},
      {"put", "duplicate unique value",
       [=](WriteTxn& t) { return insert(t, keyed("fresh", "taken"), StoreMode::Put); }, "DUPLICATE_KEY",
       unique_message},
      {"put replacing", "duplicate unique value",
       [=](WriteTxn& t) { return insert(t, keyed("other", "taken"), StoreMode::Put); }, "DUPLICATE_KEY",
       unique_message},
      {"insert_many", "duplicate unique value",
       [=](WriteTxn& t) { return insert_many(t, {keyed("d", "taken"), keyed("c", "c")}); }, "DUPLICATE_KEY",
       unique_message},
      {"update", "duplicate unique value",
       [=](WriteTxn& t) { return update(t, "other", {{"u", Value::string("taken")}}); }, "DUPLICATE_KEY",
       unique_message},
      // A primary key that is stored.
      {"insert", "duplicate key", [=](WriteTxn& t) { return insert(t, keyed("stored", "fresh")); }, "DUPLICATE_KEY",
       "`keyed` already holds an object with the primary key String(\"stored\")"},
      {"insert_many", "duplicate key",
       [=](WriteTxn& t) { return insert_many(t, {keyed("stored", "fresh"), keyed("e", "e")}); }, "DUPLICATE_KEY",
       "`keyed` already holds an object with the primary key String(\"stored\")"},
      // A key or an indexed value past the size limit.
      {"insert", "key too long", [=](WriteTxn& t) { return insert(t, keyed(kLongKey, "long")); }, "INVALID_ARGUMENT",
       kTooLongForKeys},
      {"put", "key too long", [=](WriteTxn& t) { return insert(t, keyed(kLongKey, "long"), StoreMode::Put); },
       "INVALID_ARGUMENT", kTooLongForKeys},
      {"insert", "indexed value too long", [=](WriteTxn& t) { return insert(t, keyed("a", kLongValue)); },
       "INVALID_ARGUMENT", kTooLongForKeys},
      {"put replacing", "indexed value too long",
       [=](WriteTxn& t) { return insert(t, keyed("stored", kLongValue), StoreMode::Put); }, "INVALID_ARGUMENT",
       kTooLongForKeys},
      {"update", "indexed value too long",
       [=](WriteTxn& t) { return update(t, "stored", {{"u", Value::string(kLongValue)}}); }, "INVALID_ARGUMENT",
       kTooLongForKeys},
      {"update", "key too long", [=](WriteTxn& t) { return update(t, kLongKey, {{"n", Value::integer(2)}}); },
       "INVALID_ARGUMENT", "a key is at most 957 bytes long with this page size, not 961"},
      {"delete", "key too long",
       [](WriteTxn& t) { return status_of(delete_object_by_key(context_of(t, "keyed"), Value::string(kLongKey))); },
       "INVALID_ARGUMENT", "a key is at most 957 bytes long with this page size, not 961"},
      // A class that does not match its collection.
      {"insert_many", "layout that does not match",
       [](WriteTxn& t) {
         // The batch is empty, so nothing but the shape, which lacks `tags` and `n`, can cause the
         // refusal.
         return status_of(
             store_object_values(context_of(t, "keyed"), shape_of(8003, {"name", "u"}), {}, StoreMode::Insert));
       },
       "INVALID_ARGUMENT", ""},
      {"update", "layout that does not match",
       [](WriteTxn& t) {
         // The key exists and the change to `n` has the right type; the shape is at fault, because
         // it lacks `tags`.
         return status_of(update_object(context_of(t, "keyed"), shape_of(8004, {"name", "u", "n"}),
                                        Value::string("stored"), {{"n", Value::integer(2)}}));
       },
       "INVALID_ARGUMENT", ""},
      // A change of the primary key.
      {"update", "key change", [](WriteTxn& t) { return update(t, "stored", {{"name", Value::string("moved")}}); },
       "INVALID_ARGUMENT",
       "an update of an object of `keyed` cannot change its primary key; delete the object and insert it again"},
      // A key of another type than the key field.
      {"delete", "key of another type",
       [](WriteTxn& t) { return status_of(delete_object_by_key(context_of(t, "keyed"), Value::integer(1))); },
       "INVALID_ARGUMENT", ""},
      // Every auto-increment number used.
      {"insert", "counter exhausted",
       [](WriteTxn& t) -> Status {
         // An explicit id of INT64_MAX is accepted and uses up the range, so the second object,
         // which names no id, has no next number to get. If the first store is refused, TAMSOR_TRY
         // returns that error instead and the comparison with the expected message fails.
         auto context = context_of(t, "counted");
         TAMSOR_TRY(status_of(store_object_value(context, object_of({{"id", Value::integer(INT64_MAX)}}).as_object(),
                                                 StoreMode::Insert)));
         return status_of(store_object_value(context, object_of({}).as_object(), StoreMode::Insert));
       },
       "INVALID_ARGUMENT", "`counted` has used every auto-increment number"},
  };
}

// GoogleTest builds a new fixture for each test, so the two tests never share a directory.
class ObjectRefusalTable : public ::testing::Test {
 protected:
  ScratchDir dir;
};

// Each refusal in a transaction that wrote before it: the refusal leaves
// the transaction as it was, and the commit keeps the earlier write. (In a
// batch the refused object comes first: objects stored before a refused one
// stay, as they would have one call at a time.)
TEST_F(ObjectRefusalTable, EachRefusalLeavesTheTransactionAsItWasAndItCommits) {
  Database db = open_object_db(dir.file("refusals.tamsor"), refusal_schema());
  {
    auto t = ObjectTxn::begin(db);
    // "taken" is the value that the duplicate rows collide with, and "other" is the object they
    // try to give it to. Both have to be committed before the first row runs.
    ASSERT_TRUE(t.insert("keyed", keyed("stored", "taken")));
    ASSERT_TRUE(t.insert("keyed", keyed("other", "taken-too")));
    ASSERT_TRUE(t.commit());
  }
  int round = 0;
  for (const Refusal& r : refusals()) {
    const std::string label = std::format("{}: {}", r.route, r.kind);
    auto t = ObjectTxn::begin(db);
    const std::string earlier = std::format("earlier-{}", round++);
    // All rounds commit to the same file, so the key must be new each time. `round` has already
    // been raised when the object is built: the first row writes "earlier-0" with `u` = 1.
    ASSERT_TRUE(t.insert(
        "flat", object_of({{"k", Value::string(earlier)}, {"u", Value::integer(round)}, {"n", Value::integer(0)}})));
    // Taken after the earlier write and before the attempt, so the comparison also covers work
    // that is not yet committed.
    const TreeContents before = txn_contents(*t.txn, db.schema->schema);

    // The counter case writes its first object itself: that one stays.
    const Status refused = r.attempt(*t.txn);
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error().code_string(), r.code) << label << ": " << refused.error().text();
    if (!r.message.empty()) {
      EXPECT_EQ(refused.error().text(), r.message) << label;
    }
    // The error's class and the transaction's state are checked separately: an error may call
    // itself a refusal while the transaction is marked as failed.
    EXPECT_TRUE(refused.error().is_refusal()) << label;
    EXPECT_FALSE(t.txn->failed()) << label;
    const TreeContents after = txn_contents(*t.txn, db.schema->schema);
    // `kind` is a plain character pointer; without the string_view, the comparison would be
    // between addresses and not texts.
    if (std::string_view(r.kind) != "counter exhausted") {
      EXPECT_TRUE(after == before) << label << ": the refused call changed the transaction";
    }
    const Status committed = t.commit();
    ASSERT_TRUE(committed) << label << ": " << committed.error().text();

    // Begun after the commit, so it reads what was committed and not the writer's own view.
    auto read = ReadTxn::begin(db.instance);
    ASSERT_TRUE(read);
    auto found = get_object(**read, db.schema->schema, "flat", Value::string(earlier));
    ASSERT_TRUE(found && *found) << label << ": the earlier write was lost";
    auto stored = get_object(**read, db.schema->schema, "keyed", Value::string("stored"));
    ASSERT_TRUE(stored && *stored) << label;
    // Several rows aim at this very object with a put or an update, so it is compared whole and
    // not just looked up.
    EXPECT_EQ(**stored, keyed("stored", "taken")) << label;
  }
  // Runs once, over the file that all the rounds have written to. Each problem found becomes a
  // failure of its own.
  auto report = check_database(db);
  ASSERT_TRUE(report);
  for (const CheckProblem& p : report->problems) ADD_FAILURE() << p.message;
}

// The same refusals inside a migration step: the migration still finishes.
TEST_F(ObjectRefusalTable, ARefusalInAMigrationStepLeavesTheMigrationToFinish) {
  const std::string path = dir.file("migration.tamsor");
  {
    Database db = open_object_db(path, refusal_schema());
    auto t = ObjectTxn::begin(db);
    ASSERT_TRUE(t.insert("keyed", keyed("stored", "taken")));
    ASSERT_TRUE(t.insert("keyed", keyed("other", "taken-too")));
    ASSERT_TRUE(t.commit());
  }
  OpenOptions options;
  // The file was created with version 1, so opening it with version 2 and a step to 2 has to yield
  // a pending migration and not an open database.
  options.schema = std::make_shared<SchemaDecl>(refusal_schema(2));
  options.migrations = std::make_shared<std::vector<Migration>>(std::vector<Migration>{step_to(2)});
  auto opened = open_database(path, options);
  ASSERT_TRUE(opened) << opened.error().text();
  auto* migration = std::get_if<std::unique_ptr<MigrationTxn>>(&*opened);
  ASSERT_NE(migration, nullptr);
  // Borrowed from the migration object, so it must not be used once finish() has taken that object
  // over.
  WriteTxn& txn = (*migration)->txn();
  // An accepted change that serves as a marker: the last line expects `n` to be 7 still, after all
  // the refusals that follow in the same transaction.
  ASSERT_TRUE(update(txn, "stored", {{"n", Value::integer(7)}}));
  for (const Refusal& r : refusals()) {
    // This row is left out because its first store succeeds and stays, while the others leave
    // nothing behind.
    if (std::string_view(r.kind) == "counter exhausted") continue;
    const Status refused = r.attempt(txn);
    ASSERT_FALSE(refused) << r.route << ": " << r.kind;
    // Codes and texts are not compared again here. What counts is that refusals can pile up in one
    // transaction without any of them marking it as failed.
    EXPECT_TRUE(refused.error().is_refusal()) << r.route << ": " << r.kind << ": " << refused.error().text();
    EXPECT_FALSE(txn.failed()) << r.route << ": " << r.kind;
  }
  auto finished = MigrationTxn::finish(std::move(*migration));
  ASSERT_TRUE(finished) << finished.error().text();
  auto read = ReadTxn::begin(finished->instance);
  ASSERT_TRUE(read);
  // Read through the instance and the schema that finish() returned, so the object is checked as
  // it stands after the migration.
  auto stored = get_object(**read, finished->schema->schema, "keyed", Value::string("stored"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, keyed("stored", "taken", 7));
}

}  // namespace
}  // namespace tamsor
