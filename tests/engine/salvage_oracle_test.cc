// Salvage with exact answers: a leaf of a tree is damaged next to readable
// siblings that are newer than it, while an old version of the whole stretch
// (the siblings' keys included, with old values) still lies in a free page.
// Every entry the walk can read must come through with its current value,
// and the damaged leaf's keys with the values of that old version, the only
// copy left: a gap filled past its bounds would put old values over the
// siblings' current ones.
//
// And when the branch above the leaves is damaged, with older versions of a
// leaf still lying in free pages next to its current one, the stretch comes
// back from the newest version: never the values a later commit replaced,
// nor an entry it deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <map>
#include <string>
#include <vector>

#include "database/database.h"
#include "format/object/tree_name.h"
#include "support/object_db.h"
#include "database/open_file.h"
#include "storage/node_store.h"
#include "support/instance_teardown.h"
#include "support/integrity_fixture.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "support/tree_entries.h"
#include "tools/check.h"
#include "tools/salvage.h"
#include "tools/salvage_source.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using namespace testing;

constexpr uint32_t kPage = 4096;
constexpr int kKeys = 150;

ByteView B(std::string_view s) { return as_bytes(s); }

std::string key_of(int i) { return std::format("k{:03}", i); }
std::vector<std::string> all_keys() {
  std::vector<std::string> all;
  for (int i = 0; i < kKeys; ++i) all.push_back(key_of(i));
  return all;
}
// Short values: all keys fit one leaf. Long ones (of one length, so that a
// rewrite never moves an entry to another leaf) spread them over several.
std::string value_of(char version, int i) {
  return version == 'a' ? std::format("a{}", i) : std::format("{}{:03}", version, i) + std::string(96, version);
}

Status put_all(const std::shared_ptr<Instance>& instance, const std::vector<std::string>& keys, char version,
               Entries& model) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(instance));
  for (const std::string& k : keys) {
    const std::string v = value_of(version, std::stoi(k.substr(1)));
    TAMSOR_TRY(txn->put(B("t"), B(k), B(v)));
    model[k] = v;
  }
  return WriteTxn::commit(std::move(txn));
}

struct Leaf {
  PageNo page = 0;
  std::vector<std::string> keys;
};

// The leaves of a tree in key order.
std::vector<Leaf> leaves_in_order(const std::shared_ptr<Instance>& instance, const std::string& tree = "t") {
  std::vector<Leaf> out;
  auto read = ReadTxn::begin(instance);
  EXPECT_TRUE(read);
  if (!read) return out;
  auto d = published_descriptor(Database{instance, nullptr}, tree);
  EXPECT_TRUE(d);
  if (!d) return out;
  std::vector<PageRef> stack{d->root};
  while (!stack.empty()) {
    const PageRef ref = stack.back();
    stack.pop_back();
    auto node = read_node(*instance->store().pager, ref);
    EXPECT_TRUE(node) << node.error().text();
    if (!node) return {};
    const Node& n = **node;
    if (!n.is_leaf()) {
      for (size_t i = n.count() + 1; i-- > 0;) stack.push_back(n.child_ref(i));
      continue;
    }
    Leaf leaf{ref.page, {}};
    for (size_t i = 0; i < n.count(); ++i) {
      ByteView k = n.key(i);
      leaf.keys.emplace_back(k.begin(), k.end());
    }
    out.push_back(std::move(leaf));
  }
  return out;
}

Entries target_entries(const std::string& path) {
  auto instance = open_database_file(path, OpenOptions());
  EXPECT_TRUE(instance) << instance.error().text();
  if (!instance) return {};
  return read_entries(*instance);
}

struct Case {
  const char* name;
  size_t damaged;                 // the leaf, by its place in key order
  std::vector<int> rewritten;     // neighbours rewritten after it: -1 left, +1 right
  bool only_the_first_entry;      // of each rewritten neighbour, only the entry at its lower separator
};

TEST(SalvageOracle, ReadableEntriesKeepTheirCurrentValuesNextToAFilledGap) {
  const Case cases[] = {
      {"the first leaf, its right neighbour rewritten", 0, {+1}, false},
      {"a middle leaf, both neighbours rewritten", 1, {-1, +1}, false},
      {"a middle leaf, only the entry at its upper separator rewritten", 2, {+1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string source = dir.file("db");
    Entries model;            // what the file holds at the end
    Entries oldest;           // the first version, kept in a free page
    std::vector<Leaf> leaves;
    {
      auto opened = open_database_file(source, OpenOptions());
      ASSERT_TRUE(opened) << opened.error().text();
      std::shared_ptr<Instance> instance = *opened;
      const std::vector<std::string> all = all_keys();
      // One leaf of short values; a reader keeps its page from reuse while
      // the tree grows, so that it is still in the file as a free page.
      ASSERT_TRUE(put_all(instance, all, 'a', model));
      oldest = model;
      auto pin = ReadTxn::begin(instance);
      ASSERT_TRUE(pin);
      ASSERT_EQ(leaves_in_order(instance).size(), 1u);
      // Long values: the tree splits into leaves under a branch.
      ASSERT_TRUE(put_all(instance, all, 'b', model));
      leaves = leaves_in_order(instance);
      ASSERT_GE(leaves.size(), c.damaged + 2) << "too few leaves for the case";
      // Neighbours rewritten: newer than the damaged leaf, which stays as it
      // was.
      std::vector<std::string> again;
      for (int side : c.rewritten) {
        const Leaf& n = leaves[size_t(int(c.damaged) + side)];
        if (c.only_the_first_entry) {
          again.push_back(n.keys.front());
        } else {
          again.insert(again.end(), n.keys.begin(), n.keys.end());
        }
      }
      ASSERT_TRUE(put_all(instance, again, 'c', model));
      const std::vector<Leaf> now = leaves_in_order(instance);
      ASSERT_EQ(now.size(), leaves.size());
      for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i].keys, leaves[i].keys) << "the leaves moved";
      ASSERT_EQ(now[c.damaged].page, leaves[c.damaged].page) << "the damaged leaf was rewritten";
      leaves = now;
      pin->reset();
      Database db{std::move(instance), nullptr};
      opened->reset();
      ASSERT_TRUE(Database::close(std::move(db)));
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_teardown(source));
    const Leaf& damaged = leaves[c.damaged];
    flip_page_bit(source, damaged.page, kPage);

    auto report = salvage_database(source, dir.file("target"), {});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pages_unread, 1u);
    EXPECT_EQ(report->entries_recovered, damaged.keys.size());
    EXPECT_EQ(report->values_lost, 0u);

    // The damaged leaf's keys come from the old version; every other key
    // holds its current value exactly.
    Entries expected = model;
    for (const std::string& k : damaged.keys) expected[k] = oldest[k];
    const Entries got = target_entries(dir.file("target"));
    size_t stale = 0, wrong = 0;
    for (const auto& [k, v] : expected) {
      auto it = got.find(k);
      const bool in_gap = std::find(damaged.keys.begin(), damaged.keys.end(), k) != damaged.keys.end();
      if (it == got.end()) {
        ADD_FAILURE() << k << " is missing" << (in_gap ? " (from the damaged leaf)" : "");
      } else if (it->second != v) {
        ++(it->second == oldest[k] ? stale : wrong);
        ADD_FAILURE() << k << (in_gap ? " (from the damaged leaf)" : " (readable)") << " holds " << it->second
                      << " where it should hold " << v;
      }
    }
    EXPECT_EQ(stale, 0u) << "readable entries overwritten by an old version";
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(got.size(), expected.size());
  }
}

// The same through objects: a damaged leaf of a collection's records, its
// neighbour's objects changed later (name, so its unique index entry, and
// blob). Every object the walk reads comes out as it is now, the damaged
// leaf's objects as they were first stored, and the rebuilt indexes agree.
Value shop_object(int64_t i, char version) {
  const std::string name = version == 'c' ? std::format("ITEM-{}", i) : std::format("item-{}", i);
  return object_of({{"id", Value::integer(i)},
                    {"name", Value::string(name)},
                    {"blob", Value::bytes(std::vector<uint8_t>(version == 'a' ? 4 : 120, uint8_t(version)))}});
}

TEST(SalvageOracle, ObjectsNextToAFilledGapKeepTheirCurrentValuesAndIndexes) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  constexpr int64_t kItems = 80;
  std::map<int64_t, Value> now, first;
  std::vector<Leaf> leaves;
  std::map<std::string, int64_t> id_of_key;
  {
    Database db = open_shop(source);
    const Collection& items = shop_collection(db, "items");
    const std::string label = record_tree_name(items.id).str();
    for (int64_t i = 1; i <= kItems; ++i) {
      std::vector<uint8_t> pk;
      ASSERT_TRUE(encode_primary_key(items, Value::integer(i), pk));
      id_of_key[std::string(pk.begin(), pk.end())] = i;
    }
    auto store = [&](const std::vector<int64_t>& ids, char version) {
      ObjectTxn t = ObjectTxn::begin(db);
      for (int64_t i : ids) {
        auto key = t.put("items", shop_object(i, version));
        ASSERT_TRUE(key) << error_text(key.error());
        now[i] = shop_object(i, version);
      }
      ASSERT_TRUE(t.commit());
    };
    std::vector<int64_t> all;
    for (int64_t i = 1; i <= kItems; ++i) all.push_back(i);
    ASSERT_NO_FATAL_FAILURE(store(all, 'a'));
    first = now;
    ASSERT_EQ(leaves_in_order(db.instance, label).size(), 1u);
    auto pin = ReadTxn::begin(db.instance);
    ASSERT_TRUE(pin);
    ASSERT_NO_FATAL_FAILURE(store(all, 'b'));
    leaves = leaves_in_order(db.instance, label);
    ASSERT_GE(leaves.size(), 3u);
    std::vector<int64_t> right;
    for (const std::string& k : leaves[2].keys) right.push_back(id_of_key.at(k));
    ASSERT_NO_FATAL_FAILURE(store(right, 'c'));
    const std::vector<Leaf> after = leaves_in_order(db.instance, label);
    ASSERT_EQ(after.size(), leaves.size());
    ASSERT_EQ(after[1].page, leaves[1].page) << "the damaged leaf was rewritten";
    pin->reset();
    ASSERT_TRUE(Database::close(std::exchange(db, Database{})));
  }
  ASSERT_NO_FATAL_FAILURE(wait_for_teardown(source));
  flip_page_bit(source, leaves[1].page, kPage);

  const std::string target = dir.file("target");
  auto report = salvage_database(source, target, {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->pages_unread, 1u);
  EXPECT_EQ(report->entries_recovered, leaves[1].keys.size());
  EXPECT_EQ(report->values_lost, 0u);
  EXPECT_EQ(report->objects_dropped, 0u);

  std::map<int64_t, Value> expected = now;
  for (const std::string& k : leaves[1].keys) expected[id_of_key.at(k)] = first.at(id_of_key.at(k));
  Database db = open_shop(target);
  ASSERT_TRUE(db.instance);
  ObjectTxn t = ObjectTxn::begin(db);
  for (const auto& [i, object] : expected) {
    auto got = t.get("items", Value::integer(i));
    ASSERT_TRUE(got) << error_text(got.error());
    ASSERT_TRUE(*got) << "item " << i << " is missing";
    const Value* name = object_get_field((**got).as_object(), "name");
    const Value* blob = object_get_field((**got).as_object(), "blob");
    ASSERT_TRUE(name && blob);
    EXPECT_EQ(*name, *object_get_field(object.as_object(), "name")) << "item " << i;
    EXPECT_EQ(*blob, *object_get_field(object.as_object(), "blob")) << "item " << i;
  }
  t.txn.reset();
  CheckReport check = check_ok(db);
  EXPECT_TRUE(check.problems.empty()) << describe(check);
  EXPECT_EQ(check.objects_checked, uint64_t(kItems));
}

struct RewriteCase {
  const char* name;
  std::string rewrites;  // the versions written over one leaf, a commit each
  bool delete_one;       // the last of them also deletes an entry inside the leaf
};

TEST(SalvageOracle, ADamagedBranchGivesItsLeavesNewestVersions) {
  const RewriteCase cases[] = {
      {"a leaf rewritten once", "c", false},
      {"a leaf rewritten twice", "cd", false},
      {"a leaf rewritten with an entry deleted", "c", true},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string source = dir.file("db");
    Entries model;
    Leaf chosen;
    PageNo root = 0;
    TreeId tree = 0;
    {
      auto opened = open_database_file(source, OpenOptions());
      ASSERT_TRUE(opened) << opened.error().text();
      std::shared_ptr<Instance> instance = *opened;
      const std::vector<std::string> all = all_keys();
      ASSERT_TRUE(put_all(instance, all, 'b', model));
      const std::vector<Leaf> leaves = leaves_in_order(instance);
      ASSERT_GE(leaves.size(), 3u) << "too few leaves for the case";
      chosen = leaves[1];
      // Readers keep every older version of the leaf from reuse, so that
      // each still lies in the file as a free page.
      std::vector<std::unique_ptr<ReadTxn>> pins;
      for (size_t v = 0; v < c.rewrites.size(); ++v) {
        auto pin = ReadTxn::begin(instance);
        ASSERT_TRUE(pin);
        pins.push_back(std::move(*pin));
        ASSERT_TRUE(put_all(instance, chosen.keys, c.rewrites[v], model));
      }
      if (c.delete_one) {
        const std::string gone = chosen.keys[chosen.keys.size() / 2];
        auto txn = WriteTxn::begin(instance);
        ASSERT_TRUE(txn);
        auto deleted = (*txn)->delete_key(B("t"), B(gone), DeleteMode::IfPresent);
        ASSERT_TRUE(deleted && *deleted);
        ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
        model.erase(gone);
      }
      const std::vector<Leaf> now = leaves_in_order(instance);
      ASSERT_EQ(now.size(), leaves.size()) << "the leaves moved";
      for (size_t i = 0; i < now.size(); ++i) {
        if (i == 1) continue;
        ASSERT_EQ(now[i].keys, leaves[i].keys) << "the leaves moved";
      }
      ASSERT_NE(now[1].page, chosen.page) << "the leaf was not rewritten";
      auto d = published_descriptor(Database{instance, nullptr}, "t");
      ASSERT_TRUE(d);
      root = d->root.page;
      tree = d->tree_id;
      pins.clear();
      Database db{std::move(instance), nullptr};
      opened->reset();
      ASSERT_TRUE(Database::close(std::move(db)));
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_teardown(source));
    flip_page_bit(source, root, kPage);
    {
      // The older versions are there to be chosen among.
      auto held = open_salvage_source(source, OpenOptions());
      ASSERT_TRUE(held) << held.error().text();
      SalvageReport scan;
      const ScannedLeaves scanned = salvage_scan_pages(**held, scan);
      ASSERT_TRUE(scanned.contains(tree));
      size_t versions = 0;
      for (const RecordedLeaf& leaf : scanned.at(tree)) {
        versions += std::string(leaf.first_key.begin(), leaf.first_key.end()) == chosen.keys.front();
      }
      ASSERT_GE(versions, 1 + c.rewrites.size());
    }

    auto report = salvage_database(source, dir.file("target"), {});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->values_lost, 0u);
    const Entries got = target_entries(dir.file("target"));
    for (const auto& [k, v] : model) {
      auto it = got.find(k);
      if (it == got.end()) {
        ADD_FAILURE() << k << " is missing";
      } else {
        EXPECT_EQ(it->second, v) << k << " holds an older value";
      }
    }
    for (const auto& [k, v] : got) EXPECT_TRUE(model.contains(k)) << k << " was deleted and came back";
  }
}

}  // namespace
}  // namespace tamsor
