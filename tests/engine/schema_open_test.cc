// Opening files with a declared schema: storing it, reopening without a
// write, refusing what cannot be reconciled, building indexes over stored
// objects, and migrations end to end, abandoned, killed mid-way and
// committed under another process's feet.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <format>

#include "database/open_file.h"
#include "format/object/tree_name.h"
#include "schema/build_index.h"
#include "schema/open_schema.h"
#include "support/migration_scenario.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

// Drives open_database against scratch files and unpacks its result, which holds either a ready
// Database or a MigrationTxn still to be finished; the helper a test picks says which one it
// expects. Tests note the stored schema bytes, the commit id or the contents of the trees, act,
// and compare again to see whether the file changed. Migration tests start from ScenarioFile,
// filled at version 1, go through run_next_step and finish, then look at the file again. Worker
// acts on the same file from a second process, for tests that need one killed or committing on its
// own.
extern char** environ;

namespace tamsor {
namespace {

using namespace testing;

Database open_db(const std::string& path, OpenOptions options) {
  auto opened = open_database(path, options);
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  // get_if gives null for the other alternative, so an unexpected migration is reported as a test
  // failure instead of an exception.
  auto* db = std::get_if<Database>(&*opened);
  EXPECT_NE(db, nullptr) << "a migration where a database was expected";
  return db ? *db : Database{};
}

// Ownership passes to the caller. Dropping the result without finishing it abandons the migration.
std::unique_ptr<MigrationTxn> open_migration(const std::string& path, OpenOptions options) {
  auto opened = open_database(path, options);
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return nullptr;
  auto* migration = std::get_if<std::unique_ptr<MigrationTxn>>(&*opened);
  EXPECT_NE(migration, nullptr) << "a database where a migration was expected";
  return migration ? std::move(*migration) : nullptr;
}

// Opens at a newer version: a migration, finished at once.
Database open_migrated(const std::string& path, OpenOptions options) {
  // No step is run here: finish takes the migration over and runs the steps still outstanding
  // itself.
  auto migration = open_migration(path, std::move(options));
  if (!migration) return {};
  auto db = MigrationTxn::finish(std::move(migration));
  EXPECT_TRUE(db) << db.error().text();
  return db ? *db : Database{};
}

// A successful open yields the word "opened", so a test comparing against an error fails with a
// readable difference. Whatever was opened is dropped on return, so a migration started by mistake
// is abandoned.
std::string open_error(const std::string& path, OpenOptions options) {
  auto opened = open_database(path, options);
  if (opened) return "opened";
  return std::format("{}: {}", opened.error().code_string(), opened.error().text());
}

// A fresh read transaction sees the latest commit, so equal ids before and after an open show that
// the open committed nothing.
CommitId published_commit(const Database& db) {
  auto read = ReadTxn::begin(db.instance);
  EXPECT_TRUE(read);
  return read ? (*read)->commit() : 0;
}

// Reads the meta tree directly instead of trusting the copy a handle carries. The transaction
// begins without a schema, so this also works where the stored bytes do not decode. An empty
// optional means the key is absent.
std::optional<std::vector<uint8_t>> stored_schema_bytes(const std::shared_ptr<Instance>& instance) {
  auto read = ReadTxn::begin(instance);
  EXPECT_TRUE(read);
  auto bytes = (*read)->get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey));
  EXPECT_TRUE(bytes);
  return *bytes;
}

// The outer result carries errors and the inner optional a missing object. Either one fails the
// test and gives a default Value, so a caller comparing debug_text still runs on.
Value read_object(TreeStore& store, const Schema& schema, std::string_view collection, const Value& key) {
  auto got = get_object(store, schema, collection, key);
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got && *got) << collection << " " << key.debug_text() << " is missing";
  return got && *got ? **got : Value();
}

TEST(SchemaOpen, ANewFileStoresTheDeclarationOnceAndReopensWithoutWriting) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  SchemaDecl v5 = scenario_v1();
  // Version 5 leaves room for the older declaration, version 4, used further down.
  v5.version = 5;
  Database db = open_db(path, scenario_options(v5));
  ASSERT_TRUE(db.schema);
  EXPECT_EQ(db.schema->schema.version, 5u);
  EXPECT_EQ(stored_schema_bytes(db.instance), db.schema->bytes);
  // Taken after the commit that stored the schema. Every later open in this test, accepted or
  // refused, must leave this id in place.
  const CommitId after_first = published_commit(db);

  Database again = open_db(path, scenario_options(v5));
  ASSERT_TRUE(again.schema);
  EXPECT_EQ(again.schema->bytes, db.schema->bytes);
  EXPECT_EQ(published_commit(again), after_first) << "an unchanged schema writes nothing";

  // Without a schema the handle has none, whatever the file stores.
  OpenOptions plain;
  Database bare = open_db(path, plain);
  EXPECT_FALSE(bare.schema);
  // A transaction may begin with a null schema; it is the lookup of a collection that is refused.
  auto read = ReadTxn::begin(bare.instance, bare.schema);
  ASSERT_TRUE(read);
  auto found = find_collection(**read, "people");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code(), ErrorCode::InvalidArgument);

  SchemaDecl older = v5;
  older.version = 4;
  EXPECT_EQ(open_error(path, scenario_options(older)),
            "SCHEMA_TOO_NEW: the file holds schema version 5, newer than the version 4 declared");
  // The version stays at 5 while one field is added. Even an additional optional field counts as a
  // different schema and needs a higher version.
  SchemaDecl changed = v5;
  changed.collections[0].fields.push_back(optional("nick", t_string()));
  EXPECT_EQ(open_error(path, scenario_options(changed)),
            "SCHEMA_MISMATCH: the schema declared at version 5 does not match: it differs from the schema the file "
            "holds at that version; raise the version to change it");
  // This declaration also differs from the stored one at version 5, yet the error is about the
  // primary key: a declaration has to be valid in itself before it is compared with the file.
  SchemaDecl bad = v5;
  bad.collections[0].primary_key = "name";
  bad.collections[0].fields[0].optional = true;
  EXPECT_EQ(open_error(path, scenario_options(bad)),
            "INVALID_ARGUMENT: the primary key of `people` cannot be optional");
  EXPECT_EQ(published_commit(db), after_first);
}

TEST(SchemaOpen, AStoredSchemaThatDoesNotDecodeIsReportedNotOverwritten) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  struct Case {
    std::vector<uint8_t> stored;
    std::string want;
  };
  Schema format2 = Schema::empty();
  // Starts from a valid encoding and changes a single byte, so the format version is all that is
  // wrong. The expected error names version 2 found and 1 supported.
  std::vector<uint8_t> format2_bytes = format2.encode();
  format2_bytes[3] = 0x04;  // field 1 holds 2
  const Case cases[] = {
      {{0x01, 0x01, 0x0B},
       std::format("CORRUPTED: `{}` is damaged: the stored schema: a record has an unknown tag", path)},
      {format2_bytes,
       std::format("UNSUPPORTED_FORMAT_VERSION: {}", Error::unsupported_format_version(path, 2, 1).text())},
  };
  for (const Case& c : cases) {
    {
      // open_database_file gives the instance without looking at the stored schema, so bytes that
      // do not decode can be planted and later read back. The inner scope lets go of the instance
      // before the open under test. Both cases share one file, the second replacing the bytes of
      // the first.
      auto instance = open_database_file(path, OpenOptions());
      ASSERT_TRUE(instance);
      auto txn = WriteTxn::begin(*instance);
      ASSERT_TRUE(txn);
      ASSERT_TRUE((*txn)->put(as_bytes(kMetaTreeName), as_bytes(kSchemaKey), c.stored));
      ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    }
    EXPECT_EQ(open_error(path, scenario_options(scenario_v1())), c.want);
    auto instance = open_database_file(path, OpenOptions());
    ASSERT_TRUE(instance);
    // The refused open must leave the planted bytes alone; treating them as an absent schema would
    // replace them with the declaration.
    EXPECT_EQ(stored_schema_bytes(*instance), c.stored);
  }
}

TEST(SchemaOpen, ASchemaNestedAsDeepAsAllowedIsStoredAndReadBack) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database db = open_db(path, scenario_options(nested_objects(kMaxEmbeddedObjectDepth)));
  ASSERT_TRUE(db.schema);
  // Lets go of the test's only handle first. The second open then has to decode the stored schema
  // at the depth limit, not just encode it.
  db = {};
  Database again = open_db(path, scenario_options(nested_objects(kMaxEmbeddedObjectDepth)));
  EXPECT_TRUE(again.schema);
}

// ---- Index builds --------------------------------------------------------

SchemaDecl numbers(uint64_t version, std::vector<IndexDecl> indexes) {
  // `s` is optional so that fill_numbers can leave it out; a test that indexes `s` sets it itself.
  return schema_decl(version,
                     {collection("n", {required("v", t_int()), optional("s", t_string())}, "", std::move(indexes))});
}

// Puts objects with ids 1 to count in one transaction, `value` choosing `v` from the id. A put
// that fails returns its status before the commit is reached.
Status fill_numbers(const Database& db, int64_t count, std::function<Value(int64_t)> value) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(db.instance, db.schema));
  for (int64_t i = 1; i <= count; ++i) {
    TAMSOR_TRY(put_object(*txn, db.schema->schema, "n", object_of({{"id", Value::integer(i)}, {"v", value(i)}})));
  }
  return WriteTxn::commit(std::move(txn));
}

TEST(SchemaOpen, IndexesAreBuiltOverEveryStoredObjectAcrossBatches) {
  // The first count is exactly one batch, so the objects run out right at the batch's edge, where
  // a build could stop early or take an object twice.
  for (int64_t count : {int64_t(kIndexBuildBatch), int64_t(2500)}) {
    ScratchDir dir;
    const std::string path = dir.file("db");
    Database v1 = open_db(path, scenario_options(numbers(1, {})));
    // The values run against the ids: with 2500 objects, object 1 holds 2499 and object 2500 holds
    // 0. Index order is thus the reverse of the order of the records, and all values differ, as
    // the unique index requires.
    ASSERT_TRUE(fill_numbers(v1, count, [&](int64_t i) { return Value::integer(count - i); }));
    v1 = {};
    Database v2 = open_migrated(path, scenario_options(numbers(2, {index_on("v", true)})));
    ASSERT_TRUE(v2.schema);
    auto read = ReadTxn::begin(v2.instance, v2.schema);
    ASSERT_TRUE(read);
    auto collection = find_collection(**read, "n");
    ASSERT_TRUE(collection) << collection.error().text();
    const std::string& index_tree = collection->names().index_trees[0];
    auto cursor = (*read)->scan(as_bytes(index_tree));
    ASSERT_TRUE(cursor && *cursor);
    int64_t seen = 0;
    for (;;) {
      auto item = (*cursor)->next();
      ASSERT_TRUE(item);
      // An empty item is the end of the scan; a failed read is caught by the assertion before it.
      if (!*item) break;
      // Entry `seen` holds the value `seen` of the object count - seen.
      std::vector<uint8_t> key, pk;
      encode_int_key(seen, key);
      encode_int_key(count - seen, pk);
      // With 2500 objects the first entry is value 0 with primary key 2500, and the last is value
      // 2499 with primary key 1. Comparing by position also checks that the encoded integers sort
      // as the numbers do.
      EXPECT_EQ((*item)->key, key);
      EXPECT_EQ((*item)->value, pk);
      ++seen;
    }
    EXPECT_EQ(seen, count) << "every object once, none twice at a batch's edge";
  }
}

TEST(SchemaOpen, AFailedIndexBuildLeavesTheFileAsItWas) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database v1 = open_db(path, scenario_options(numbers(1, {})));
  // Objects 1 and 5 both hold 1 while 2, 3 and 4 hold their own ids, so there is exactly one
  // collision for the unique index to find.
  ASSERT_TRUE(fill_numbers(v1, 5, [](int64_t i) { return Value::integer(i == 5 ? 1 : i); }));
  const auto v1_bytes = v1.schema->bytes;
  const CommitId before = published_commit(v1);
  EXPECT_EQ(
      open_error(path, scenario_options(numbers(2, {index_on("v", true)}))),
      "DUPLICATE_KEY: two objects of `n` hold the same value of `v`, which the new unique index does not allow");
  EXPECT_EQ(stored_schema_bytes(v1.instance), v1_bytes);
  // `v1` stays open through the failed opens, so the same handle can check the file and change it
  // for the next case.
  EXPECT_EQ(published_commit(v1), before);

  // An indexed value too long for the file's keys.
  {
    auto txn = WriteTxn::begin(v1.instance, v1.schema);
    ASSERT_TRUE(txn);
    // Version 1 has no index on `s`, so 1000 characters are accepted as part of a record. They
    // only become a problem once `s` has to fit in a key of at most 957 bytes.
    ASSERT_TRUE(put_object(
        **txn, v1.schema->schema, "n",
        object_of(
            {{"id", Value::integer(6)}, {"v", Value::integer(6)}, {"s", Value::string(std::string(1000, 's'))}})));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  EXPECT_EQ(open_error(path, scenario_options(numbers(2, {index_on("s")}))),
            "INVALID_ARGUMENT: an object of `n` has an indexed value too long for the file's keys, which are at most "
            "957 bytes");
  // The commit id is not compared here, because the test itself has committed since `before` was
  // taken.
  EXPECT_EQ(stored_schema_bytes(v1.instance), v1_bytes);

  // A stored record that does not decode is damage of the file.
  std::vector<uint8_t> pk7;
  encode_int_key(7, pk7);
  const std::vector<uint8_t> bad_record = {0x02, 0x01, 0x04, 0x0E, 0x02, 0x06, 0x01, 'x'};  // v holds a string
  {
    auto txn = WriteTxn::begin(v1.instance, v1.schema);
    ASSERT_TRUE(txn);
    // Written straight into the record tree under key 7, since put_object builds its record from a
    // Value and the schema.
    ASSERT_TRUE((*txn)->put(record_tree_name(v1.schema->schema.collections[0].id).bytes(), pk7, bad_record));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // This index is not unique. With a unique one, the duplicate still held by objects 1 and 5 could
  // be reported instead of the damaged record.
  EXPECT_EQ(open_error(path, scenario_options(numbers(2, {index_on("v")}))),
            std::format("CORRUPTED: `{}` is damaged: an object of `n`: a record holds a value of another type than "
                        "its field",
                        path));
  EXPECT_EQ(stored_schema_bytes(v1.instance), v1_bytes);

  // Without the duplicate and the damage the same open succeeds.
  {
    auto txn = WriteTxn::begin(v1.instance, v1.schema);
    ASSERT_TRUE(txn);
    std::vector<uint8_t> pk;
    encode_int_key(5, pk);
    const TreeName records = record_tree_name(v1.schema->schema.collections[0].id);
    // Deleting only the record is enough: version 1 has no indexes, so no index entry is left
    // pointing at a missing object.
    ASSERT_TRUE((*txn)->delete_key(records.bytes(), pk, DeleteMode::IfPresent));
    ASSERT_TRUE((*txn)->delete_key(records.bytes(), pk7, DeleteMode::IfPresent));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  Database v2 = open_migrated(path, scenario_options(numbers(2, {index_on("v", true)})));
  ASSERT_TRUE(v2.schema);
  auto read = ReadTxn::begin(v2.instance);
  ASSERT_TRUE(read);
  // Objects 1, 2, 3, 4 and 6 remain, with the distinct values 1, 2, 3, 4 and 6, which makes five
  // entries.
  EXPECT_EQ(*(*read)->count(as_bytes(v2.schema->names[0].index_trees[0])), 5u);
}

// ---- Migrations ----------------------------------------------------------

struct ScenarioFile {
  ScratchDir dir;
  // Declared after `dir`, since members are initialised in order of declaration and this one calls
  // dir.file.
  std::string path = dir.file("db");
  TreeContents v1_contents;
  std::vector<uint8_t> v1_bytes;

  ScenarioFile() {
    // The handle is local, so it is gone before a test opens the file for its migration.
    Database v1 = open_db(path, scenario_options(scenario_v1()));
    EXPECT_TRUE(fill_scenario_v1(v1));
    v1_bytes = v1.schema->bytes;
    v1_contents = contents(v1);
  }

  // Reads the trees belonging to the handle's own schema, in one snapshot.
  TreeContents contents(const Database& db) const {
    auto read = ReadTxn::begin(db.instance);
    EXPECT_TRUE(read);
    auto got = tree_contents(**read, schema_trees(db.schema->schema));
    EXPECT_TRUE(got);
    return *got;
  }

  // The file reopened at version 1: unchanged, every tree as it was.
  void expect_v1_intact() const {
    // The open is a check in itself: had version 3 been committed, declaring version 1 would be
    // refused as too old for the file.
    Database v1 = open_db(path, scenario_options(scenario_v1()));
    ASSERT_TRUE(v1.schema);
    EXPECT_EQ(v1.schema->bytes, v1_bytes);
    EXPECT_EQ(contents(v1), v1_contents);
  }
};

TEST(SchemaMigration, RenamesDeletionAndAReplacedFieldEndToEnd) {
  ScenarioFile file;
  auto migration = open_migration(file.path, scenario_options(scenario_v3(), scenario_steps()));
  ASSERT_TRUE(migration);
  EXPECT_EQ(migration->previous_version(), 1u);
  EXPECT_EQ(migration->version(), 3u);
  const Schema& before = migration->previous_schema();
  const Schema& after = migration->target()->schema;
  const Collection& people = *before.collection_named("people");
  const Collection& persons = *after.collection_named("persons");
  // Trees are named by id, not by collection name, so a rename that keeps the id leaves records
  // and index entries where they are.
  EXPECT_EQ(persons.id, people.id);
  EXPECT_EQ(persons.indexes, people.indexes) << "renames keep the indexes";
  EXPECT_EQ(after.collection_named("scratch"), nullptr);

  // Until it finishes, the file publishes the old schema.
  {
    // This reader runs beside the open migration and sees only what is committed.
    auto read = ReadTxn::begin(migration->txn().instance());
    ASSERT_TRUE(read);
    auto stored = (*read)->get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, file.v1_bytes);
  }

  auto step = migration->run_next_step();
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, std::optional<uint64_t>(2));
  auto scratch_keys = migration->previous_keys("scratch");
  ASSERT_TRUE(scratch_keys) << scratch_keys.error().text();
  EXPECT_EQ(*scratch_keys, (std::vector<Value>{Value::integer(1), Value::integer(2)}))
      << "a deleted collection stays readable until the migration finishes";
  auto note = migration->previous("notes", Value::string("n1"));
  ASSERT_TRUE(note && *note);
  EXPECT_EQ((*note)->debug_text(),
            "Object({\"author\": Int(1), \"slug\": String(\"n1\"), \"text\": String(\"hello\")})");
  // `previous` goes by the old schema: the key must have the old primary key's type, and
  // collections answer only to their old names.
  EXPECT_EQ(migration->previous("notes", Value::integer(1)).error().text(), "Int(1) is not a primary key of `notes`");
  EXPECT_EQ(migration->previous("persons", Value::integer(1)).error().text(),
            "the schema has no collection called `persons`");
  ASSERT_TRUE(rewrite_notes(*migration));
  // The relaxed previous schema still reads a note already rewritten.
  auto rewritten = migration->previous("notes", Value::string("n1"));
  ASSERT_TRUE(rewritten) << rewritten.error().text();
  // The new `text` is a different field from the old one. The old schema finds no value for its
  // own field in the rewritten note and, being relaxed, gives Null instead of failing.
  EXPECT_EQ((**rewritten).debug_text(), "Object({\"author\": Int(1), \"slug\": String(\"n1\"), \"text\": Null})");
  // Object operations of the migration work under the new schema.
  auto found = find_collection(migration->txn(), "persons");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(migration->run_next_step()->value_or(0), 3u);
  EXPECT_FALSE(*migration->run_next_step());
  EXPECT_FALSE(*migration->run_next_step()) << "and none again";

  // Copied out as plain numbers, because `before` refers into the migration, which finish takes
  // over.
  const uint64_t scratch_id = before.collection_named("scratch")->id;
  const uint64_t scratch_index = before.collection_named("scratch")->indexes[0].id;
  auto db = MigrationTxn::finish(std::move(migration));
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->schema);
  EXPECT_EQ(db->schema->schema.version, 3u);

  auto read = ReadTxn::begin(db->instance, db->schema);
  ASSERT_TRUE(read);
  ASSERT_TRUE(find_collection(**read, "persons"));
  const Schema& s = db->schema->schema;
  EXPECT_EQ(read_object(**read, s, "persons", Value::integer(2)).debug_text(),
            "Object({\"age\": Int(32), \"email\": String(\"p2@x\"), \"full_name\": String(\"p2\"), \"id\": Int(2)})");
  // The five bytes are the characters of "hello", so the text came through the change from string
  // to bytes.
  EXPECT_EQ(read_object(**read, s, "notes", Value::string("n1")).debug_text(),
            "Object({\"author\": Int(1), \"slug\": String(\"n1\"), \"text\": Bytes([104, 101, 108, 108, 111])})");
  EXPECT_EQ(*(*read)->count(index_tree_name(s.collection_named("persons")->indexes[0].id).bytes()), 3u)
      << "the kept age index still holds its entries";
  // Looked up by the saved ids, since the new schema no longer lists `scratch`.
  EXPECT_EQ(*(*read)->count(record_tree_name(scratch_id).bytes()), 0u);
  EXPECT_EQ(*(*read)->count(index_tree_name(scratch_index).bytes()), 0u);
  auto counter = (*read)->get(as_bytes(kMetaTreeName), counter_key(scratch_id).bytes());
  ASSERT_TRUE(counter);
  EXPECT_FALSE(*counter) << "the deleted collection's counter is gone";

  // The file now opens at version 3 without a migration.
  db = {};
  // The steps are passed again, but the stored version already equals the declared one, so open_db
  // must get a database and not a migration.
  Database v3 = open_db(file.path, scenario_options(scenario_v3(), scenario_steps()));
  EXPECT_TRUE(v3.schema);
}

TEST(SchemaMigration, EndingLeavesTheFileAsItWasAndTheSameMigrationStartsAgain) {
  ScenarioFile file;
  auto migration = open_migration(file.path, scenario_options(scenario_v3(), scenario_steps()));
  ASSERT_TRUE(migration);
  // Gives the abandoned migration real changes, so that ending it has something to undo.
  ASSERT_TRUE(rewrite_notes(*migration));
  ASSERT_TRUE(migration->run_next_step());
  migration.reset();
  file.expect_v1_intact();
  auto again = open_migration(file.path, scenario_options(scenario_v3(), scenario_steps()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->previous_version(), 1u);
  // No progress is remembered: the first step is version 2 again, although it was already taken
  // before the reset.
  EXPECT_EQ(*again->run_next_step(), std::optional<uint64_t>(2));
}

TEST(SchemaMigration, APreviousKeyThatDoesNotDecodeIsDamage) {
  ScenarioFile file;
  auto migration = open_migration(file.path, scenario_options(scenario_v3(), scenario_steps()));
  ASSERT_TRUE(migration);
  const uint64_t scratch = migration->previous_schema().collection_named("scratch")->id;
  for (const char* key : {"\x0E\x00\x05", "\x0D\x05\xFF"}) {  // 5 in two bytes; a byte after the value
    // The length is given as 3 because the first key has a zero byte in the middle, where a C
    // string would end.
    const std::vector<uint8_t> bytes(key, key + 3);
    // Goes through the migration's own transaction, so previous_keys meets the bad key without a
    // commit.
    ASSERT_TRUE(migration->txn().put(record_tree_name(scratch).bytes(), bytes, {}));
    auto keys = migration->previous_keys("scratch");
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(),
              std::format("`{}` is damaged: a primary key of `scratch` does not decode", file.path));
    // Removed before the next round, so each key is judged alone. The read after the loop shows
    // that the migration stays usable after these errors.
    ASSERT_TRUE(migration->txn().delete_key(record_tree_name(scratch).bytes(), bytes, DeleteMode::IfPresent));
  }
  EXPECT_TRUE(migration->previous_keys("scratch"));
}

TEST(SchemaMigration, StepsRunTheirActionsAndFinishingTakesTheRest) {
  ScenarioFile file;
  std::vector<uint64_t> ran;
  // Builds an action that notes its version in `ran` and then fails or succeeds. `version` and
  // `fails` are captured by value because they end with this call, while `ran` is shared and
  // outlives the migration.
  auto record = [&ran](uint64_t version, bool fails) {
    return std::make_shared<const MigrationAction>([&ran, version, fails](WriteTxn&, Schema& previous) -> Status {
      EXPECT_TRUE(previous.collections[0].fields[1].optional) << "steps see the relaxed previous schema";
      ran.push_back(version);
      if (fails) return fail(Error::invalid_argument("the step refused"));
      return {};
    });
  };
  SchemaDecl far = scenario_v3();
  // With steps only at 2, 3 and 999999999, the gaps are far too wide to walk version by version.
  // The target itself has no step, so a migration may end above its last one.
  far.version = 1000000000;
  std::vector<Migration> steps = scenario_steps();
  steps[0].action = record(2, true);
  Migration late = step_to(999999999);
  late.action = record(999999999, false);
  steps.push_back(late);
  auto migration = open_migration(file.path, scenario_options(far, steps));
  ASSERT_TRUE(migration);
  auto first = migration->run_next_step();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "the step refused");
  EXPECT_EQ(*migration->run_next_step(), std::optional<uint64_t>(3)) << "a failed step is taken all the same";
  // Steps 2 and 3 are already taken, so finish runs only 999999999. Step 2 is in `ran` despite
  // failing, as it is noted before the refusal, and step 3 is not, as its action does no
  // recording.
  auto db = MigrationTxn::finish(std::move(migration));
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(ran, (std::vector<uint64_t>{2, 999999999}));
  EXPECT_EQ(db->schema->schema.version, 1000000000u);
}

TEST(SchemaMigration, AFailedFinishLeavesTheFileAsItWas) {
  ScenarioFile file;
  std::vector<Migration> steps = scenario_steps();
  // The second step, version 3, fails while finish is running it, after the notes were rewritten
  // and step 2 was taken. The step's own error comes back from finish.
  steps[1].action = std::make_shared<const MigrationAction>(
      [](WriteTxn&, Schema&) -> Status { return fail(Error::invalid_argument("no")); });
  auto migration = open_migration(file.path, scenario_options(scenario_v3(), steps));
  ASSERT_TRUE(migration);
  ASSERT_TRUE(rewrite_notes(*migration));
  auto db = MigrationTxn::finish(std::move(migration));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "no");
  file.expect_v1_intact();
}

// ---- Other processes ------------------------------------------------------

// A schema_worker process whose output this test reads.
class Worker {
 public:
  Worker(const std::string& mode, const std::string& path) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
    // inherit the flag, so the child is left with its standard output alone. If the pipe fails,
    // the members keep their defaults and read_line gives an empty string.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = test_program("schema_worker");
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(path.c_str()), nullptr};
    // A failed spawn may leave the pid undefined. It is set to -1, and every use tests for a
    // positive pid, because kill with -1 would signal every process it may reach.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must not keep the write end, or a read would never see the end of the output once
    // the child is gone.
    close(out[1]);
    from_ = fdopen(out[0], "r");
  }
  // Also covers a test that returns early from a failed assertion: the child is killed and reaped,
  // so it neither lives on holding the file nor stays as a zombie.
  ~Worker() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (from_) fclose(from_);
  }

  // Blocks until the child prints a line or its output ends, which makes it a way to wait for the
  // child. At most 63 characters are returned per call, without the newline.
  std::string read_line() {
    char line[64] = {};
    if (from_ == nullptr || fgets(line, sizeof line, from_) == nullptr) return "";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    // After the wait the system may give the pid to another process, so it is forgotten here and a
    // later kill or wait does nothing.
    pid_ = -1;
    return status;
  }
  // kill returns before the process has ended. Waiting makes sure that it is gone, along with its
  // hold on the file, before the test opens it.
  void kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  FILE* from_ = nullptr;
};

TEST(SchemaMigration, AProcessKilledMidMigrationLeavesVersion1Intact) {
  ScenarioFile file;
  Worker worker("hold", file.path);
  // Without waiting for this line, the kill could land before the migration had begun and the test
  // would prove nothing.
  ASSERT_EQ(worker.read_line(), "ready");
  // The worker holds the writer with everything done but the commit.
  worker.kill_now();
  file.expect_v1_intact();
}

TEST(SchemaMigration, AMigrationInAnotherProcessFailsNewTransactionsOfOldHandles) {
  ScenarioFile file;
  Database v1 = open_db(file.path, scenario_options(scenario_v1()));
  ASSERT_TRUE(v1.schema);
  // Begun before the worker starts, this snapshot keeps the state of version 1 through the other
  // process's commit.
  auto before = ReadTxn::begin(v1.instance, v1.schema);
  ASSERT_TRUE(before);

  Worker worker("migrate", file.path);
  // The worker has exited by the time this returns, so its migration is complete before the old
  // handle is tried.
  const int status = worker.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string mismatch =
      "another process migrated the database's schema since this handle opened it; open it again with the new "
      "schema";
  auto read = ReadTxn::begin(v1.instance, v1.schema);
  // Beginning a transaction on the outdated handle still works; the mismatch appears when a
  // collection is looked up, for reads and writes alike.
  ASSERT_TRUE(read);
  auto found = find_collection(**read, "people");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code(), ErrorCode::SchemaMismatch);
  EXPECT_EQ(found.error().text(), mismatch);
  auto write = WriteTxn::begin(v1.instance, v1.schema);
  ASSERT_TRUE(write);
  found = find_collection(**write, "notes");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), mismatch);
  // Ends the write transaction without committing, so it does not hold the writer for the rest of
  // the test.
  write->reset();

  // The snapshot begun before the migration still reads under version 1.
  found = find_collection(**before, "people");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(read_object(**before, v1.schema->schema, "notes", Value::string("n2")).debug_text(),
            "Object({\"author\": Null, \"slug\": String(\"n2\"), \"text\": String(\"world\")})");
}

}  // namespace
}  // namespace tamsor
