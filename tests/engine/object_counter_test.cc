// The auto-increment counter through every way objects come in: explicit
// keys below, equal to and above the counter, drawn keys after each, one
// object at a time and in batches, by insert and by put. After every step the
// counter is the next key to draw, no drawn key repeats a stored one (a put
// of a repeated key would silently replace an object) and the check finds
// nothing wrong.
#include <gtest/gtest.h>

#include <format>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/object/tree_name.h"
#include "schema/bind_layout.h"
#include "support/integrity_fixture.h"
#include "support/object_db.h"

namespace tamsor {
namespace {

using namespace testing;

// "flat" has scalar fields only, so flat values are stored straight from
// their record; "nested" has a list field, so they are decoded and stored as
// values.
SchemaDecl counter_schema() {
  return schema_decl(1, {collection("flat", {required("name", t_string())}, "", {index_on("name", true)}),
                         collection("nested", {required("name", t_string()), optional("tags", t_list(t_string()))},
                                    "", {index_on("tags")})});
}

enum class Way { ValueInsert, ValuePut, FlatInsert, FlatPut };

const char* way_name(Way w) {
  switch (w) {
    case Way::ValueInsert: return "insert of values";
    case Way::ValuePut: return "put of values";
    case Way::FlatInsert: return "insert of flat values (insert_many)";
    case Way::FlatPut: return "put of flat values (put_many)";
  }
  return "";
}

struct Step {
  const char* what;
  std::vector<std::optional<int64_t>> keys;  // none: drawn
  std::vector<int64_t> stored_as;
  uint64_t counter_after;
};

// Each step commits on its own; a step of several keys is one batch.
const std::vector<Step>& steps() {
  static const std::vector<Step> s = {
      {"a drawn key from an empty counter", {std::nullopt}, {1}, 2},
      {"an explicit key above the counter", {5}, {5}, 6},
      {"an explicit key below the counter", {3}, {3}, 6},
      {"an explicit key equal to the counter", {6}, {6}, 7},
      {"a drawn key after it", {std::nullopt}, {7}, 8},
      {"a negative explicit key", {-2}, {-2}, 8},
      {"an explicit key equal to the counter, then drawn keys, in one batch",
       {8, std::nullopt, 10, std::nullopt},
       {8, 9, 10, 11},
       12},
      {"drawn keys, then explicit keys equal to, below and above the counter, in one batch",
       {std::nullopt, 13, 4, 20, std::nullopt},
       {12, 13, 4, 20, 21},
       22},
  };
  return s;
}

std::string name_of(int64_t key) { return std::format("object {}", key); }

std::optional<uint64_t> stored_counter(const Database& db, std::string_view collection) {
  auto read = ReadTxn::begin(db.instance);
  EXPECT_TRUE(read);
  const Collection* c = db.schema->schema.collection_named(collection);
  auto v = (*read)->get(as_bytes(kMetaTreeName), counter_key(c->id).bytes());
  EXPECT_TRUE(v);
  if (!v || !*v) return std::nullopt;
  EXPECT_EQ((*v)->size(), 8u);
  return load_u64_le((*v)->data());
}

// A class with every field of the collection: the key, the name and, for
// "nested", the tags (left empty).
LayoutShape class_of(uint64_t serial, bool tags) {
  LayoutShape out;
  out.serial = serial;
  for (const char* n : {"id", "name", "tags"}) {
    if (tags || std::string_view(n) != "tags") out.fields.push_back(LayoutShapeField{n, nullptr});
  }
  return out;
}

// Stores one step's objects; the keys they were stored under.
Result<std::vector<Value>> store_step(const Database& db, std::string_view collection, Way way, const Step& step,
                                      uint64_t serial) {
  ObjectTxn t = ObjectTxn::begin(db);
  std::vector<Value> keys;
  // The name must be known before the key is drawn: it names the key the
  // step expects, which the result is compared with below.
  if (way == Way::FlatInsert || way == Way::FlatPut) {
    const bool tags = collection == "nested";
    std::vector<std::string> names;  // flat values borrow their text
    for (int64_t k : step.stored_as) names.push_back(name_of(k));
    std::vector<FlatValue> values;
    for (size_t i = 0; i < step.keys.size(); ++i) {
      values.push_back(step.keys[i] ? FlatValue::integer(*step.keys[i]) : FlatValue::null());
      values.push_back(FlatValue::string(names[i]));
      if (tags) values.push_back(FlatValue::null());
    }
    TAMSOR_ASSIGN_OR_RETURN(keys, insert_objects(t.context(collection), class_of(serial, tags), values, tags ? 3 : 2,
                                                 way == Way::FlatPut ? StoreMode::Put : StoreMode::Insert));
  } else {
    for (size_t i = 0; i < step.keys.size(); ++i) {
      Value object = object_of({{"name", Value::string(name_of(step.stored_as[i]))}});
      if (step.keys[i]) object_set_field(object.as_object(), "id", Value::integer(*step.keys[i]));
      TAMSOR_ASSIGN_OR_RETURN(Value key, way == Way::ValuePut ? t.put(collection, std::move(object))
                                                              : t.insert(collection, std::move(object)));
      keys.push_back(std::move(key));
    }
  }
  TAMSOR_TRY(t.commit());
  return keys;
}

TEST(AutoIncrement, ExplicitAndDrawnKeysByEveryWayKeepTheCounterAheadOfEveryKey) {
  uint64_t serial = 100;
  for (const char* collection : {"flat", "nested"}) {
    for (Way way : {Way::ValueInsert, Way::ValuePut, Way::FlatInsert, Way::FlatPut}) {
      SCOPED_TRACE(std::format("{} into {}", way_name(way), collection));
      ScratchDir dir;
      Database db = open_object_db(dir.file("db"), counter_schema());
      ++serial;
      std::map<int64_t, std::string> stored;
      for (const Step& step : steps()) {
        SCOPED_TRACE(step.what);
        auto keys = store_step(db, collection, way, step, serial);
        ASSERT_TRUE(keys) << error_text(keys.error());
        std::vector<Value> want;
        for (int64_t k : step.stored_as) want.push_back(Value::integer(k));
        ASSERT_EQ(*keys, want);
        for (int64_t k : step.stored_as) stored[k] = name_of(k);
        EXPECT_EQ(stored_counter(db, collection), step.counter_after);
        // Every object is there under its own key, none replaced by another.
        auto read = ReadTxn::begin(db.instance);
        ASSERT_TRUE(read);
        for (const auto& [k, name] : stored) {
          auto got = get_object(**read, db.schema->schema, collection, Value::integer(k));
          ASSERT_TRUE(got) << error_text(got.error());
          ASSERT_TRUE(*got) << "no object " << k;
          EXPECT_EQ(*object_get_field((*got)->as_object(), "name"), Value::string(name)) << "object " << k;
        }
        auto c = tree_contents(**read, {record_tree_name(db.schema->schema.collection_named(collection)->id).str()});
        ASSERT_TRUE(c);
        EXPECT_EQ(c->begin()->second.size(), stored.size());
        read->reset();
        CheckReport report = check_ok(db);
        EXPECT_TRUE(report.problems.empty()) << describe(report);
        EXPECT_EQ(report.objects_checked, stored.size());
      }
    }
  }
}

// A put whose explicit key equals the counter, in a transaction that goes on
// to draw: the drawn key is the next one, and the object put stays.
TEST(AutoIncrement, APutAtTheCounterThenADrawInOneTransaction) {
  ScratchDir dir;
  Database db = open_object_db(dir.file("db"), counter_schema());
  ObjectTxn t = ObjectTxn::begin(db);
  ASSERT_EQ(*t.put("flat", object_of({{"name", Value::string("one")}})), Value::integer(1));
  ASSERT_EQ(*t.put("flat", object_of({{"id", Value::integer(2)}, {"name", Value::string("two")}})),
            Value::integer(2));
  auto drawn = t.put("flat", object_of({{"name", Value::string("three")}}));
  ASSERT_TRUE(drawn) << error_text(drawn.error());
  EXPECT_EQ(*drawn, Value::integer(3));
  auto two = t.get("flat", Value::integer(2));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(*object_get_field((*two)->as_object(), "name"), Value::string("two"));
  ASSERT_TRUE(t.commit());
  CheckReport report = check_ok(db);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
}

}  // namespace
}  // namespace tamsor
