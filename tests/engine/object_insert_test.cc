// The ways objects come in: flat values of a class layout (with the layout
// bound to its collection and cached by its serial), record bytes, and the
// completion of records with defaults and drawn keys.
#include <gtest/gtest.h>

#include <format>
#include <thread>

#include "format/object/tree_name.h"
#include "format/object/varint.h"
#include "schema/bind_layout.h"
#include "support/object_db.h"

namespace tamsor {
namespace {

using namespace testing;

// `points` holds scalar fields alone and is declared with an empty key name, so its key is the
// drawn integer `id`; `boxes` is keyed by its own `name` and has list and object fields, which
// send its records down the decoding route. The unique index on `label` and the default 2.5 of
// `weight` are what the refusal and completion tests below depend on, so changing either changes
// their expected texts and values.
SchemaDecl flat_schema() {
  return schema_decl(1, {collection("points",
                                    {required("x", t_int()), required("y", t_int()), optional("label", t_string()),
                                     defaulted("weight", t_float(), Value::floating(2.5))},
                                    "", {index_on("label", true), index_on("weight")}),
                         collection("boxes",
                                    {required("name", t_string()), optional("tags", t_list(t_string())),
                                     optional("inner", t_object({required("a", t_int())}))},
                                    "name", {index_on("tags")})});
}

// Every field starts as a plain one, with no nested fields; a test that wants the class to read an
// embedded object sets `nested` afterwards. The serial is part of the key of the binding cache, so
// within one database two different field orders need two serials, or the second would be answered
// with the first one's binding.
LayoutShape shape(uint64_t serial, std::vector<std::string> names) {
  LayoutShape out;
  out.serial = serial;
  for (std::string& n : names) out.fields.push_back(LayoutShapeField{std::move(n), nullptr});
  return out;
}

class ObjectInsertTest : public ::testing::Test {
 protected:
  // Declared before `db`, whose initializer asks it for a path; members are destroyed in reverse,
  // so the database goes before its directory.
  ScratchDir dir;
  Database db = open_object_db(dir.file("insert.tamsor"), flat_schema());
  // The result is dereferenced unchecked, so the name has to be a collection of flat_schema().
  size_t position(std::string_view name) { return *db.schema->position_of(name); }
};

TEST_F(ObjectInsertTest, BindingPlansValuesIntoTheCollectionsOrder) {
  // Fields of points: id, x, y, label, weight (ids 1..5 in that order).
  auto binding = bind_layout(*db.schema, position("points"), shape(1, {"weight", "label", "y", "x", "id"}), "p");
  ASSERT_TRUE(binding) << binding.error().text();
  // The plan runs in the collection's order and each entry says where the class keeps that value.
  // The class order is weight 0, label 1, y 2, x 3, id 4, so id, x, y, label, weight read from 4,
  // 3, 2, 1, 0.
  std::vector<uint64_t> positions;
  for (const FieldPlan& p : *(*binding)->field_plan) positions.push_back(p.value_position);
  EXPECT_EQ(positions, (std::vector<uint64_t>{4, 3, 2, 1, 0}));
  EXPECT_TRUE((*binding)->auto_increment);
  // This position counts in the collection's order, where `id` is first; in the class's order it
  // would be 4.
  EXPECT_EQ((*binding)->key_position, 0u);
  EXPECT_TRUE((*(*binding)->field_plan)[4].default_value.has_value());
  // Cached by serial: the same serial gets the same binding; another serial
  // with another order gets its own.
  auto again = bind_layout(*db.schema, position("points"), shape(1, {"weight", "label", "y", "x", "id"}), "p");
  // The pointers are compared, not the contents: an equal binding built a second time would not
  // pass.
  EXPECT_EQ(again->get(), binding->get());
  auto other = bind_layout(*db.schema, position("points"), shape(2, {"id", "x", "y", "label", "weight"}), "p");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), binding->get());
  // Entry 1 of the plan is `x`, which this class also keeps at position 1, where the reversed
  // class had it at 3.
  EXPECT_EQ((*(*other)->field_plan)[1].value_position, 1u);
}

TEST_F(ObjectInsertTest, BindingRefusalsNameTheMismatch) {
  const std::string prefix = "INVALID_ARGUMENT: the class does not match the collection `boxes` the database holds: ";
  // The class reads `inner` as an object with a field `b`, while the collection's `inner` has only
  // `a`. Both an unknown and an absent field are present here, and the unknown one is what gets
  // reported.
  LayoutShape nested_inner = shape(10, {"name", "tags", "inner"});
  nested_inner.fields[2].nested =
      std::make_shared<const std::vector<LayoutShapeField>>(std::vector<LayoutShapeField>{{"b", nullptr}});
  // Here `tags`, a list of strings, is read as an object. `inner` is wrong as well, having no
  // nested fields, but `tags` comes first and is the one named.
  LayoutShape nested_tags = shape(11, {"name", "tags", "inner"});
  nested_tags.fields[1].nested =
      std::make_shared<const std::vector<LayoutShapeField>>(std::vector<LayoutShapeField>{{"a", nullptr}});
  struct Case {
    LayoutShape layout;
    std::string message;
  };
  // Each case has a serial of its own, so none can be answered by another's binding. Serial 14
  // lacks `tags` and `inner` besides having `extra`, which fixes the precedence: a field unknown
  // to the collection is reported ahead of one the class lacks.
  const std::vector<Case> cases = {
      {shape(12, {"name", "tags"}), "`boxes` has a field `inner` that the class does not"},
      {shape(13, {"name", "tags", "inner", "extra"}), "the class has a field `extra` that `boxes` does not"},
      {shape(14, {"name", "extra"}), "the class has a field `extra` that `boxes` does not"},
      {shape(15, {"name", "tags", "inner"}),
       "`boxes.inner` is an embedded object, which the class does not read as one"},
      {nested_tags, "`boxes.tags` is not an embedded object"},
      {nested_inner, "the class has a field `b` that `boxes.inner` does not"},
  };
  for (const Case& c : cases) {
    auto r = bind_layout(*db.schema, position("boxes"), c.layout, "p");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(error_text(r.error()), prefix + c.message);
    // Nothing cached: the next attempt reports again.
    EXPECT_FALSE(bind_layout(*db.schema, position("boxes"), c.layout, "p"));
  }
}

TEST_F(ObjectInsertTest, ThreadsBindingAtOnceShareOneCachedBinding) {
  const LayoutShape layout = shape(30, {"id", "x", "y", "label", "weight"});
  // Sized before the threads start and never resized, so each thread writes its own slot without a
  // lock. A failed bind leaves its slot null, which is found after the joins, on the test's own
  // thread.
  std::vector<std::shared_ptr<const LayoutBinding>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto b = bind_layout(*db.schema, position("points"), layout, "p");
      if (b) got[i] = *b;
    });
  }
  for (std::thread& t : threads) t.join();
  // Whatever the order in which the threads finished, the cache must now hold a binding for this
  // serial, and a later bind must return that very object.
  auto cached = db.schema->layouts.find(30, position("points"));
  ASSERT_NE(cached, nullptr);
  for (const auto& b : got) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->field_plan->size(), 5u);
  }
  auto again = bind_layout(*db.schema, position("points"), layout, "p");
  EXPECT_EQ(again->get(), cached.get());
}

// A layout made per call leaves a binding per call: the cache forgets the
// ones used least recently, and keeps the ones in use.
TEST_F(ObjectInsertTest, TheCacheOfBindingsStaysWithinItsBound) {
  const LayoutShape kept = shape(1, {"id", "x", "y", "label", "weight"});
  auto first = bind_layout(*db.schema, position("points"), kept, "p");
  ASSERT_TRUE(first);
  // Serial 1 and the serials from 2 up to 3 * bound - 1 make 3 * bound - 1 layouts in all, enough
  // to push the early ones out.
  for (uint64_t serial = 2; serial < 3 * LayoutCache::kDefaultBound; ++serial) {
    ASSERT_TRUE(bind_layout(*db.schema, position("points"), shape(serial, {"id", "x", "y", "label", "weight"}), "p"));
    // The layout in use all along stays cached.
    if (serial % 64 == 0) {
      // This lookup is itself the use that keeps serial 1 cached, since nothing else in the loop
      // touches it. The interval of 64 has to stay below the cache's bound, or the entry would be
      // dropped between two lookups.
      ASSERT_NE(db.schema->layouts.find(1, position("points")), nullptr);
    }
  }
  EXPECT_EQ(db.schema->layouts.size(), LayoutCache::kDefaultBound);
  // `first` still holds the original binding, so equal pointers mean that it stayed cached and was
  // not bound anew.
  EXPECT_EQ(db.schema->layouts.find(1, position("points")), *first);
  EXPECT_EQ(db.schema->layouts.find(2, position("points")), nullptr);
  // A forgotten layout that comes back is bound again, the same way.
  auto again = bind_layout(*db.schema, position("points"), shape(2, {"weight", "label", "y", "x", "id"}), "p");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->field_plan->size(), 5u);
  EXPECT_EQ(db.schema->layouts.size(), LayoutCache::kDefaultBound);
}

TEST(LayoutCacheBound, TheLeastRecentlyUsedGoesFirst) {
  LayoutCache cache(3);
  // The bindings are empty and told apart by address alone, which is all the cache comparisons
  // need.
  auto binding = [] { return std::make_shared<const LayoutBinding>(); };
  auto a = binding(), b = binding(), c = binding(), d = binding();
  cache.insert(1, 0, a);
  cache.insert(2, 0, b);
  cache.insert(3, 0, c);
  // The key (1, 0) keeps `a`. Serial 1 is used again here and in the lookup that follows, so the
  // order from least to most recent becomes 2, 3, 1, and the insert of 4 into the full cache of
  // three drops 2.
  cache.insert(1, 0, d);  // the first insert of a key wins
  EXPECT_EQ(cache.find(1, 0), a);
  cache.insert(4, 0, d);  // 2 is the least recently used
  EXPECT_EQ(cache.find(2, 0), nullptr);
  EXPECT_EQ(cache.find(1, 0), a);
  EXPECT_EQ(cache.find(3, 0), c);
  EXPECT_EQ(cache.find(4, 0), d);
  EXPECT_EQ(cache.find(1, 1), nullptr);  // another collection is another key
  // The failed lookups added no entries: 1, 3 and 4 remain.
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ObjectBinding, ADefaultThatDoesNotFitItsFieldIsRefused) {
  Schema schema;
  Collection c;
  c.name = "c";
  c.id = 1;
  c.fields.push_back(Field{"id", FieldType::scalar(FieldType::Kind::Int), std::nullopt, 1, false});
  // The default is a string on an int field. The schema is put together by hand and opened without
  // a database file, so bind_layout is the step under test.
  c.fields.push_back(Field{"n", FieldType::scalar(FieldType::Kind::Int), Value::string("x"), 2, false});
  c.next_field_id = 3;
  c.primary_key_field = 1;
  schema.collections.push_back(c);
  auto opened = OpenedSchema::make(schema, schema.encode());
  // The class has exactly the collection's two fields, which leaves the default as the one thing
  // to refuse.
  auto r = bind_layout(*opened, 0, shape(40, {"n", "id"}), "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "INVALID_ARGUMENT: the class does not match the collection `c` the database holds: the default of `c.n` "
            "holds a value that is not an int");
}

TEST_F(ObjectInsertTest, FlatValuesAreStoredWithDrawnKeysAndDefaults) {
  auto t = ObjectTxn::begin(db);
  const LayoutShape layout = shape(20, {"label", "x", "y", "id", "weight"});
  // Three objects of five values each, though the lines break after four. In the order label, x,
  // y, id, weight they are ("a", 1, 2, null, null), (null, 3, 4, 10, 1.0) and (null, 5, 6, null,
  // 7.0).
  const std::vector<FlatValue> values = {
      FlatValue::string("a"), FlatValue::integer(1),  FlatValue::integer(2),  FlatValue::null(),
      FlatValue::null(),      FlatValue::null(),      FlatValue::integer(3),  FlatValue::integer(4),
      FlatValue::integer(10), FlatValue::floating(1), FlatValue::null(),      FlatValue::integer(5),
      FlatValue::integer(6),  FlatValue::null(),      FlatValue::floating(7),
  };
  auto keys = insert_objects(t.context("points"), layout, values, 5, StoreMode::Insert);
  ASSERT_TRUE(keys) << keys.error().text();
  // The first object draws 1, the second brings 10 and moves the counter to 11, and the third
  // draws 11. Two of them have a null `label`, which the unique index accepts.
  EXPECT_EQ(*keys, (std::vector<Value>{Value::integer(1), Value::integer(10), Value::integer(11)}));
  auto first = t.get("points", Value::integer(1));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, object_of({{"id", Value::integer(1)},
                                {"x", Value::integer(1)},
                                {"y", Value::integer(2)},
                                {"label", Value::string("a")},
                                {"weight", Value::floating(2.5)}}));
  // The same objects stored as values give the same trees.
  ScratchDir other_dir;
  Database other = open_object_db(other_dir.file("values.tamsor"), flat_schema());
  // The inserts repeat the batch's order, because the drawn keys depend on it: 10 has to come in
  // before the last object draws 11.
  auto u = ObjectTxn::begin(other);
  ASSERT_TRUE(u.insert(
      "points", object_of({{"x", Value::integer(1)}, {"y", Value::integer(2)}, {"label", Value::string("a")}})));
  ASSERT_TRUE(u.insert("points", object_of({{"x", Value::integer(3)},
                                            {"y", Value::integer(4)},
                                            {"id", Value::integer(10)},
                                            {"weight", Value::floating(1)}})));
  ASSERT_TRUE(u.insert(
      "points", object_of({{"x", Value::integer(5)}, {"y", Value::integer(6)}, {"weight", Value::floating(7)}})));
  // Both transactions are still uncommitted, so the comparison is of what each would store, index
  // entries and counter included if the trees hold them.
  EXPECT_EQ(txn_contents(*t.txn, db.schema->schema), txn_contents(*u.txn, other.schema->schema));
}

// A refused object in the middle of a batch: the ones before it stay in
// the transaction, the ones after it are not tried, and the transaction
// stays usable.
TEST_F(ObjectInsertTest, ARefusedObjectEndsTheBatchAndKeepsWhatCameBefore) {
  auto t = ObjectTxn::begin(db);
  const LayoutShape layout = shape(21, {"id", "x", "y", "label", "weight"});
  // The first two objects share the label "same" and the third is valid by itself, so its absence
  // afterwards shows that the batch stopped at the second.
  const std::vector<FlatValue> values = {
      FlatValue::null(), FlatValue::integer(1), FlatValue::integer(1), FlatValue::string("same"), FlatValue::null(),
      FlatValue::null(), FlatValue::integer(2), FlatValue::integer(2), FlatValue::string("same"), FlatValue::null(),
      FlatValue::null(), FlatValue::integer(3), FlatValue::integer(3), FlatValue::null(),         FlatValue::null(),
  };
  auto keys = insert_objects(t.context("points"), layout, values, 5, StoreMode::Insert);
  ASSERT_FALSE(keys);
  EXPECT_EQ(error_text(keys.error()),
            "DUPLICATE_KEY: another object of `points` holds this value of its unique field `label`");
  // A refusal differs from a failure: a failed transaction could only be aborted, while this one
  // goes on to insert and commit.
  EXPECT_FALSE(t.txn->failed());
  EXPECT_TRUE(*t.get("points", Value::integer(1)));
  EXPECT_FALSE(*t.get("points", Value::integer(2)));
  EXPECT_FALSE(*t.get("points", Value::integer(3)));
  // The refused object drew no number.
  auto next = t.insert("points", object_of({{"x", Value::integer(0)}, {"y", Value::integer(0)}}));
  ASSERT_TRUE(next);
  // The first object took 1, so 2 is still the next key.
  EXPECT_EQ(*next, Value::integer(2));
  ASSERT_TRUE(t.commit());
}

TEST_F(ObjectInsertTest, FlatValuesOfTheWrongKindAreRecordFaults) {
  auto t = ObjectTxn::begin(db);
  const LayoutShape layout = shape(22, {"id", "x", "y", "label", "weight"});
  struct Case {
    std::vector<FlatValue> values;
    std::string expected;
  };
  // In turn: a string for the int `x`, a null for `x`, which is required and has no default, a
  // string for the int key, and a label whose bytes are not UTF-8. A null key is no fault, as it
  // asks for a drawn one.
  const std::vector<Case> cases = {
      {{FlatValue::null(), FlatValue::string("1"), FlatValue::integer(1), FlatValue::null(), FlatValue::null()},
       "INVALID_ARGUMENT: a record for `points`: a record holds a value of another type than its field"},
      {{FlatValue::null(), FlatValue::null(), FlatValue::integer(1), FlatValue::null(), FlatValue::null()},
       "INVALID_ARGUMENT: an object of `points`: `x` is required"},
      {{FlatValue::string("k"), FlatValue::integer(1), FlatValue::integer(1), FlatValue::null(), FlatValue::null()},
       "INVALID_ARGUMENT: a record for `points`: a record holds a value of another type than its field"},
      {{FlatValue::null(), FlatValue::integer(1), FlatValue::integer(1), FlatValue::string("\xff\xfe"),
        FlatValue::null()},
       "INVALID_ARGUMENT: a record for `points`: a record holds a string that is not UTF-8"},
  };
  // The cases share one transaction and one layout, so each also depends on the refusals before it
  // having left the transaction usable.
  for (const Case& c : cases) {
    auto r = insert_objects(t.context("points"), layout, c.values, 5, StoreMode::Insert);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.expected);
  }
}

TEST_F(ObjectInsertTest, EncodedRecordsAreCheckedAndCompleted) {
  auto t = ObjectTxn::begin(db);
  // points: x (id 2) and y (id 3) only; the key is drawn, weight defaulted.
  std::vector<uint8_t> record = {0x02, 0x02, 0x04, 0x02, 0x03, 0x04, 0x04};
  // The record is completed before it is stored, so the object read back has the drawn key 1 and
  // the default weight 2.5 beside the two fields it came with.
  auto key = store_encoded_record(t.context("points"), record, StoreMode::Insert);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, Value::integer(1));
  auto got = t.get("points", Value::integer(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(*object_get_field((*got)->as_object(), "weight"), Value::floating(2.5));
  EXPECT_EQ(*object_get_field((*got)->as_object(), "y"), Value::integer(2));
  struct Case {
    std::vector<uint8_t> record;
    std::string expected;
  };
  // The last two records differ by one trailing byte, and both lack `y`. The longer one is refused
  // for the extra byte, so the form of a record is checked before its required fields.
  const std::vector<Case> cases = {
      {{0x01, 0x07, 0x04, 0x02}, "a record for `points`: a record holds a field id its collection does not have"},
      {{0x02, 0x03, 0x04, 0x02, 0x02, 0x04, 0x02}, "a record for `points`: a record's field ids are out of order"},
      {{0x01, 0x02, 0x06, 0x01, 0x61},
       "a record for `points`: a record holds a value of another type than its field"},
      {{0x01, 0x02, 0x04, 0x02, 0x00}, "a record for `points`: a record has bytes after its last field"},
      {{0x01, 0x02, 0x04, 0x02}, "an object of `points`: `y` is required"},
  };
  for (const Case& c : cases) {
    auto r = store_encoded_record(t.context("points"), c.record, StoreMode::Insert);
    ASSERT_FALSE(r);
    // Unlike error_text, text() comes without the leading error code, so the expected messages
    // here start at "a record" or "an object".
    EXPECT_EQ(r.error().text(), c.expected);
  }
  // A collection with list and object fields decodes the record and stores
  // it as a value.
  std::vector<uint8_t> box = {0x01, 0x01, 0x06, 0x01, 0x62};
  auto box_key = store_encoded_record(t.context("boxes"), box, StoreMode::Insert);
  ASSERT_TRUE(box_key) << box_key.error().text();
  // `boxes` draws no keys: the key returned is the record's own `name`. The absent `tags` and
  // `inner` are optional and need no completion.
  EXPECT_EQ(*box_key, Value::string("b"));
}

}  // namespace
}  // namespace tamsor
