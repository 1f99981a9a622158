// Storing objects: inserts and puts with their auto-increment counters,
// unique values, limits and the order of refusals; reads by primary key and
// unique index; deletes that take every index entry with them.
#include <gtest/gtest.h>

#include <format>

#include "engine/query_fixture.h"
#include "format/object/tree_name.h"
#include "query/find.h"
#include "schema/store_decode.h"
#include "support/object_db.h"

namespace tamsor {
namespace {

using namespace testing;

// Tests reach the indexes of `people` by position: 0 is age, 1 the unique email, 2 team, 3 tags.
// Adding or moving an index here changes what those tests look at. `words` pairs a string key with
// a unique note that may be absent, and `plain` has no index, so only its record key can meet the
// key limit.
SchemaDecl people_schema() {
  return schema_decl(
      1,
      {collection("people",
                  {required("name", t_string()), optional("age", t_int()), required("email", t_string()),
                   defaulted("team", t_string(), Value::string("none"), true), optional("tags", t_list(t_string()))},
                  "", {index_on("age"), index_on("email", true), index_on("team"), index_on("tags")}),
       collection("words", {required("word", t_string()), optional("note", t_string())}, "word",
                  {index_on("note", true)}),
       collection("plain", {required("word", t_string())}, "word")});
}

// The object carries no `id`, so an insert has to draw one. Without an age the field is left out
// altogether, and team and tags are not set either, so a test that needs them adds them through
// `with`.
Value person(std::string name, std::string email, std::optional<int64_t> age = std::nullopt) {
  std::vector<std::pair<std::string, Value>> entries = {{"name", Value::string(name)},
                                                        {"email", Value::string(email)}};
  if (age) entries.push_back({"age", Value::integer(*age)});
  return object_of(std::move(entries));
}

// Takes the object by value and hands the changed copy back, so calls can be nested inside an
// insert or a put and the caller's own object stays as it was.
Value with(Value object, std::string name, Value value) {
  object_set_field(object.as_object(), std::move(name), std::move(value));
  return object;
}

// Members are built in the order written and destroyed in reverse: the directory has to exist
// before the path is made and the database opened, and the database goes away before its directory
// does.
class ObjectStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("objects.tamsor");
  Database db = open_object_db(path, people_schema());

  // Reads every tree through the open write transaction, uncommitted changes included. Tests take
  // it before and after a refused call and compare the two to show that no byte moved.
  TreeContents contents(WriteTxn& txn) { return txn_contents(txn, db.schema->schema); }
  TreeContents contents(ReadTxn& txn) {
    auto c = tree_contents(txn, schema_trees(db.schema->schema));
    EXPECT_TRUE(c);
    // A failed read is reported by the expectation above, and empty contents go back so that the
    // test carries on instead of reading an absent value.
    return c ? *c : TreeContents{};
  }
  // Answers the number the next draw would give, not the last one given, or nothing when no
  // counter is stored. It takes any TreeStore, so it serves both an open write transaction and a
  // committed snapshot.
  std::optional<uint64_t> counter(TreeStore& store, std::string_view collection) {
    auto c = db.schema->schema.collection_named(collection);
    auto v = store.get(as_bytes(kMetaTreeName), counter_key(c->id).bytes());
    EXPECT_TRUE(v);
    if (!v || !*v) return std::nullopt;
    EXPECT_EQ((*v)->size(), 8u);
    return load_u64_le((*v)->data());
  }
};

TEST_F(ObjectStoreTest, DrawnKeysCountFromOneAndTheCounterIsStoredLittleEndian) {
  auto t = ObjectTxn::begin(db);
  for (int64_t i = 1; i <= 3; ++i) {
    // Email is unique, so each person needs an address of its own; with a shared one the second
    // insert would be refused before the counter could be observed.
    auto key = t.insert("people", person("p", std::format("p{}@x", i)));
    ASSERT_TRUE(key) << error_text(key.error());
    EXPECT_EQ(*key, Value::integer(i));
  }
  auto got = t.get("people", Value::integer(2));
  ASSERT_TRUE(got && *got);
  // The person was built without an `id`, so finding 2 here shows that the drawn key was put into
  // the stored object.
  EXPECT_EQ(*object_get_field((*got)->as_object(), "id"), Value::integer(2));
  ASSERT_TRUE(t.commit());
  auto read = ReadTxn::begin(db.instance);
  ASSERT_TRUE(read);
  // Draws of 1, 2 and 3 leave 4 as the next number. It is read from a new snapshot after the
  // commit, so it shows what was committed and not just the state of the writer.
  EXPECT_EQ(counter(**read, "people"), 4u);
}

TEST_F(ObjectStoreTest, ExplicitKeysMoveTheCounterOnlyForward) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", with(person("a", "a@x"), "id", Value::integer(10))));
  // An explicit key of 10 lifts the counter to 10 + 1 = 11, so that a later draw cannot land on a
  // key already in use.
  EXPECT_EQ(counter(*t.txn, "people"), 11u);
  EXPECT_EQ(*t.insert("people", person("b", "b@x")), Value::integer(11));
  ASSERT_TRUE(t.insert("people", with(person("c", "c@x"), "id", Value::integer(5))));
  // The draw of 11 moved the counter to 12. Key 5 lies below it and must not pull it back, or the
  // numbers from 6 on would be drawn again and meet 10 and 11.
  EXPECT_EQ(counter(*t.txn, "people"), 12u);
  // A negative key must be compared as a signed number. Taken as unsigned, -4 would be close to
  // 2^64 and would throw the counter far past 12.
  ASSERT_TRUE(t.insert("people", with(person("d", "d@x"), "id", Value::integer(-4))));
  EXPECT_EQ(counter(*t.txn, "people"), 12u);
  // A put of a stored key replaces and leaves the counter.
  ASSERT_TRUE(t.put("people", with(person("e", "e@x"), "id", Value::integer(10))));
  EXPECT_EQ(counter(*t.txn, "people"), 12u);
  // The key's kind is checked against the collection, so a string is refused here although `id`
  // was given by the caller and the email is free.
  EXPECT_EQ(outcome(t.insert("people", with(person("f", "f@x"), "id", Value::string("x")))),
            "INVALID_ARGUMENT: String(\"x\") is not a primary key of `people`");
}

TEST_F(ObjectStoreTest, AnExhaustedCounterRefusesToDrawAndNeverWraps) {
  auto t = ObjectTxn::begin(db);
  const int64_t last = INT64_MAX;
  ASSERT_TRUE(t.insert("people", with(person("a", "a@x"), "id", Value::integer(last))));
  // INT64_MAX + 1 is 2^63, which fits the unsigned counter but not a signed key. That stored value
  // marks the numbers as used up: a draw has to refuse it, since a conversion to int64_t would
  // give INT64_MIN.
  EXPECT_EQ(counter(*t.txn, "people"), uint64_t{1} << 63);
  auto before = contents(*t.txn);
  EXPECT_EQ(outcome(t.insert("people", person("b", "b@x"))),
            "INVALID_ARGUMENT: `people` has used every auto-increment number");
  EXPECT_EQ(contents(*t.txn), before);
  // Exhaustion stops only draws. An explicit key that is still free is accepted, and as 7 is below
  // 2^63 the counter stays where it is.
  EXPECT_TRUE(t.insert("people", with(person("c", "c@x"), "id", Value::integer(7))));
  EXPECT_EQ(counter(*t.txn, "people"), uint64_t{1} << 63);
  ASSERT_TRUE(t.commit());
}

TEST_F(ObjectStoreTest, InsertOfAStoredKeyIsADuplicateAndChangesNothing) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", with(person("a", "a@x"), "id", Value::integer(7))));
  auto before = contents(*t.txn);
  // The email differs from the stored one, so the primary key is the only clash and the message
  // must name it.
  EXPECT_EQ(outcome(t.insert("people", with(person("b", "b@y"), "id", Value::integer(7)))),
            "DUPLICATE_KEY: `people` already holds an object with the primary key Int(7)");
  // The same object again: all its unique values are its own.
  EXPECT_EQ(outcome(t.insert("people", with(person("a", "a@x"), "id", Value::integer(7)))),
            "DUPLICATE_KEY: `people` already holds an object with the primary key Int(7)");
  // A taken key and a unique value held by another object: the unique
  // value is reported.
  ASSERT_TRUE(t.insert("people", with(person("c", "c@x"), "id", Value::integer(8))));
  before = contents(*t.txn);
  // Key 7 is taken by one object and c@x belongs to another, number 8. Both refusals apply, and
  // the unique field wins.
  EXPECT_EQ(outcome(t.insert("people", with(person("d", "c@x"), "id", Value::integer(7)))),
            "DUPLICATE_KEY: another object of `people` holds this value of its unique field `email`");
  EXPECT_EQ(contents(*t.txn), before);
  // A refusal of the caller's input does not mark the transaction as failed: the earlier inserts
  // are kept and the commit below goes through.
  EXPECT_FALSE(t.txn->failed());
  ASSERT_TRUE(t.commit());
}

// The order in which refusals win when several apply.
TEST_F(ObjectStoreTest, RefusalsComeInTheirOrder) {
  // At 1000 bytes this is over the limit of 957 whether it serves as the key or as the note. The
  // 957 is what the formula in KeyLimitFollowsThePageSize gives for 4096-byte pages: (4096 - 268)
  // / 4.
  const std::string long_key(1000, 'k');
  const std::string too_long =
      "INVALID_ARGUMENT: an object of `words` has a key or an indexed value too long for "
      "the file's keys, which are at most 957 bytes";
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string("w")}, {"note", Value::string("held")}})));
  // Two objects are needed so that a case can give `w` either its own note, `held`, or the one of
  // the other object, `held2`.
  ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string("w2")}, {"note", Value::string("held2")}})));
  struct Case {
    const char* what;
    Value object;
    StoreMode mode;
    std::string expected;
  };
  // Most cases break two rules at once and expect the message of the one checked first. Together
  // they put the kind of the key before the fields, the fields before the length, and both the
  // length and the unique values before the taken key. A change in the order of the checks shows
  // up as a different message.
  const std::vector<Case> cases = {
      {"a long primary key", object_of({{"word", Value::string(long_key)}}), StoreMode::Insert, too_long},
      {"a long indexed value before the taken key",
       object_of({{"word", Value::string("w")}, {"note", Value::string(long_key)}}), StoreMode::Insert, too_long},
      {"a field the collection lacks before the long key",
       object_of({{"word", Value::string(long_key)}, {"x", Value::integer(1)}}), StoreMode::Insert,
       "INVALID_ARGUMENT: an object of `words`: `x` is not a field"},
      {"a key of the wrong kind before the fields",
       object_of({{"word", Value::integer(1)}, {"x", Value::integer(1)}}), StoreMode::Insert,
       "INVALID_ARGUMENT: Int(1) is not a primary key of `words`"},
      {"another object's unique value before the taken key",
       object_of({{"word", Value::string("w")}, {"note", Value::string("held2")}}), StoreMode::Insert,
       "DUPLICATE_KEY: another object of `words` holds this value of its unique field `note`"},
      {"the same object again: its unique values are its own",
       object_of({{"word", Value::string("w")}, {"note", Value::string("held")}}), StoreMode::Insert,
       "DUPLICATE_KEY: `words` already holds an object with the primary key String(\"w\")"},
      {"a put with another object's unique value",
       object_of({{"word", Value::string("w")}, {"note", Value::string("held2")}}), StoreMode::Put,
       "DUPLICATE_KEY: another object of `words` holds this value of its unique field `note`"},
      {"a put of a new object with another object's unique value",
       object_of({{"word", Value::string("v")}, {"note", Value::string("held")}}), StoreMode::Put,
       "DUPLICATE_KEY: another object of `words` holds this value of its unique field `note`"},
      {"no key", object_of({{"note", Value::string("n")}}), StoreMode::Insert,
       "INVALID_ARGUMENT: Null is not a primary key of `words`"},
      {"a value of another type", object_of({{"word", Value::string("q")}, {"note", Value::integer(3)}}),
       StoreMode::Insert, "INVALID_ARGUMENT: an object of `words`: `note` holds a value that is not a string"},
  };
  auto before = contents(*t.txn);
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(t.insert("words", c.object, c.mode)), c.expected) << c.what;
    // This also keeps the cases independent: if one of them left something behind, those after it
    // would run against other data than `w` and `w2`.
    EXPECT_EQ(contents(*t.txn), before) << c.what;
  }
  EXPECT_FALSE(t.txn->failed());
  ASSERT_TRUE(t.commit());
}

TEST_F(ObjectStoreTest, KeyLimitFollowsThePageSize) {
  for (uint32_t page_size : {4096u, 16384u}) {
    ScratchDir other;
    Database sized = open_object_db(other.file("sized.tamsor"), people_schema(), page_size);
    // Gives 957 for pages of 4096 bytes and (16384 - 268) / 4 = 4029 for pages of 16384, so a
    // limit fixed for one page size fails in the other round.
    const size_t limit = (page_size - 268) / 4;
    auto t = ObjectTxn::begin(sized);
    // A string key takes its bytes plus the tag and the two-byte end.
    auto too_long = [limit](std::string_view collection) {
      return std::format(
          "INVALID_ARGUMENT: an object of `{}` has a key or an indexed value too long for the file's "
          "keys, which are at most {} bytes",
          collection, limit);
    };
    // With three bytes of overhead, limit - 3 characters fill the key exactly to the limit. The
    // next insert has one character more and must be refused, which pins the boundary from both
    // sides.
    EXPECT_TRUE(t.insert("plain", object_of({{"word", Value::string(std::string(limit - 3, 'a'))}})));
    EXPECT_EQ(outcome(t.insert("plain", object_of({{"word", Value::string(std::string(limit - 2, 'b'))}}))),
              too_long("plain"));
    // A null in a unique index is followed by the primary key.
    EXPECT_EQ(outcome(t.insert("words", object_of({{"word", Value::string(std::string(limit - 3, 'a'))}}))),
              too_long("words"));
    // The absent note is indexed as a null of one byte followed by the primary key. A word of
    // limit - 4 makes a key of limit - 1 bytes, so the entry just fits; with limit - 3, as above,
    // the record key fits but the index entry is one byte over.
    EXPECT_TRUE(t.insert("words", object_of({{"word", Value::string(std::string(limit - 4, 'a'))}})));
    // A non-unique index entry counts the primary key after the value.
    const std::string email(limit - 3, 'e');
    // The email index is unique and its entry holds the value alone, so a value of limit - 3
    // characters fits here where the same length in a non-unique index does not.
    auto key = t.insert("people", object_of({{"name", Value::string("n")}, {"email", Value::string(email)}}));
    EXPECT_TRUE(key) << page_size;
    // The encoded team takes the whole limit by itself, and the primary key that follows it in a
    // non-unique entry pushes it over.
    auto tagged = t.insert("people", object_of({{"name", Value::string("n")},
                                                {"email", Value::string("e")},
                                                {"team", Value::string(std::string(limit - 3, 't'))}}));
    EXPECT_FALSE(tagged) << page_size;
  }
}

TEST_F(ObjectStoreTest, IndexEntriesOfUniqueNonUniqueAndListFields) {
  auto t = ObjectTxn::begin(db);
  // The list is out of order and holds `z` twice, so the test can tell a sorted index without
  // repeats from one that copies the list.
  auto key = t.insert("people", with(person("a", "a@x", 30), "tags",
                                     Value::list({Value::string("z"), Value::string("b"), Value::string("z")})));
  ASSERT_TRUE(key);
  ASSERT_TRUE(t.insert("people", with(person("b", "b@x"), "tags", Value::list({}))));
  // Two nulls in a unique index do not collide.
  ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string("n1")}})));
  ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string("n2")}})));
  const Collection& people = *db.schema->schema.collection_named("people");
  auto trees = contents(*t.txn);
  std::vector<uint8_t> pk1;
  // This is the first insert into an empty collection, so its drawn key is 1. These bytes are the
  // tail of its non-unique entries and the value of its unique ones.
  ASSERT_TRUE(encode_primary_key(people, Value::integer(1), pk1));
  // tags: one entry per distinct element, in key order; none for [].
  const auto& tags = trees[index_tree_name(people.indexes[3].id).str()];
  ASSERT_EQ(tags.size(), 2u);
  std::vector<uint8_t> b_key;
  ASSERT_TRUE(encode_key(Value::string("b"), b_key));
  // A non-unique entry is the encoded value followed by the primary key, which keeps entries of
  // different objects with the same value apart. The value part comes first, so entries sort by it
  // and `b` stands before `z`.
  b_key.insert(b_key.end(), pk1.begin(), pk1.end());
  EXPECT_EQ(tags[0].first, b_key);
  EXPECT_TRUE(tags[0].second.empty());
  // email (unique): key without the primary key, value the primary key.
  const auto& emails = trees[index_tree_name(people.indexes[1].id).str()];
  ASSERT_EQ(emails.size(), 2u);
  std::vector<uint8_t> a_key;
  ASSERT_TRUE(encode_key(Value::string("a@x"), a_key));
  EXPECT_EQ(emails[0].first, a_key);
  EXPECT_EQ(emails[0].second, pk1);
  // team is absent: indexed by its default, as a decode reads it.
  const auto& teams = trees[index_tree_name(people.indexes[2].id).str()];
  ASSERT_EQ(teams.size(), 2u);
  std::vector<uint8_t> none_key;
  ASSERT_TRUE(encode_key(Value::string("none"), none_key));
  // Only the front of the key is compared, because the primary key of the object follows the
  // encoded team.
  EXPECT_TRUE(std::equal(none_key.begin(), none_key.end(), teams[0].first.begin()));
  const Collection& words = *db.schema->schema.collection_named("words");
  // Nulls are entered in the unique index too, one entry for each object. They can stand side by
  // side because the primary key is part of a null's entry.
  EXPECT_EQ(trees[index_tree_name(words.indexes[0].id).str()].size(), 2u);
}

TEST_F(ObjectStoreTest, PutReplacesAndMovesIndexEntries) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", person("a", "a@x", 1)));
  auto once = contents(*t.txn);
  ASSERT_TRUE(t.put("people", with(person("a", "a@x", 1), "id", Value::integer(1))));
  // A put of an equal object must come out byte for byte the same, with no entry added or lost and
  // the counter unmoved.
  EXPECT_EQ(contents(*t.txn), once);
  ASSERT_TRUE(t.put("people", with(person("a", "b@x", 2), "id", Value::integer(1))));
  const Collection& people = *db.schema->schema.collection_named("people");
  auto trees = contents(*t.txn);
  const auto& emails = trees[index_tree_name(people.indexes[1].id).str()];
  // A count of one shows that the old entry for a@x was taken out when b@x was added. If it had
  // stayed, a lookup by the old email would still lead to this object.
  ASSERT_EQ(emails.size(), 1u);
  std::vector<uint8_t> b_key;
  ASSERT_TRUE(encode_key(Value::string("b@x"), b_key));
  EXPECT_EQ(emails[0].first, b_key);
  EXPECT_EQ(trees[index_tree_name(people.indexes[0].id).str()].size(), 1u);
}

// A put refused by a unique value puts the replaced record back: every tree
// and the counter are byte for byte as before.
TEST_F(ObjectStoreTest, PutUndoLeavesEverythingAsItWas) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("people", person("a", "a@x", 1)));
  ASSERT_TRUE(t.insert("people", person("b", "b@x", 2)));
  ASSERT_TRUE(t.commit());
  // A new transaction begins after the commit, so the state compared below is the stored one and
  // both refused puts work on records that an earlier commit wrote.
  t = ObjectTxn::begin(db);
  auto before = contents(*t.txn);
  auto counter_before = counter(*t.txn, "people");
  // Replacing object 1 (kept copy) and storing a new object 9.
  EXPECT_EQ(outcome(t.put("people", with(person("z", "b@x", 5), "id", Value::integer(1)))),
            "DUPLICATE_KEY: another object of `people` holds this value of its unique field `email`");
  EXPECT_EQ(outcome(t.put("people", with(person("z", "b@x", 5), "id", Value::integer(9)))),
            "DUPLICATE_KEY: another object of `people` holds this value of its unique field `email`");
  EXPECT_EQ(contents(*t.txn), before);
  // Two inserts left the counter at 3. Had the refused put of object 9 kept its effect, it would
  // now be 10.
  EXPECT_EQ(counter(*t.txn, "people"), counter_before);
  EXPECT_FALSE(t.txn->failed());
  ASSERT_TRUE(t.commit());
}

TEST_F(ObjectStoreTest, DeleteTakesEveryIndexEntry) {
  auto t = ObjectTxn::begin(db);
  auto empty = contents(*t.txn);
  ASSERT_TRUE(
      t.insert("people", with(person("a", "a@x", 1), "tags", Value::list({Value::string("x"), Value::string("y")}))));
  EXPECT_EQ(*t.remove("people", Value::integer(1)), true);
  // Removing an absent key is no error: the answer tells whether an object was there, so true
  // comes first and false after it.
  EXPECT_EQ(*t.remove("people", Value::integer(1)), false);
  auto after = contents(*t.txn);
  for (auto& [name, entries] : after) {
    // The meta tree holds the counter that the insert wrote, so it is not expected to be empty.
    // Every other tree, for records or for an index, must be.
    if (name == kMetaTreeName) continue;
    EXPECT_TRUE(entries.empty()) << name;
  }
  // The string `1` is not converted to the number 1. A key of the wrong kind is refused, which
  // differs from the plain false for a key that is not stored.
  EXPECT_EQ(outcome(t.remove("people", Value::string("1"))),
            "INVALID_ARGUMENT: String(\"1\") is not a primary key of `people`");
  ASSERT_TRUE(t.commit());
}

TEST_F(ObjectStoreTest, ARecordThatDoesNotDecodeIsCorruptionAndNothingIsWritten) {
  auto t = ObjectTxn::begin(db);
  const Collection& people = *db.schema->schema.collection_named("people");
  std::vector<uint8_t> pk;
  ASSERT_TRUE(encode_primary_key(people, Value::integer(3), pk));
  const std::vector<uint8_t> junk = {0x01, 0x63, 0x04};
  // Written straight into the record tree, past the object layer, which would not store bytes that
  // do not decode. No index entries or counter go with it.
  ASSERT_TRUE(t.txn->put(record_tree_name(people.id).bytes(), pk, junk));
  auto before = contents(*t.txn);
  // Delete, put and update all read the stored record first; none of them
  // writes anything when it does not decode. A damaged record is no refusal
  // of the caller's input: the transaction can then only be aborted.
  const std::vector<std::pair<const char*, Status>> attempts = {
      {"delete",
       [&]() -> Status {
         // Each lambda is called where it stands, so the three attempts run one after another
         // while the list is being built. The loop below only looks at their results, and the
         // later attempts run in a transaction that has already met the damage.
         auto r = t.remove("people", Value::integer(3));
         return r ? Status() : fail(r.error());
       }()},
      {"put",
       [&]() -> Status {
         auto r = t.put(
             "people",
             object_of({{"id", Value::integer(3)}, {"name", Value::string("n")}, {"email", Value::string("e")}}));
         return r ? Status() : fail(r.error());
       }()},
      {"update",
       [&]() -> Status {
         auto r = t.update("people", Value::integer(3), {{"name", Value::string("m")}});
         return r ? Status() : fail(r.error());
       }()},
  };
  for (const auto& [what, r] : attempts) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code_string(), "CORRUPTED") << what;
    EXPECT_NE(r.error().text().find("an object of `people`: "), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(contents(*t.txn), before);
  // The opposite of the refusals in the other tests, after which failed() is false and the commit
  // succeeds.
  EXPECT_TRUE(t.txn->failed());
}

TEST_F(ObjectStoreTest, ReadsByPrimaryKeyAndUniqueIndex) {
  auto t = ObjectTxn::begin(db);
  // The length of 3 is needed for `z\0z`: built from the bare literal, the string would stop at
  // the zero byte.
  const std::vector<std::string> keys = {std::string(61, 'a'), std::string(62, 'b'), std::string("z\0z", 3), ""};
  for (const std::string& k : keys)
    ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string(k)}, {"note", Value::string("n" + k)}})));
  // The keys lie on both sides of zero and of 256 in size, with both ends of int64_t. All are
  // given explicitly, so nothing has to be drawn after INT64_MAX has used up the counter.
  for (int64_t k : std::initializer_list<int64_t>{-1, -256, -257, 0, 255, 256, INT64_MIN, INT64_MAX})
    ASSERT_TRUE(t.insert("people", with(person("p", std::format("{}@x", k)), "id", Value::integer(k))));
  ASSERT_TRUE(t.commit());

  auto read = ReadTxn::begin(db.instance);
  ASSERT_TRUE(read);
  const Collection& words = *db.schema->schema.collection_named("words");
  const Collection& people = *db.schema->schema.collection_named("people");
  const TreeName word_tree = record_tree_name(words.id);
  const TreeName people_tree = record_tree_name(people.id);
  for (const std::string& k : keys) {
    RecordSink sink;
    ASSERT_TRUE(get_by_primary_key(**read, words, word_tree.view(), Value::string(k), sink));
    // The sink gets one entry in `ends` for each record, so its size is the number of objects
    // found, and a size of zero means that there was none.
    ASSERT_EQ(sink.ends.size(), 1u) << k.size();
    auto object = decode_object(sink.bytes, words.fields);
    ASSERT_TRUE(object);
    EXPECT_EQ(*object_get_field(*object, "word"), Value::string(k));
    size_t seen = 0;
    ASSERT_TRUE(find_by_unique_index(
        Value::string("n" + k), **read, words.indexes[0], word_tree.view(),
        [&](ByteView record) -> Status {
          // The lookup through the note must deliver the same stored bytes as the read by key,
          // which ties the index entry to the right record.
          EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), sink.bytes);
          ++seen;
          return {};
        },
        words));
    EXPECT_EQ(seen, 1u);
  }
  for (int64_t k : std::initializer_list<int64_t>{-1, -256, -257, 0, 255, 256, INT64_MIN, INT64_MAX}) {
    size_t seen = 0;
    ASSERT_TRUE(find_by_primary_key(**read, people, Value::integer(k), people_tree, [&](ByteView) -> Status {
      ++seen;
      return {};
    }));
    EXPECT_EQ(seen, 1u) << k;
  }
  RecordSink sink;
  ASSERT_TRUE(get_by_primary_key(**read, people, people_tree.view(), Value::integer(99), sink));
  // A key that is not stored gives success and an empty sink, so callers have to look at `ends`
  // and not only at the result.
  EXPECT_TRUE(sink.ends.empty());
  for (const Value& wrong : {Value::string("5"), Value(), Value::floating(1.5)}) {
    auto r = get_by_primary_key(**read, people, people_tree.view(), wrong, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()),
              std::format("INVALID_ARGUMENT: {} is not a primary key of `people`", wrong.debug_text()));
  }
  size_t seen = 0;
  ASSERT_TRUE(find_by_unique_index(
      Value::string("nobody"), **read, words.indexes[0], word_tree.view(),
      [&](ByteView) -> Status {
        ++seen;
        return {};
      },
      words));
  // A value without an entry in the index is a successful search that never calls back.
  EXPECT_EQ(seen, 0u);
}

// A zero byte in a string key is written 0x00 0xFF and the key ends in
// 0x00 0x00, so a key that ends in zero bytes, or is made of them, differs
// from the key of its prefix only in its last bytes: a lookup that writes
// them unescaped reads the prefix's object, or none.
TEST_F(ObjectStoreTest, KeysAndUniqueValuesEndingInZeroBytesAreFoundAndDeleted) {
  using namespace std::string_literals;
  // The `s` suffix takes the length from the literal, so the zero bytes are kept. The keys are
  // chosen as prefixes of one another: `a`, `a\0` and `a\0\0` differ only in trailing zeros.
  const std::vector<std::string> keys = {""s, "\0"s, "\0\0"s, "a"s, "a\0"s, "a\0\0"s, "\0a"s, "a\0b"s};
  // Each object's unique note is its key followed by a zero byte.
  auto note_of = [](const std::string& k) { return k + "\0"s; };
  {
    auto t = ObjectTxn::begin(db);
    for (const std::string& k : keys)
      ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string(k)}, {"note", Value::string(note_of(k))}})));
    ASSERT_TRUE(t.commit());
  }
  const Collection& words = *db.schema->schema.collection_named("words");
  const TreeName word_tree = record_tree_name(words.id);
  // The words each read finds, by the key the object holds.
  auto word_of = [&](ByteView record) {
    auto object = decode_object(record, words.fields);
    EXPECT_TRUE(object);
    // The text for a damaged record equals none of the keys, so it shows up as a mismatch in the
    // comparisons below.
    return object ? object_get_field(*object, "word")->as_string() : "(damaged)"s;
  };
  // Looks up every key, stored or not, by each route: three direct reads, then three filters on
  // each of the two fields. The result is compared by the word the record holds, so a read that
  // lands on a prefix's object fails even though it found exactly one.
  auto expect_found = [&](const std::vector<std::string>& live) {
    auto read = ReadTxn::begin(db.instance);
    ASSERT_TRUE(read);
    for (const std::string& k : keys) {
      const bool is_live = std::ranges::find(live, k) != live.end();
      const std::vector<std::string> want = is_live ? std::vector{k} : std::vector<std::string>{};
      SCOPED_TRACE(::testing::PrintToString(k));
      RecordSink sink;
      ASSERT_TRUE(get_by_primary_key(**read, words, word_tree.view(), Value::string(k), sink));
      std::vector<std::string> got;
      if (!sink.ends.empty()) got.push_back(word_of(sink.bytes));
      EXPECT_EQ(got, want) << "get";
      got.clear();
      ASSERT_TRUE(find_by_primary_key(**read, words, Value::string(k), word_tree, [&](ByteView record) -> Status {
        got.push_back(word_of(record));
        return {};
      }));
      EXPECT_EQ(got, want) << "find by key";
      got.clear();
      ASSERT_TRUE(find_by_unique_index(
          Value::string(note_of(k)), **read, words.indexes[0], word_tree.view(),
          [&](ByteView record) -> Status {
            got.push_back(word_of(record));
            return {};
          },
          words));
      EXPECT_EQ(got, want) << "find by unique note";
      // Equality and a closed range of the key and of the note, through the
      // planner.
      for (const char* field : {"word", "note"}) {
        const Value v = Value::string(std::string_view(field) == "word" ? k : note_of(k));
        // Three ways to ask for the same single value: equality, a range from v to v, and two
        // bounds joined. A range whose end is encoded wrongly would lose the object or take in a
        // neighbour. Each test gets its own clone of the value.
        std::vector<Filter> tests = filters(
            test_of(Operator::Eq, {field}, {v.clone()}), test_of(Operator::Between, {field}, {v.clone(), v.clone()}),
            and_of(test_of(Operator::Ge, {field}, {v.clone()}), test_of(Operator::Le, {field}, {v.clone()})));
        for (Filter& filter : tests) {
          RecordList list;
          ASSERT_TRUE(find_objects(**read, db.schema->schema, words, bound(std::move(filter)), list));
          got.clear();
          for (size_t i = 0; i < list.size(); ++i) got.push_back(word_of(list.record(i)));
          EXPECT_EQ(got, want) << "find on " << field;
        }
      }
    }
  };
  expect_found(keys);

  // Delete the keys that end in zero bytes or are made of them: their
  // prefixes stay.
  const std::vector<std::string> gone = {"\0"s, "\0\0"s, "a\0"s, "a\0\0"s};
  {
    auto t = ObjectTxn::begin(db);
    for (const std::string& k : gone) EXPECT_EQ(outcome(t.remove("words", Value::string(k))), "ok");
    // The second round runs after all four deletes and must answer false, so each key was really
    // removed and not merely accepted.
    for (const std::string& k : gone) EXPECT_FALSE(*t.remove("words", Value::string(k)));
    ASSERT_TRUE(t.commit());
  }
  std::vector<std::string> live;
  for (const std::string& k : keys)
    if (std::ranges::find(gone, k) == gone.end()) live.push_back(k);
  // Four of the eight keys remain, `a` among them. If the delete of `a\0` had hit its prefix, `a`
  // would be missing here; the deleted keys are looked up as well and must give nothing.
  expect_found(live);
}

TEST_F(ObjectStoreTest, AUniqueEntryNamingAMissingRecordIsDamage) {
  auto t = ObjectTxn::begin(db);
  ASSERT_TRUE(t.insert("words", object_of({{"word", Value::string("w")}, {"note", Value::string("n")}})));
  const Collection& words = *db.schema->schema.collection_named("words");
  std::vector<uint8_t> pk;
  ASSERT_TRUE(encode_primary_key(words, Value::string("w"), pk));
  // Only the record goes; the entry for the note stays and now points at nothing. A delete through
  // ObjectTxn would have taken both.
  ASSERT_TRUE(t.txn->delete_key(record_tree_name(words.id).bytes(), pk, DeleteMode::Unconditional));
  auto r = find_by_unique_index(
      Value::string("n"), *t.txn, words.indexes[0], record_tree_name(words.id).view(),
      [](ByteView) -> Status { return {}; }, words);
  // A value with no entry is an ordinary miss, but an entry whose record is gone breaks the rule
  // that the two are written together, so it must be an error and not an empty result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_string(), "CORRUPTED");
  EXPECT_NE(r.error().text().find("an index of `words` names an object that is not there"), std::string::npos);
}

TEST_F(ObjectStoreTest, StoredPrimaryKeysReadBackInOrderUntilDamage) {
  auto t = ObjectTxn::begin(db);
  const Collection& people = *db.schema->schema.collection_named("people");
  const TreeName tree = record_tree_name(people.id);
  std::vector<std::vector<uint8_t>> keys;
  // Listed in the order of their encoded keys: null, then the integers from negative to positive,
  // then the string. The cursor must return them in this same order, although this collection's
  // own keys are integers.
  for (const Value& v : {Value(), Value::integer(-300), Value::integer(7), Value::string(std::string("a\0b", 3))}) {
    keys.emplace_back();
    ASSERT_TRUE(encode_key(v, keys.back()));
    // The record value is only a filler, since this test decodes keys and leaves the records
    // alone.
    ASSERT_TRUE(t.txn->put(tree.bytes(), keys.back(), std::vector<uint8_t>{0x00}));
  }
  // A string key with a zero byte out of place, after the rest.
  ASSERT_TRUE(t.txn->put(tree.bytes(), std::vector<uint8_t>{0x16, 0x62, 0x00, 0x07}, std::vector<uint8_t>{0x00}));
  auto cursor = t.txn->range(tree.bytes(), KeyBound::unbounded(), KeyBound::unbounded(), false);
  ASSERT_TRUE(cursor && *cursor);
  std::vector<Value> seen;
  for (;;) {
    auto next = next_primary_key(**cursor, people, *t.txn);
    if (!next) {
      EXPECT_EQ(error_text(next.error()).substr(0, 11), "CORRUPTED: ");
      EXPECT_NE(next.error().text().find("a primary key of `people` does not decode"), std::string::npos);
      break;
    }
    // Reaching the end of the tree would also stop the loop, but it would mean that the damaged
    // key was passed over, so only the error branch may end it.
    ASSERT_TRUE(*next) << "the damaged key was not reported";
    seen.push_back(**next);
  }
  // The good keys ahead of the damage are all delivered before the error, with the zero byte
  // inside the string intact.
  EXPECT_EQ(seen, (std::vector<Value>{Value(), Value::integer(-300), Value::integer(7),
                                      Value::string(std::string("a\0b", 3))}));
}

}  // namespace
}  // namespace tamsor
