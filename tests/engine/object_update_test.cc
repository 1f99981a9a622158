// Updating objects in place: index entries moved, unique values checked
// with an undo, key changes refused, records that grow into overflow runs
// and back, and an update that is the only change of its commit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <format>

#include "format/object/tree_name.h"
#include "support/object_db.h"
#include "support/object_schemas.h"

namespace tamsor {
namespace {

using namespace testing;

// The tests use the indexes by position: 0 is age, 1 the unique email and 2 team, so their order
// here has to stay.
SchemaDecl update_schema() {
  return schema_decl(
      1, {collection("people",
                     {required("name", t_string()), optional("age", t_int()), required("email", t_string()),
                      defaulted("team", t_string(), Value::string("none"), true)},
                     "", {index_on("age"), index_on("email", true), index_on("team")})});
}

Value person(std::string name, std::string email, int64_t age) {
  return object_of({{"name", Value::string(name)}, {"email", Value::string(email)}, {"age", Value::integer(age)}});
}

// The reference from `people()` points into the schema held by `db`, so it may be used only while
// the fixture's database is alive.
class ObjectUpdateTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("update.tamsor");
  Database db = open_object_db(path, update_schema());
  const Collection& people() { return *db.schema->schema.collection_named("people"); }
  TreeContents contents(WriteTxn& txn) { return txn_contents(txn, db.schema->schema); }
  TreeContents contents(ReadTxn& txn) {
    auto c = tree_contents(txn, schema_trees(db.schema->schema));
    EXPECT_TRUE(c);
    return c ? *c : TreeContents{};
  }
};

TEST_F(ObjectUpdateTest, AnswersWhetherTheObjectWasThereAndWritesOnlyChanges) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", person("a", "a@x", 1)));
  ASSERT_TRUE(t.commit());
  t = ObjectTxn::begin(db);
  // No object 9 exists: the update answers false and does not create it. The two that follow
  // change nothing yet answer true, because the answer is about presence, not about writing.
  EXPECT_EQ(*t.update("people", Value::integer(9), {{"age", Value::integer(3)}}), false);
  EXPECT_EQ(*t.update("people", Value::integer(1), {{"age", Value::integer(1)}}), true);
  // Naming the primary key is allowed as long as the value is the stored one; the change to 2
  // further down is what gets refused.
  EXPECT_EQ(*t.update("people", Value::integer(1), {{"id", Value::integer(1)}}), true);
  EXPECT_EQ(contents(*t.txn), [&] {
    // A reader sees the committed state, so equality with the open transaction shows that the
    // three updates above wrote nothing. The contents are returned by value and outlive this
    // reader.
    auto read = ReadTxn::begin(db.instance);
    return contents(**read);
  }());
  EXPECT_EQ(outcome(t.update("people", Value::integer(1), {{"id", Value::integer(2)}})),
            "INVALID_ARGUMENT: an update of an object of `people` cannot change its primary key; delete the object "
            "and insert it again");
  EXPECT_EQ(outcome(t.update("people", Value::integer(1), {{"name", Value()}})),
            "INVALID_ARGUMENT: an object of `people`: `name` is required");
  EXPECT_EQ(outcome(t.update("people", Value::integer(1), {{"nick", Value::string("x")}})),
            "INVALID_ARGUMENT: an object of `people`: `nick` is not a field");
  EXPECT_FALSE(t.txn->failed());
}

TEST_F(ObjectUpdateTest, MovesIndexEntriesAndRefusesAnotherObjectsUniqueValue) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", person("a", "a@x", 1)));
  ASSERT_TRUE(t.insert("people", person("b", "b@x", 2)));
  // The new age equals that of object 2. Age is not unique, so this is allowed and leaves two
  // entries with the same value.
  ASSERT_TRUE(t.update("people", Value::integer(1), {{"age", Value::integer(2)}, {"team", Value::string("red")}}));
  const Collection& c = people();
  auto trees = contents(*t.txn);
  const auto& ages = trees[index_tree_name(c.indexes[0].id).str()];
  ASSERT_EQ(ages.size(), 2u);
  std::vector<uint8_t> two;
  encode_int_key(2, two);
  // Each key starts with the encoded 2 and goes on with a primary key, so only the front is
  // compared. With two entries in all, none for the old age of 1 can be left.
  for (const auto& [key, value] : ages) EXPECT_TRUE(std::equal(two.begin(), two.end(), key.begin()));
  // Clearing the optional team brings back the entry of its default.
  ASSERT_TRUE(t.update("people", Value::integer(1), {{"team", Value()}}));
  // Copied, not bound by reference: the contents are a temporary that is gone at the end of this
  // statement.
  auto teams = contents(*t.txn)[index_tree_name(c.indexes[2].id).str()];
  std::vector<uint8_t> none;
  encode_key_bytes(key_tag::kString, as_bytes("none"), none);
  ASSERT_EQ(teams.size(), 2u);
  for (const auto& [key, value] : teams) EXPECT_TRUE(std::equal(none.begin(), none.end(), key.begin()));

  auto before = contents(*t.txn);
  EXPECT_EQ(outcome(t.update("people", Value::integer(1), {{"email", Value::string("b@x")}})),
            "DUPLICATE_KEY: another object of `people` holds this value of its unique field `email`");
  // The refused email must leave the record and the entries of all indexes as they were, and the
  // transaction can still be committed.
  EXPECT_EQ(contents(*t.txn), before);
  EXPECT_FALSE(t.txn->failed());
  ASSERT_TRUE(t.commit());
}

TEST_F(ObjectUpdateTest, RecordsGrowIntoOverflowRunsAndBack) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", person("a", "a@x", 1)));
  ASSERT_TRUE(t.commit());
  const std::string big(20000, 'q');
  // Each round starts from the value of the round before, so the record grows, shrinks and grows
  // again, with a commit and a fresh read every time.
  for (const std::string& name : {big, std::string("short"), big + "r"}) {
    t = ObjectTxn::begin(db);
    ASSERT_TRUE(t.update("people", Value::integer(1), {{"name", Value::string(name)}}));
    ASSERT_TRUE(t.commit());
    auto read = ReadTxn::begin(db.instance);
    ASSERT_TRUE(read);
    auto got = get_object(**read, db.schema->schema, "people", Value::integer(1));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(*object_get_field((*got)->as_object(), "name"), Value::string(name));
  }
  // The runs of the replaced values were freed: the file does not keep
  // growing as the value is rewritten.
  struct stat before_stat{};
  ASSERT_EQ(::stat(path.c_str(), &before_stat), 0);
  for (int i = 0; i < 6; ++i) {
    t = ObjectTxn::begin(db);
    ASSERT_TRUE(t.update("people", Value::integer(1), {{"name", Value::string(big + std::to_string(i))}}));
    ASSERT_TRUE(t.commit());
  }
  struct stat after_stat{};
  ASSERT_EQ(::stat(path.c_str(), &after_stat), 0);
  // Six rewrites of about 20000 bytes would add some 120000 bytes if the replaced values were
  // never reused. The bound allows 3 * 20480 = 61440, which leaves room for some growth but not
  // for that.
  EXPECT_LE(after_stat.st_size, before_stat.st_size + 3 * 20480);
}

// Readers on snapshots see each committed update whole: a snapshot never
// mixes the record of one commit with the index entries of another.
TEST_F(ObjectUpdateTest, ReadersSeeCommittedUpdatesWhole) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", person("a", "v0@x", 0)));
  ASSERT_TRUE(t.commit());
  const Collection& c = people();
  const TreeName tree = record_tree_name(c.id);
  std::atomic<bool> done{false};
  // Readers count problems here and the main thread checks the sum after joining them, so a failed
  // check inside a thread does not have to end the test from there.
  std::atomic<int> problems{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto read = ReadTxn::begin(db.instance, db.schema);
        if (!read) {
          ++problems;
          return;
        }
        RecordSink sink;
        if (!get_by_primary_key(**read, c, tree.view(), Value::integer(1), sink) || sink.ends.size() != 1) {
          ++problems;
          return;
        }
        auto object = decode_object(sink.bytes, c.fields);
        if (!object) {
          ++problems;
          return;
        }
        // Each commit writes age i together with the email v<i>@x. If a snapshot shows age 7, its
        // index must hold v7@x and lead back to the same bytes; entries from another commit would
        // give no match or a different record.
        const int64_t age = object_get_field(*object, "age")->as_int();
        // The unique email of the same snapshot leads back to this record.
        size_t seen = 0;
        auto found = find_by_unique_index(
            Value::string(std::format("v{}@x", age)), **read, c.indexes[1], tree.view(),
            [&](ByteView record) -> Status {
              if (!std::ranges::equal(record, sink.bytes)) ++problems;
              ++seen;
              return {};
            },
            c);
        if (!found || seen != 1) ++problems;
      }
    });
  }
  for (int64_t i = 1; i <= 40; ++i) {
    auto u = ObjectTxn::begin(db);
    ASSERT_TRUE(u.update("people", Value::integer(1),
                         {{"age", Value::integer(i)}, {"email", Value::string(std::format("v{}@x", i))}}));
    ASSERT_TRUE(u.commit());
  }
  // The flag must be set before the joins, because the readers loop until they see it.
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(problems.load(), 0);
}

// The update is the whole transaction: the commit must write the record
// tree, whose old pages the update already gave up.
TEST(ObjectUpdateAlone, IsCommittedAndReadByAnotherProcessAfterReopen) {
  ScratchDir dir;
  const std::string path = dir.file("alone.tamsor");
  {
    // The database lives in this inner block so that it is closed before the other process opens
    // the file.
    Database db = open_object_db(path, notes_schema());
    auto t = ObjectTxn::begin(db);
    // With 300 objects the one update in the middle touches a small part of the tree, and the
    // explicit ids make 150 a known target.
    for (int64_t i = 1; i <= 300; ++i)
      ASSERT_TRUE(t.insert("notes", object_of({{"id", Value::integer(i)}, {"text", Value::string("old")}})));
    ASSERT_TRUE(t.commit());
    t = ObjectTxn::begin(db);
    ASSERT_EQ(*t.update("notes", Value::integer(150), {{"text", Value::string("new")}}), true);
    ASSERT_TRUE(t.commit());
    // Later commits reuse the pages the update freed.
    for (int round = 0; round < 3; ++round) {
      t = ObjectTxn::begin(db);
      // The ids from 1000 up cannot meet the 300 already stored, so these inserts leave object 150
      // alone.
      ASSERT_TRUE(t.insert("notes", object_of({{"id", Value::integer(1000 + round)}, {"text", Value::string("x")}})));
      ASSERT_TRUE(t.commit());
    }
  }
  const std::string command = std::format("{} read {} 150", test_program("object_worker"), path);
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  // pclose waits for the worker and gives its exit status, so zero means it also ended without an
  // error after printing the line.
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_STREQ(line, "new\n");
}

}  // namespace
}  // namespace tamsor
