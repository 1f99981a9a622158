// The check's comparison of each index with the entries its objects give:
// a table of indexes holding extra entries, one entry too few, or both, each
// with the exact problems the check reports.
#include <gtest/gtest.h>

#include <format>
#include <functional>
#include <string>
#include <vector>

#include "support/integrity_fixture.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

using namespace testing;

// The index entries `object` gives `index` when stored under the key `pk_of`.
std::vector<IndexEntry> entries_of(const Collection& c, const Index& index, const Value& object, const Value& pk_of) {
  // Both checks here are EXPECT because gtest's ASSERT macros need a function returning void, and
  // this one returns the entries.
  std::vector<uint8_t> pk;
  EXPECT_TRUE(encode_primary_key(c, pk_of, pk));
  std::vector<IndexEntry> out;
  EXPECT_TRUE(index_entries_of_object(c, index, object.as_object(), pk, out));
  return out;
}

// The tags given replace those `shop_item` sets, so the item yields index entries for the given
// tags alone.
Value item_with_tags(int64_t i, std::vector<std::string> tags) {
  Value item = shop_item(i);
  ValueList list;
  for (std::string& t : tags) list.push_back(Value::string(std::move(t)));
  object_set_field(item.as_object(), "tags", Value::list(std::move(list)));
  return item;
}

// Index ids are known only once a case's database is open, so the expected messages are built from
// these at run time.
struct Ids {
  uint64_t names, tags, ages;
};

// `change` runs inside an open transaction that the test loop commits. `problems` lists what the
// check must report, in the order it reports it.
struct Case {
  std::string name;
  std::function<void(WriteTxn&, const Collection& items, const Collection& users)> change;
  std::function<std::vector<std::pair<std::string, std::string>>(const Ids&)> problems;  // (tree, message)
  // The default is the 60 items and 60 users that the loop stores.
  uint64_t objects = 120;
};

// Each case writes straight into the index trees, so the records stay as they were and the index
// alone disagrees with them.
TEST(CheckIndexCounts, ExtraAndMissingEntriesAreReportedExactly) {
  auto put = [](WriteTxn& txn, const Index& index, const IndexEntry& e) {
    ASSERT_TRUE(txn.put(index_tree_name(index.id).bytes(), e.key, e.value));
  };
  auto remove = [](WriteTxn& txn, const Index& index, const IndexEntry& e) {
    // The inner value is tested too: with IfPresent a key that is not there is no error, and the
    // case would then go on with nothing removed.
    auto gone = txn.delete_key(index_tree_name(index.id).bytes(), e.key, DeleteMode::IfPresent);
    ASSERT_TRUE(gone && *gone);
  };
  const std::vector<Case> cases = {
      {"an extra entry in a unique index, for a value no object has",
       [&](WriteTxn& txn, const Collection& items, const Collection&) {
         Value item = shop_item(9);
         // The name must be new. Under a name already in the index, the put would replace that
         // entry's value and the count would stay at 60 instead of rising to 61.
         object_set_field(item.as_object(), "name", Value::string("nobody's name"));
         put(txn, items.indexes[0], entries_of(items, items.indexes[0], item, Value::integer(9))[0]);
       },
       [](const Ids& id) {
         return std::vector<std::pair<std::string, std::string>>{
             {"items", std::format("index {} holds 61 entries where its objects give 60", id.names)}};
       }},
      {"an extra entry in a list index, for a tag its object does not have",
       [&](WriteTxn& txn, const Collection& items, const Collection&) {
         // Object 9 exists but lacks this tag, so no entry is missing and only the total moves,
         // from 120 to 121.
         put(txn, items.indexes[1],
             entries_of(items, items.indexes[1], item_with_tags(9, {"extra"}), Value::integer(9))[0]);
       },
       [](const Ids& id) {
         return std::vector<std::pair<std::string, std::string>>{
             {"items", std::format("index {} holds 121 entries where its objects give 120", id.tags)}};
       }},
      {"extra entries in a plain index, for objects that are not there",
       [&](WriteTxn& txn, const Collection&, const Collection& users) {
         // The shop holds users 1 to 60, so these three keys match no record and the index grows
         // from 60 entries to 63.
         for (int64_t i : {900, 901, 902}) {
           put(txn, users.indexes[0],
               entries_of(users, users.indexes[0], shop_user(i),
                          Value::string(std::format("u{}@example.org", i)))[0]);
         }
       },
       [](const Ids& id) {
         return std::vector<std::pair<std::string, std::string>>{
             {"users", std::format("index {} holds 63 entries where its objects give 60", id.ages)}};
       }},
      {"an entry in the index of a collection without objects",
       [&](WriteTxn& txn, const Collection&, const Collection& users) {
         // Both trees go: with the records alone dropped, the index would keep its 60 old entries
         // instead of the single one put below. The items are untouched, hence 60 objects checked.
         ASSERT_TRUE(txn.drop_tree(record_tree_name(users.id).bytes()));
         ASSERT_TRUE(txn.drop_tree(index_tree_name(users.indexes[0].id).bytes()));
         put(txn, users.indexes[0],
             entries_of(users, users.indexes[0], shop_user(7), Value::string("u7@example.org"))[0]);
       },
       [](const Ids& id) {
         return std::vector<std::pair<std::string, std::string>>{
             {"users", std::format("index {} holds 1 entries where its objects give 0", id.ages)}};
       },
       60},
      {"one entry too few in a list index",
       [&](WriteTxn& txn, const Collection& items, const Collection&) {
         // Entry 1 is the second that item 9 gives this index; its first stays in place.
         remove(txn, items.indexes[1], entries_of(items, items.indexes[1], shop_item(9), Value::integer(9))[1]);
       },
       [](const Ids& id) {
         // One lost entry gives two problems: the object's own entry is not found, and the total
         // is 119 instead of 120. The missing entry comes first.
         return std::vector<std::pair<std::string, std::string>>{
             {"items", std::format("index {} lacks an entry one of its objects gives it", id.tags)},
             {"items", std::format("index {} holds 119 entries where its objects give 120", id.tags)}};
       }},
      {"one entry too few in a plain index",
       [&](WriteTxn& txn, const Collection&, const Collection& users) {
         remove(txn, users.indexes[0],
                entries_of(users, users.indexes[0], shop_user(33), Value::string("u33@example.org"))[0]);
       },
       [](const Ids& id) {
         return std::vector<std::pair<std::string, std::string>>{
             {"users", std::format("index {} lacks an entry one of its objects gives it", id.ages)},
             {"users", std::format("index {} holds 59 entries where its objects give 60", id.ages)}};
       }},
      {"one entry missing and one extra in the same index: the counts agree",
       [&](WriteTxn& txn, const Collection& items, const Collection&) {
         // One entry out and one in leave the total at 120, so comparing counts shows nothing.
         // Only looking up each object's entries reveals the fault, and the extra entry gets no
         // message of its own.
         remove(txn, items.indexes[1], entries_of(items, items.indexes[1], shop_item(9), Value::integer(9))[0]);
         put(txn, items.indexes[1],
             entries_of(items, items.indexes[1], item_with_tags(9, {"extra"}), Value::integer(9))[0]);
       },
       [](const Ids& id) {
         return std::vector<std::pair<std::string, std::string>>{
             {"items", std::format("index {} lacks an entry one of its objects gives it", id.tags)}};
       }},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the vector names its file, so no case sees another's changes. This
    // needs `c` to be a reference into `cases`, not a copy.
    Database db = open_shop(dir.file(std::format("db{}", &c - cases.data())));
    ASSERT_TRUE(fill_shop(db, 1, 60));
    const Collection& items = shop_collection(db, "items");
    const Collection& users = shop_collection(db, "users");
    const Ids ids{items.indexes[0].id, items.indexes[1].id, users.indexes[0].id};
    // A clean report before the change shows that whatever comes later is due to the change.
    CheckReport sound = check_ok(db);
    ASSERT_TRUE(sound.problems.empty()) << describe(sound);
    {
      auto txn = WriteTxn::begin(db.instance);
      ASSERT_TRUE(txn);
      // A failed ASSERT in `put` or `remove` returns from that lambda alone. This wrapper ends the
      // test before a half-made change is committed.
      ASSERT_NO_FATAL_FAILURE(c.change(**txn, items, users));
      ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    }
    CheckReport report = check_ok(db);
    EXPECT_EQ(report.objects_checked, c.objects);
    const auto want = c.problems(ids);
    // The sizes must match before the loop, which indexes the report by positions in `want`.
    ASSERT_EQ(report.problems.size(), want.size()) << describe(report);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(report.problems[i].tree, want[i].first);
      EXPECT_EQ(report.problems[i].message, want[i].second);
      // These problems concern an index as a whole, so they name a collection but no page.
      EXPECT_EQ(report.problems[i].page, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tamsor
