// Random inserts, puts, updates and deletes over a collection with unique,
// non-unique and list indexes and optional fields with defaults. After every
// commit each index, recomputed from the stored records, equals the stored
// index; refused operations change nothing; a cold reopen reads the objects
// the operations left.
#include <gtest/gtest.h>

#include <format>
#include <map>
#include <random>
#include <set>

#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/index_entries.h"
#include "support/object_db.h"

namespace tamsor {
namespace {

using namespace testing;

// Two tests run seeded random operations against a database file and keep a map from id to object
// as a model beside it. The model is filled from what the open transaction reads back after an
// operation, not from the arguments, so the tests never work out defaults or allocated ids
// themselves. After a commit, a separate read transaction scans the records and compares them with
// the model and with the stored index trees. One test stores whole objects in `items`, the other
// rows of flat values in `flat`; both share the schema, the generator and the two checking
// functions. The model outlives the first Database, so it can be compared again after reopening.
SchemaDecl items_schema() {
  return schema_decl(
      1, {collection("items",
                     {required("name", t_string()), optional("code", t_string()),
                      defaulted("group", t_int(), Value::integer(0), true), optional("labels", t_list(t_string())),
                      defaulted("score", t_float(), Value::floating(1.5), true),
                      defaulted("kind", t_string(), Value::string("plain"))},
                     "",
                     {index_on("code", true), index_on("group"), index_on("labels"), index_on("score"),
                      index_on("kind", true)}),
          // Every field a scalar: flat values are stored without building
          // values.
          collection("flat",
                     {required("name", t_string()), optional("code", t_string()),
                      defaulted("group", t_int(), Value::integer(0), true),
                      defaulted("score", t_float(), Value::floating(1.5), true)},
                     "", {index_on("code", true), index_on("group"), index_on("score")})});
}

class Workload {
 public:
  explicit Workload(uint64_t seed) : rng_(seed) {}

  // Both bounds are included, so pick(0, 3) has four outcomes; lo must not exceed hi. Each call
  // advances the shared generator, so adding or removing a draw anywhere changes every operation
  // after it for the same seed.
  int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

  // Null one time in four. The argument is built before the draw, so the numbers used to make it
  // are consumed even when null is returned.
  Value maybe(Value v) { return pick(0, 3) == 0 ? Value() : std::move(v); }

  std::vector<std::pair<std::string, Value>> fields() {
    std::vector<std::pair<std::string, Value>> out;
    out.push_back({"name", Value::string(std::format("n{}", pick(0, 5)))});
    // An optional field comes in three forms: left out (1/2), present but null (1/2 * 1/4 = 1/8),
    // or present with a value (3/8). With only 31 possible codes, clashes on the unique index are
    // frequent.
    if (pick(0, 1)) out.push_back({"code", maybe(Value::string(std::format("c{}", pick(0, 30))))});
    if (pick(0, 1)) out.push_back({"group", maybe(Value::integer(pick(-2, 2)))});
    if (pick(0, 1)) {
      ValueList labels;
      // Up to three labels from a choice of five, so the list can be empty or hold the same label
      // twice, such as l2, l2.
      for (int64_t n = pick(0, 3); n > 0; --n) labels.push_back(Value::string(std::format("l{}", pick(0, 4))));
      out.push_back({"labels", maybe(Value::list(std::move(labels)))});
    }
    // Gives 0, 0.5, 1 or 1.5. The last equals the schema's default, so objects that set the score
    // and objects that omit it can share an index value.
    if (pick(0, 1)) out.push_back({"score", maybe(Value::floating(static_cast<double>(pick(0, 3)) / 2))});
    // kind is unique and required with a default: most objects leave it out
    // and so hold the default, which only one object can.
    if (pick(0, 2) == 0) out.push_back({"kind", Value::string(std::format("k{}", pick(0, 40)))});
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

using Objects = std::map<int64_t, Value>;

// Every index recomputed from the records equals the stored index.
void expect_indexes_match(TreeStore& store, const Collection& collection) {
  // One set per index, in the order of collection.indexes, holding (key, value) byte pairs. Sets
  // make the order in which records are scanned irrelevant.
  std::vector<std::set<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>> expected(collection.indexes.size());
  auto cursor = store.scan(record_tree_name(collection.id).bytes());
  // A fatal assertion here returns from this helper only; the calling test records the failure and
  // goes on.
  ASSERT_TRUE(cursor);
  while (*cursor) {
    auto item = (**cursor).next();
    ASSERT_TRUE(item);
    // The outer result reports a read error, the inner one the end of the tree, so the two need
    // separate checks.
    if (!*item) break;
    auto object = decode_object((*item)->value, collection.fields);
    ASSERT_TRUE(object) << object.error();
    for (size_t i = 0; i < collection.indexes.size(); ++i) {
      std::vector<IndexEntry> entries;
      ASSERT_TRUE(index_entries_of_object(collection, collection.indexes[i], *object, (*item)->key, entries));
      for (IndexEntry& e : entries) expected[i].insert({std::move(e.key), std::move(e.value)});
    }
  }
  for (size_t i = 0; i < collection.indexes.size(); ++i) {
    auto stored = tree_contents(store, {index_tree_name(collection.indexes[i].id).str()});
    ASSERT_TRUE(stored);
    // A single tree name was asked for, so the first element is that tree's contents.
    const auto& entries = stored->begin()->second;
    std::set<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> got(entries.begin(), entries.end());
    // Building the set drops repeated pairs, which the comparison below could not notice: three
    // stored entries with one repeated give a set of two, and 2 != 3 fails here.
    EXPECT_EQ(got.size(), entries.size());
    EXPECT_EQ(got, expected[i]) << "index " << i;
  }
}

// Fatal assertions need a void function, so this one uses EXPECT and then leaves the loop by hand.
// After an error it returns the objects read so far.
Objects read_all(TreeStore& store, const Collection& collection) {
  Objects out;
  auto cursor = store.scan(record_tree_name(collection.id).bytes());
  EXPECT_TRUE(cursor);
  while (cursor && *cursor) {
    auto item = (**cursor).next();
    EXPECT_TRUE(item);
    if (!item || !*item) break;
    auto object = decode_object((*item)->value, collection.fields);
    EXPECT_TRUE(object);
    if (!object) break;
    // The id must be read before the next line moves the object away.
    int64_t id = object_get_field(*object, "id")->as_int();
    out.emplace(id, Value::object(std::move(*object)));
  }
  return out;
}

TEST(ObjectPropertyTest, IndexesAlwaysMatchTheRecords) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    ScratchDir dir;
    const std::string path = dir.file("property.tamsor");
    Objects model;
    {
      Database db = open_object_db(path, items_schema());
      const Collection& items = *db.schema->schema.collection_named("items");
      Workload w(seed);
      for (int round = 0; round < 12; ++round) {
        // Copied before the first operation, so that a round which is dropped can put the model
        // back.
        const Objects at_start = model;
        auto t = ObjectTxn::begin(db);
        for (int op = 0; op < 40; ++op) {
          // Each seed draws 12 * 40 = 480 keys from only 25, so operations keep meeting objects
          // that earlier ones stored, changed or removed.
          const int64_t key = w.pick(1, 25);
          auto before = t.get("items", Value::integer(key));
          ASSERT_TRUE(before);
          Status outcome_status;
          // Tells whether the object under `key` is the one to copy into the model below. It turns
          // false only when an insert stored its object under another id, which is then recorded
          // on the spot.
          bool changed_key = true;
          switch (w.pick(0, 3)) {
            case 0: {
              auto entries = w.fields();
              if (w.pick(0, 1)) entries.push_back({"id", Value::integer(key)});
              auto r = t.insert("items", object_of(std::move(entries)));
              if (r && !(r->as_int() == key)) {
                changed_key = false;
                auto got = t.get("items", *r);
                ASSERT_TRUE(got && *got);
                model[r->as_int()] = **got;
              }
              if (!r) outcome_status = fail(r.error());
              break;
            }
            case 1: {
              auto entries = w.fields();
              entries.push_back({"id", Value::integer(key)});
              auto r = t.put("items", object_of(std::move(entries)));
              if (!r) outcome_status = fail(r.error());
              break;
            }
            case 2: {
              auto all = w.fields();
              std::vector<FieldChange> changes;
              // Every generated field must win another coin toss, so the change list may also be
              // empty.
              for (auto& change : all)
                if (w.pick(0, 1)) changes.push_back(std::move(change));
              auto r = t.update("items", Value::integer(key), std::move(changes));
              if (!r) outcome_status = fail(r.error());
              break;
            }
            case 3: {
              auto r = t.remove("items", Value::integer(key));
              if (!r) outcome_status = fail(r.error());
              break;
            }
          }
          // The remaining operations of the round use this same transaction, so a refusal must not
          // have put it in a failed state.
          ASSERT_FALSE(t.txn->failed());
          auto after = t.get("items", Value::integer(key));
          ASSERT_TRUE(after);
          if (!outcome_status) {
            const std::string code(outcome_status.error().code_string());
            ASSERT_TRUE(code == "DUPLICATE_KEY" || code == "INVALID_ARGUMENT") << error_text(outcome_status.error());
            // This compares only the object under `key`. Damage to another object shows after the
            // commit, because the model changes only at the id that was operated on.
            EXPECT_EQ(*after, *before) << error_text(outcome_status.error());
          }
          if (changed_key) {
            if (*after) {
              model[key] = **after;
            } else {
              model.erase(key);
            }
          }
        }
        // Rounds 3, 7 and 11 end without a commit. Round 11 is the last, so the reopened file must
        // hold the state that round 10 committed.
        if (round % 4 == 3) {  // dropped: nothing of it stays
          model = at_start;
          continue;
        }
        ASSERT_TRUE(t.commit());
        auto read = ReadTxn::begin(db.instance);
        ASSERT_TRUE(read);
        expect_indexes_match(**read, items);
        EXPECT_EQ(read_all(**read, items), model) << "round " << round;
      }
    }
    Database db = open_object_db(path, items_schema());
    const Collection& items = *db.schema->schema.collection_named("items");
    auto read = ReadTxn::begin(db.instance);
    ASSERT_TRUE(read);
    expect_indexes_match(**read, items);
    EXPECT_EQ(read_all(**read, items), model);
  }
}

TEST(ObjectPropertyTest, FlatValuesKeepIndexesRight) {
  ScratchDir dir;
  const std::string path = dir.file("flat.tamsor");
  Objects model;
  {
    Database db = open_object_db(path, items_schema());
    const Collection& flat = *db.schema->schema.collection_named("flat");
    // The columns stand in an order of their own, not the schema's; the values built below must
    // follow exactly this order: score, id, code, group, name.
    const LayoutShape layout{
        7, {{"score", nullptr}, {"id", nullptr}, {"code", nullptr}, {"group", nullptr}, {"name", nullptr}}};
    Workload w(11);
    // Declared outside the loops, so the strings outlive the flat values made from them.
    std::vector<std::string> texts(2);
    for (int round = 0; round < 10; ++round) {
      auto t = ObjectTxn::begin(db);
      for (int op = 0; op < 40; ++op) {
        const int64_t key = w.pick(1, 25);
        auto before = t.get("flat", Value::integer(key));
        ASSERT_TRUE(before);
        Status status;
        const int64_t kind = w.pick(0, 3);
        if (kind <= 1) {
          texts[0] = std::format("n{}", w.pick(0, 3));
          texts[1] = std::format("c{}", w.pick(0, 30));
          // A null id leaves the choice of id to the store. `name` is required and is the one
          // column that is never null.
          const std::vector<FlatValue> values = {
              w.pick(0, 1) ? FlatValue::floating(static_cast<double>(w.pick(0, 3))) : FlatValue::null(),
              w.pick(0, 3) ? FlatValue::integer(key) : FlatValue::null(),
              w.pick(0, 1) ? FlatValue::string(texts[1]) : FlatValue::null(),
              w.pick(0, 1) ? FlatValue::integer(w.pick(-1, 1)) : FlatValue::null(),
              FlatValue::string(texts[0]),
          };
          auto r =
              insert_objects(t.context("flat"), layout, values, 5, kind == 0 ? StoreMode::Insert : StoreMode::Put);
          if (!r) status = fail(r.error());
          // With a null id the object may land under another id than `key`, so that one is read
          // back and recorded separately.
          if (r && (*r)[0].as_int() != key) {
            auto got = t.get("flat", (*r)[0]);
            ASSERT_TRUE(got && *got);
            model[(*r)[0].as_int()] = **got;
          }
        } else if (kind == 2) {
          std::vector<FieldChange> changes;
          if (w.pick(0, 1)) changes.push_back({"group", w.maybe(Value::integer(w.pick(-1, 1)))});
          if (w.pick(0, 1)) changes.push_back({"code", w.maybe(Value::string(std::format("c{}", w.pick(0, 30))))});
          auto r = t.update("flat", Value::integer(key), std::move(changes));
          if (!r) status = fail(r.error());
        } else {
          auto r = t.remove("flat", Value::integer(key));
          if (!r) status = fail(r.error());
        }
        ASSERT_FALSE(t.txn->failed());
        auto after = t.get("flat", Value::integer(key));
        ASSERT_TRUE(after);
        if (!status) {
          // Stricter than the test above: the only refusal accepted here is a clash of unique
          // values or keys.
          ASSERT_EQ(status.error().code_string(), "DUPLICATE_KEY") << error_text(status.error());
          EXPECT_EQ(*after, *before);
        }
        // No flag is needed here: if the store went to another id, this writes the unchanged
        // object under `key` into the model again.
        if (*after) {
          model[key] = **after;
        } else {
          model.erase(key);
        }
      }
      ASSERT_TRUE(t.commit());
      auto read = ReadTxn::begin(db.instance);
      ASSERT_TRUE(read);
      expect_indexes_match(**read, flat);
      EXPECT_EQ(read_all(**read, flat), model) << "round " << round;
    }
  }
  Database db = open_object_db(path, items_schema());
  auto read = ReadTxn::begin(db.instance);
  ASSERT_TRUE(read);
  EXPECT_EQ(read_all(**read, *db.schema->schema.collection_named("flat")), model);
}

}  // namespace
}  // namespace tamsor
