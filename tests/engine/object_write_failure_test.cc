// An object write whose tree write fails, here on a damaged page of the
// record tree, spoils its transaction on every route that writes a record:
// the commit then refuses it. The object layer's own refusals on the same
// routes (a record that does not decode, a value the schema refuses, a
// duplicate) leave the transaction usable; object_store_test and
// object_update_test hold those.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/object_db.h"
#include "support/page_damage.h"

namespace tamsor {
namespace {

using namespace testing;

// No index: the text is stored once, in the record tree's only leaf.
SchemaDecl notes() {
  return schema_decl(1, {collection("notes", {required("id", t_int()), required("text", t_string())}, "id")});
}

Value note(int64_t id, const std::string& text) {
  return object_of({{"id", Value::integer(id)}, {"text", Value::string(text)}});
}

template <typename T>
Status status_of(const Result<T>& r) {
  return r ? Status() : fail(r.error());
}

TEST(ObjectWriteFailure, ADamagedRecordPageSpoilsTheTransactionOnEveryRoute) {
  ScratchDir dir;
  const std::string path = dir.file("notes.tamsor");
  const std::string text = "a text the file holds exactly once";
  {
    Database db = open_object_db(path, notes());
    auto t = ObjectTxn::begin(db);
    ASSERT_TRUE(t.insert("notes", note(1, text)));
    ASSERT_TRUE(t.commit());
  }  // the last handle: the next open reads every page from the file

  const std::vector<uint8_t> bytes = read_file_bytes(path);
  auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  ASSERT_NE(at, bytes.end());
  ASSERT_EQ(std::search(at + 1, bytes.end(), text.begin(), text.end()), bytes.end()) << "one copy of the text";
  flip_bit(path, uint64_t(at - bytes.begin()) + text.size() / 2);

  Database db = open_object_db(path, notes());
  const std::vector<std::pair<const char*, std::function<Status(ObjectTxn&)>>> routes = {
      {"insert", [](ObjectTxn& t) { return status_of(t.insert("notes", note(2, "new"))); }},
      {"put", [](ObjectTxn& t) { return status_of(t.put("notes", note(1, "replaced"))); }},
      {"update",
       [](ObjectTxn& t) {
         return status_of(t.update("notes", Value::integer(1), {{"text", Value::string("changed")}}));
       }},
      {"delete", [](ObjectTxn& t) { return status_of(t.remove("notes", Value::integer(1))); }},
  };
  for (const auto& [route, write] : routes) {
    auto t = ObjectTxn::begin(db);
    Status written = write(t);
    ASSERT_FALSE(written) << route;
    EXPECT_EQ(written.error().code(), ErrorCode::Corrupted) << route << ": " << written.error().text();
    EXPECT_TRUE(t.txn->failed()) << route;
    Status committed = t.commit();
    ASSERT_FALSE(committed) << route;
    EXPECT_EQ(committed.error().text(), "an operation in this write transaction failed, so it can only be aborted")
        << route;
  }
}

// A stored object whose indexed value is too long for the file's keys (its
// record written past the object layer, as no route would store it): the
// put, update or delete that replaces it writes the record first, and only
// then meets the value, deleting its index entry. That refusal comes after
// a change and cannot leave the transaction as it was: it is the engine's
// fault, INTERNAL, and spoils the transaction.
TEST(ObjectWriteFailure, ARefusalAfterTheRecordsWriteSpoilsTheTransaction) {
  ScratchDir dir;
  const std::string path = dir.file("keyed.tamsor");
  const std::string too_long(1000, 'u');
  Database db = open_object_db(
      path,
      schema_decl(
          1, {collection("keyed", {required("name", t_string()), required("u", t_string()), required("n", t_int())},
                         "name", {index_on("u", true)})}));
  auto keyed = [](const std::string& u) {
    return object_of({{"name", Value::string("stored")}, {"u", Value::string(u)}, {"n", Value::integer(1)}});
  };
  {
    auto t = ObjectTxn::begin(db);
    CollectionContext context = t.context("keyed");
    const Collection& collection = context.collection();
    const Value object = keyed(too_long);
    std::vector<uint8_t> record, pk;
    ASSERT_TRUE(write_object_record(collection, object.as_object(),
                                    match_object_fields(object.as_object(), collection, context.field_order()),
                                    context.schema.link_lookup(), record));
    ASSERT_TRUE(encode_primary_key(collection, Value::string("stored"), pk));
    ASSERT_TRUE(t.txn->put(as_bytes(context.names().record_tree), pk, record));
    ASSERT_TRUE(t.commit());
  }
  const std::vector<std::pair<const char*, std::function<Status(ObjectTxn&)>>> routes = {
      {"put", [&](ObjectTxn& t) { return status_of(t.put("keyed", keyed("short"))); }},
      {"update",
       [](ObjectTxn& t) {
         return status_of(t.update("keyed", Value::string("stored"), {{"u", Value::string("short")}}));
       }},
      {"delete", [](ObjectTxn& t) { return status_of(t.remove("keyed", Value::string("stored"))); }},
  };
  for (const auto& [route, write] : routes) {
    auto t = ObjectTxn::begin(db);
    Status written = write(t);
    ASSERT_FALSE(written) << route;
    EXPECT_EQ(written.error().code(), ErrorCode::Internal) << route;
    EXPECT_EQ(written.error().text(),
              "internal error, which is a bug in Tamsor: a step after an object's first write was refused: a key is "
              "at most 957 bytes long with this page size, not 1003")
        << route;
    EXPECT_TRUE(t.txn->failed()) << route;
    Status committed = t.commit();
    ASSERT_FALSE(committed) << route;
    EXPECT_EQ(committed.error().text(), "an operation in this write transaction failed, so it can only be aborted")
        << route;
  }
}

}  // namespace
}  // namespace tamsor
