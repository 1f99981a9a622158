// A stored record cut short right after a field's id, where the field's tag
// should be, under a valid seal: every read of objects reports that the
// record ends early. In a page the bytes after a record belong to other
// entries, so a reader that looks one byte too far finds a value there.
#include <gtest/gtest.h>

#include <format>

#include "engine/query_fixture.h"
#include "query/find.h"
#include "support/integrity_fixture.h"
#include "support/object_db.h"

namespace tamsor {
namespace {

using namespace testing;

SchemaDecl notes_schema() {
  return schema_decl(
      1,
      {collection("notes", {required("title", t_string()), optional("done", t_bool()), optional("rank", t_int())})});
}

Value note(int64_t id, std::string title, int64_t rank) {
  return object_of({{"id", Value::integer(id)},
                    {"title", Value::string(std::move(title))},
                    {"done", Value::boolean(true)},
                    {"rank", Value::integer(rank)}});
}

TEST(DamagedRecord, ARecordEndingWhereATagShouldBeIsReportedByEveryObjectRead) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database db = open_object_db(path, notes_schema());
  ASSERT_TRUE(db.instance);
  const Collection& notes = *db.schema->schema.collection_named("notes");
  ASSERT_EQ(notes.fields.size(), 4u);  // id, title, done, rank: ids 1 to 4
  {
    ObjectTxn t = ObjectTxn::begin(db);
    for (int64_t i = 1; i <= 5; ++i) ASSERT_TRUE(t.insert("notes", note(i, std::format("n{}", i), i)));
    // Object 3 as it was written, up to the id of `done`: the rest is gone
    // while the count still promises four fields.
    std::vector<uint8_t> pk;
    ASSERT_TRUE(encode_primary_key(notes, Value::integer(3), pk));
    const std::vector<uint8_t> cut = {0x04, 0x01, 0x04, 0x06, 0x02, 0x06, 0x02, 'n', '3', 0x03};
    ASSERT_TRUE(t.txn->put(record_tree_name(notes.id).bytes(), pk, cut));
    ASSERT_TRUE(t.commit());
  }
  const std::string damaged = std::format("`{}` is damaged: an object of `notes`: a record ends early", path);

  {
    auto read = ReadTxn::begin(db.instance, db.schema);
    ASSERT_TRUE(read);
    TreeStore& store = **read;
    auto got = get_object(store, db.schema->schema, "notes", Value::integer(3));
    ASSERT_FALSE(got) << "read as " << (*got ? (**got).debug_text() : "nothing");
    EXPECT_EQ(error_text(got.error()), "CORRUPTED: " + damaged);
    ASSERT_TRUE(get_object(store, db.schema->schema, "notes", Value::integer(4)));

  // Filters and sorts on the cut field and on the one after it read them in
  // every record.
    const std::pair<const char*, BoundQuery> finds[] = {
        {"done == false", bound(test_of(Operator::Eq, {"done"}, {Value::boolean(false)}))},
        {"SORT BY done", bound(std::nullopt, {SortKey{{"done"}, false}})},
        {"rank == 3", bound(test_of(Operator::Eq, {"rank"}, {Value::integer(3)}))},
        {"rank > 0", bound(test_of(Operator::Gt, {"rank"}, {Value::integer(0)}))},
        {"SORT BY rank", bound(std::nullopt, {SortKey{{"rank"}, false}})},
    };
    for (const auto& [what, query] : finds) {
      RecordList list;
      auto found = find_objects(store, db.schema->schema, notes, query, list);
      ASSERT_FALSE(found) << what << " found " << list.size();
      EXPECT_EQ(error_text(found.error()), "CORRUPTED: " + damaged) << what;
    }
  }

  CheckReport report = check_ok(db);
  ASSERT_EQ(report.problems.size(), 1u) << describe(report);
  EXPECT_EQ(report.problems[0].message, "an object's record: a record ends early");
  EXPECT_EQ(report.problems[0].tree, "notes");
  EXPECT_EQ(report.objects_checked, 5u);
}

}  // namespace
}  // namespace tamsor
