/*
 * Tests the names of trees and keys, the lookups an OpenedSchema builds, the comparison with the
 * stored schema and the entries an index gets for an object. Schemas come from `opened`, which
 * reconciles a declaration against no stored schema and so gives them the ids of a new file.
 * CountingStore stands in for a transaction's store and counts the comparisons, while the
 * missing-record test uses a bare store.
 */
#include "schema/opened_schema.h"

#include <gtest/gtest.h>

#include "format/object/tree_name.h"
#include "schema/index_entries.h"
#include "schema/reconcile.h"
#include "support/bare_tree_store.h"
#include "support/schema_decls.h"

namespace tamsor {
namespace {

using namespace testing;

// The names begin with a zero byte, so the expected views carry an explicit length: the zero byte,
// `rec/` and one digit make 6. The largest 64-bit id has 20 digits, which with the 5-byte prefix
// makes 25.
TEST(TreeNames, PrefixAndDecimalDigits) {
  const TreeName zero = tree_name(kRecordTreePrefix, 0);
  EXPECT_EQ(zero.view(), std::string_view("\0rec/0", 6));
  const TreeName largest = tree_name(kIndexTreePrefix, 18446744073709551615u);
  EXPECT_EQ(largest.view().size(), 25u);
  EXPECT_EQ(largest.view().substr(5), "18446744073709551615");
  EXPECT_EQ(counter_key(42).view(), "next/42");
}

std::shared_ptr<const OpenedSchema> opened(const SchemaDecl& declared) {
  auto r = reconcile_schema(declared, nullptr, {});
  EXPECT_TRUE(r && *r);
  Schema schema = std::move((*r)->schema);
  // Encoded before the schema is moved into the opened one, as the moved-from schema would encode
  // to something else.
  auto bytes = schema.encode();
  return OpenedSchema::make(std::move(schema), std::move(bytes));
}

TEST(OpenedSchema, FieldOrdersAndTreeNames) {
  // `b` is the primary key of the first collection, so no automatic `id` field shifts the
  // positions. Collection `c` has neither fields nor indexes.
  const auto s = opened(
      schema_decl(1, {collection("a", {required("b", t_int()), required("a", t_int()), required("ab", t_int())}, "b",
                                 {index_on("ab"), index_on("a", true)}),
                      collection("c", {})}));
  // Fields b, a, ab (positions 0, 1, 2) sort as a, ab, b.
  EXPECT_EQ(s->field_orders[0], (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(s->names[0].record_tree, std::string("\0rec/1", 6));
  EXPECT_EQ(s->names[0].counter_key, "next/1");
  // Index ids follow the declared order, so the index on `ab` is 1 and the one on `a` is 2,
  // whatever the order of the field names.
  EXPECT_EQ(s->names[0].index_trees,
            (std::vector<std::string>{std::string("\0idx/1", 6), std::string("\0idx/2", 6)}));
  EXPECT_TRUE(s->names[1].index_trees.empty());
  EXPECT_EQ(s->position_of("c"), 1u);
  EXPECT_FALSE(s->position_of("C")) << "names compare exactly";
}

// A store whose stored schema is `stored`, counting the comparisons.
class CountingStore final : public TreeStore {
 public:
  std::optional<std::vector<uint8_t>> stored;
  // The reads find nothing; the tests of the comparison depend only on schema_equals.
  Result<std::optional<std::vector<uint8_t>>> get(ByteView, ByteView) override { return std::nullopt; }
  Result<bool> visit(ByteView, ByteView, const ValueVisitor&) override { return false; }
  Result<std::optional<Cursor>> range(ByteView, KeyBound, KeyBound, bool) override { return std::nullopt; }
  Result<uint64_t> count(ByteView) override { return 0; }
  Result<TreeWalk> scan(ByteView) override { return std::nullopt; }
  Error corrupted(std::string message) const override { return Error::corrupted("/db", std::move(message)); }
  Result<bool> schema_equals(ByteView bytes) override {
    // Counted before the result is known, so a failed comparison counts as well.
    ++comparisons;
    return stored && std::ranges::equal(*stored, bytes);
  }
  int comparisons = 0;
};

TEST(OpenedSchema, TheStoredSchemaIsComparedOncePerTransaction) {
  const auto s = opened(schema_decl(1, {collection("a", {})}));
  CountingStore store;
  bool checked = false;
  // A null schema is refused before the store is asked, which leaves the count at 0.
  auto none = checked_opened_schema(store, nullptr, checked);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(none.error().text(),
            "the database was opened without a schema, so it has no collections; declare one with "
            "`OpenOptions::schema`");

  // These bytes need not decode as a schema, because the check only compares them with the
  // handle's.
  store.stored = std::vector<uint8_t>{1, 2, 3};
  auto other = checked_opened_schema(store, s, checked);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), ErrorCode::SchemaMismatch);
  EXPECT_EQ(other.error().text(),
            "another process migrated the database's schema since this handle opened it; open it again with the new "
            "schema");
  EXPECT_FALSE(checked) << "a failed comparison leaves the flag cleared";

  store.stored = s->bytes;
  ASSERT_TRUE(checked_opened_schema(store, s, checked));
  // The second call finds the flag set and returns without asking the store, so the count stays at
  // 2.
  ASSERT_TRUE(checked_opened_schema(store, s, checked));
  EXPECT_TRUE(checked);
  EXPECT_EQ(store.comparisons, 2) << "one failed comparison, then one for the transaction";
}

TEST(OpenedSchema, IndexedRecordsThatAreMissingAreDamage) {
  // The store holds no record under this key, so the visitor is not run and the lookup ends in the
  // damage error.
  BareTreeStore store("/db");
  auto r = visit_indexed_record(store, record_tree_name(3).view(), "people", std::vector<uint8_t>{0x0D, 0x01},
                                [](ByteView) -> Status { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "`/db` is damaged: an index of `people` names an object that is not there");
}

TEST(IndexEntries, OneEntryPerDistinctElementAndNullsNeverCollide) {
  // The fields have ids 2, 3 and 4, and the indexes made by `on` name a field by that id, not by
  // its position.
  const std::vector<Field> fields = {
      Field{"tags", FieldType::list(FieldType::scalar(FieldType::Kind::Int)), std::nullopt, 2, true},
      Field{"d", FieldType::scalar(FieldType::Kind::String), Value::string("x"), 3, true},
      Field{"o", FieldType::scalar(FieldType::Kind::String), std::nullopt, 4, true}};
  Collection collection;
  collection.name = "c";
  collection.fields = fields;
  auto on = [](uint64_t field_id, bool unique) {
    Index index;
    index.field_id = field_id;
    index.unique = unique;
    return index;
  };
  const std::vector<uint8_t> pk = {0x0D, 0x07};
  ObjectEntries object;
  object_set_field(object, "tags", Value::list({Value::integer(3), Value::integer(1), Value::integer(3)}));
  std::vector<IndexEntry> entries;
  // The list 3, 1, 3 gives two entries, in the order 1, 3. In this non-unique index each key is
  // the element followed by the primary key, and the value is empty.
  ASSERT_TRUE(index_entries_of_object(collection, on(2, false), object, pk, entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, (std::vector<uint8_t>{0x0D, 0x01, 0x0D, 0x07}));
  EXPECT_EQ(entries[1].key, (std::vector<uint8_t>{0x0D, 0x03, 0x0D, 0x07}));
  EXPECT_TRUE(entries[0].value.empty());

  entries.clear();
  object_set_field(object, "tags", Value::list({}));
  ASSERT_TRUE(index_entries_of_object(collection, on(2, true), object, pk, entries));
  EXPECT_TRUE(entries.empty()) << "an empty list gives no entry";

  // An absent field with a default indexes its default, even when optional.
  ASSERT_TRUE(index_entries_of_object(collection, on(3, true), object, pk, entries));
  ASSERT_EQ(entries.size(), 1u);
  // In a unique index the key is the element alone and the primary key moves to the value, so two
  // objects with the same element would meet on one key.
  EXPECT_EQ(entries[0].key, (std::vector<uint8_t>{0x16, 'x', 0, 0}));
  EXPECT_EQ(entries[0].value, pk);
  // Without one it indexes null, with the primary key in the key.
  entries.clear();
  ASSERT_TRUE(index_entries_of_object(collection, on(4, true), object, pk, entries));
  ASSERT_EQ(entries.size(), 1u);
  // With the primary key appended, two objects that both hold null get different keys, even though
  // the index is unique.
  EXPECT_EQ(entries[0].key, (std::vector<uint8_t>{0x01, 0x0D, 0x07}));

  // No field has id 9. That can only come from an inconsistent schema, hence an internal error and
  // not an invalid argument.
  auto missing = index_entries_of_object(collection, on(9, false), object, pk, entries);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "internal error, which is a bug in Tamsor: an index is on a field its collection does not have");
}

}  // namespace
}  // namespace tamsor
