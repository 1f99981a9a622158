// The complete check: silent on sound files from varied workloads, and exact
// about each fault put into a file on purpose: the problem, its page and the
// tree it belongs to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <format>
#include <functional>
#include <utility>

#include "database/compact.h"
#include "database/database.h"
#include "database/open_file.h"
#include "format/object/counter.h"
#include "storage/db_file.h"
#include "support/crash_files.h"
#include "support/forwarding_calls.h"
#include "support/instance_teardown.h"
#include "support/integrity_fixture.h"
#include "support/object_db.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "support/tree_lookups.h"
#include "tools/check.h"

namespace tamsor {
namespace {

using namespace testing;

constexpr uint32_t kPage = 4096;

bool has_problem(const CheckReport& report, std::optional<uint64_t> page, std::optional<std::string> tree,
                 std::string_view text, bool exact = true) {
  for (const CheckProblem& p : report.problems) {
    if (p.page != page || p.tree != tree) continue;
    if (exact ? p.message == text : p.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void expect_sound(const Database& db, uint64_t objects) {
  CheckReport report = check_ok(db);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  EXPECT_EQ(report.objects_checked, objects);
  EXPECT_GT(report.pages_checked, 0u);
  EXPECT_LE(report.pages_checked, report.page_count - 1);
}

TEST(Check, SoundFilesFromVariedWorkloadsGiveNoProblem) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database db = open_shop(path);
  ASSERT_TRUE(db.schema);
  expect_sound(db, 0);
  ASSERT_TRUE(fill_shop(db, 1, 300));
  expect_sound(db, 600);

  // A long reader keeps the pages of its commit while deferred commits and
  // deletes go on: they are retained, not leaked.
  auto reader = ReadTxn::begin(db.instance);
  ASSERT_TRUE(reader);
  for (int64_t first = 301; first <= 500; first += 50) ASSERT_TRUE(fill_shop(db, first, first + 49, true));
  std::vector<int64_t> gone;
  for (int64_t i = 2; i <= 480; i += 7) gone.push_back(i);
  ASSERT_TRUE(remove_items(db, gone));
  expect_sound(db, 1000 - gone.size());
  reader->reset();
  ASSERT_TRUE(fill_shop(db, 501, 520));
  expect_sound(db, 1040 - gone.size());

  // A reopened file, read from a cold cache.
  db = {};
  Database again = open_shop(path);
  expect_sound(again, 1040 - gone.size());
}

TEST(Check, AnUpgradedFormatAndAnEncryptedFileCheckClean) {
  ScratchDir dir;
  {
    const std::string path = dir.file("old");
    OpenOptions v5 = scenario_options(shop_schema());
    v5.upgrade_format = false;
    Database db = open_shop(path, v5);
    ASSERT_TRUE(fill_shop(db, 1, 120));
    EXPECT_EQ(db.instance->header().format_version, 5u);
    expect_sound(db, 240);
    db = {};
    Database upgraded = open_shop(path);
    EXPECT_EQ(upgraded.instance->header().format_version, 6u);
    expect_sound(upgraded, 240);
  }
  for (CipherKind cipher : {CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm}) {
    const std::string path = dir.file(std::format("enc{}", int(cipher)));
    OpenOptions options = scenario_options(shop_schema());
    std::vector<uint8_t> key(32, 7);
    options.set_key(key);
    options.choose_cipher(cipher);
    Database db = open_shop(path, options);
    ASSERT_TRUE(fill_shop(db, 1, 150));
    ASSERT_TRUE(remove_items(db, {3, 5, 7}));
    expect_sound(db, 297);
  }
}

// A closed shop file with free pages, and where its trees lie.
struct ShopFile {
  std::string path;
  CommitRecord record;
  TreePages items;      // "\0rec/<items>"
  std::string items_label;
  uint64_t name_index = 0;  // the unique index on the items' names
  uint64_t items_id = 0;
  TreePages catalog;
  TreePages free;
};

ShopFile make_shop_file(const ScratchDir& dir, const std::string& name) {
  ShopFile f;
  f.path = dir.file(name);
  Database db = open_shop(f.path);
  EXPECT_TRUE(fill_shop(db, 1, 400));
  std::vector<int64_t> gone;
  for (int64_t i = 10; i < 130; ++i) gone.push_back(i);
  EXPECT_TRUE(remove_items(db, gone));
  // Later commits move the pages the deletes gave back into the free tree.
  EXPECT_TRUE(fill_shop(db, 401, 402));
  EXPECT_TRUE(fill_shop(db, 403, 404));
  const Collection& items = shop_collection(db, "items");
  f.items_id = items.id;
  f.name_index = items.indexes[0].id;
  f.items_label = record_tree_name(items.id).str();
  auto read = ReadTxn::begin(db.instance);
  f.record = (*read)->record();
  auto d = published_descriptor(db, f.items_label);
  EXPECT_TRUE(d);
  f.items = tree_pages(db.instance->store(), d->tree_id, d->root);
  f.catalog = tree_pages(db.instance->store(), kCatalogTreeId, f.record.catalog_root);
  f.free = tree_pages(db.instance->store(), kFreeTreeId, f.record.free_root);
  return f;
}

CheckReport check_file(const std::string& path) {
  Database db = open_shop(path, OpenOptions());
  if (!db.instance) return {};
  return check_ok(db);
}

TEST(Check, EachFaultGivesItsProblemPageAndTree) {
  ScratchDir dir;
  ShopFile base = make_shop_file(dir, "probe");
  ASSERT_FALSE(base.items.branches.empty()) << "the item tree has one level only";
  ASSERT_FALSE(base.items.runs.empty());
  ASSERT_FALSE(base.free.leaves.empty()) << "the file has no free tree";
  EXPECT_TRUE(check_file(base.path).problems.empty()) << describe(check_file(base.path));

  struct Case {
    std::string name;
    std::function<void(ShopFile&)> damage;
    std::function<void(const ShopFile&, const CheckReport&)> expect;
  };
  auto damaged_page = [](const CheckReport& r, PageNo page, const std::string& tree) {
    EXPECT_TRUE(has_problem(r, page, tree, std::format("is damaged: page {} fails its check", page), false))
        << describe(r);
    // Everything below it stays unreached.
    EXPECT_EQ(r.problems.back().page, std::nullopt);
    EXPECT_NE(
        r.problems.back().message.find("pages were not reached, some of them below pages that could not be read"),
        std::string::npos);
  };
  const std::vector<Case> cases = {
      {"a flipped bit in a leaf", [](ShopFile& f) { flip_page_bit(f.path, f.items.leaves[0], kPage); },
       [&](const ShopFile& f, const CheckReport& r) {
         EXPECT_EQ(r.problems[0].page, f.items.leaves[0]);
         EXPECT_EQ(r.problems[0].tree, f.items_label);
         EXPECT_NE(r.problems[0].message.find(std::format("page {}", f.items.leaves[0])), std::string::npos);
       }},
      {"a flipped bit in a branch", [](ShopFile& f) { flip_page_bit(f.path, f.items.branches[0], kPage); },
       [&](const ShopFile& f, const CheckReport& r) { damaged_page(r, f.items.branches[0], f.items_label); }},
      {"a flipped bit in an overflow run",
       [](ShopFile& f) { flip_page_bit(f.path, f.items.runs[0].first + f.items.runs[0].pages - 1, kPage); },
       [&](const ShopFile& f, const CheckReport& r) {
         const PageNo last = f.items.runs[0].first + f.items.runs[0].pages - 1;
         ASSERT_FALSE(r.problems.empty());
         EXPECT_EQ(r.problems[0].page, last) << describe(r);
         EXPECT_EQ(r.problems[0].tree, f.items_label);
       }},
      {"a flipped bit in the catalog", [](ShopFile& f) { flip_page_bit(f.path, f.record.catalog_root.page, kPage); },
       [&](const ShopFile& f, const CheckReport& r) { damaged_page(r, f.record.catalog_root.page, "the catalog"); }},
      {"a flipped bit in the free tree", [](ShopFile& f) { flip_page_bit(f.path, f.record.free_root.page, kPage); },
       [&](const ShopFile& f, const CheckReport& r) { damaged_page(r, f.record.free_root.page, "the free tree"); }},
      {"a page referenced twice",
       [](ShopFile& f) { change_published_record(f.path, [](CommitRecord& r) { r.retained_root = r.free_root; }); },
       [&](const ShopFile& f, const CheckReport& r) {
         ASSERT_FALSE(r.problems.empty());
         EXPECT_EQ(r.problems[0].page, f.record.free_root.page);
         EXPECT_EQ(r.problems[0].tree, "the retained tree");
         EXPECT_EQ(r.problems[0].message, "is used twice");
       }},
      {"a leaked page",
       [](ShopFile& f) {
         change_published_record(f.path, [](CommitRecord& r) { r.page_count += 3; });
         zero_page(f.path, f.record.page_count + 2, kPage);
       },
       [&](const ShopFile& f, const CheckReport& r) {
         ASSERT_EQ(r.problems.size(), 1u) << describe(r);
         EXPECT_TRUE(has_problem(r, f.record.page_count, std::nullopt,
                                 "and the 2 pages after it are neither used, free nor retained: they leaked"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShopFile f = make_shop_file(dir, "f" + std::to_string(&c - cases.data()));
    c.damage(f);
    CheckReport report = check_file(f.path);
    ASSERT_FALSE(report.problems.empty());
    c.expect(f, report);
  }
}

// The real calls of a database file whose reads of one page fail with EIO:
// the first such read only (a transient error), or every one.
class PageReadFaults final : public ForwardingCalls {
 public:
  PageReadFaults(int fd, uint64_t offset, bool persistent)
      : ForwardingCalls(fd), offset_(offset), persistent_(persistent) {}
  void arm() { armed_ = true; }
  int failures() const { return failures_; }

  ssize_t pread(void* buf, size_t len, uint64_t offset) override {
    const bool covers = offset <= offset_ && offset_ < offset + len;
    if (armed_ && covers && (persistent_ || failures_ == 0)) {
      ++failures_;
      return -EIO;
    }
    return ForwardingCalls::pread(buf, len, offset);
  }

 private:
  uint64_t offset_;
  bool persistent_;
  std::atomic<bool> armed_{false};
  std::atomic<int> failures_{0};
};

// A read error that does not recur, one that does, and a damaged page, on a
// branch and on a leaf of a record tree: whether and how often each is in
// the report. A read that failed is a problem even when the page reads whole
// the next time; the walk lists each fault once, though it may read the page
// twice, and the object phase once more when it cannot read the records.
TEST(Check, EachReadErrorAndEachDamagedPageIsReportedOnce) {
  ScratchDir dir;
  enum class Fault { Transient, Persistent, Damaged };
  struct Case {
    const char* name;
    Fault fault;
    bool leaf;
  };
  const Case cases[] = {
      {"a read error that does not recur, on a branch", Fault::Transient, false},
      {"a read error that does not recur, on a leaf", Fault::Transient, true},
      {"a persistent read error on a branch", Fault::Persistent, false},
      {"a persistent read error on a leaf", Fault::Persistent, true},
      {"a damaged branch", Fault::Damaged, false},
      {"a damaged leaf", Fault::Damaged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShopFile f = make_shop_file(dir, "f" + std::to_string(&c - cases));
    const PageNo page = c.leaf ? f.items.leaves[f.items.leaves.size() / 2] : f.items.branches[0];
    if (c.fault == Fault::Damaged) flip_page_bit(f.path, page, kPage);
    int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto calls = std::make_unique<PageReadFaults>(fd, page * kPage, c.fault == Fault::Persistent);
    PageReadFaults& faults = *calls;
    auto file = std::make_shared<DbFile>(std::move(calls));
    auto opened = open_instance(alone_locks(dir.file("check.lock")), file, false, f.path, OpenOptions(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    if (c.fault != Fault::Damaged) faults.arm();
    auto report = check_database(*opened);
    ASSERT_TRUE(report) << report.error().text();

    // The walk lists the fault under the tree, at its page (a read error of
    // a run of leaves read at once may have no page); the object phase,
    // which reads the records, under the collection's name.
    const std::string text = c.fault == Fault::Damaged
                                 ? std::format("`{}` is damaged: page {} fails its check", f.path, page)
                                 : std::format("I/O error on `{}`: Input/output error (os error 5)", f.path);
    int walk = 0, objects = 0;
    for (const CheckProblem& p : report->problems) {
      if (p.message == text && p.tree == f.items_label && (p.page == page || c.fault == Fault::Transient)) {
        ++walk;
      } else if (p.message == text && p.tree == "items" && !p.page) {
        ++objects;
      } else {
        // Anything else is what the fault left unreached.
        EXPECT_NE(p.message.find("pages were not reached"), std::string::npos) << describe(*report);
      }
    }
    EXPECT_EQ(walk, 1) << describe(*report);
    switch (c.fault) {
      case Fault::Transient:
        // Read whole the second time: the error is all there is.
        EXPECT_EQ(faults.failures(), 1);
        EXPECT_EQ(report->problems.size(), 1u) << describe(*report);
        break;
      case Fault::Persistent:
        EXPECT_GE(faults.failures(), 3);  // both walks and the object phase met it
        EXPECT_EQ(objects, 1) << describe(*report);
        break;
      case Fault::Damaged: EXPECT_EQ(objects, 1) << describe(*report); break;
    }
  }
}

TEST(Check, ObjectFaultsAreFoundBothWays) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database db = open_shop(path);
  ASSERT_TRUE(fill_shop(db, 1, 60));
  const Collection& items = shop_collection(db, "items");
  const Index& names = items.indexes[0];
  const Index& tags = items.indexes[1];
  std::vector<uint8_t> pk;
  ASSERT_TRUE(encode_primary_key(items, Value::integer(9), pk));
  std::vector<IndexEntry> entries;
  ASSERT_TRUE(index_entries_of_object(items, names, shop_item(9).as_object(), pk, entries));
  {
    auto txn = WriteTxn::begin(db.instance);
    // a lost entry of the unique index, an extra one of the tag index, a
    // counter below the largest key
    ASSERT_TRUE((*txn)->delete_key(index_tree_name(names.id).bytes(), entries[0].key, DeleteMode::IfPresent));
    ASSERT_TRUE(
        (*txn)->put(index_tree_name(tags.id).bytes(), as_bytes(std::string_view("\x16zz\x00\x00\x0d", 6)), {}));
    ASSERT_TRUE(put_counter(**txn, items, 17));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  CheckReport report = check_ok(db);
  EXPECT_EQ(report.objects_checked, 120u);
  const std::vector<std::string> want = {
      std::format("index {} lacks an entry one of its objects gives it", names.id),
      std::format("index {} holds 59 entries where its objects give 60", names.id),
      std::format("index {} holds 121 entries where its objects give 120", tags.id),
      "its auto-increment counter, 17, would give a key already used",
  };
  ASSERT_EQ(report.problems.size(), want.size()) << describe(report);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(report.problems[i].message, want[i]);
    EXPECT_EQ(report.problems[i].tree, "items");
    EXPECT_EQ(report.problems[i].page, std::nullopt);
  }

  // An index entry naming another object, a counter of the wrong length.
  {
    auto txn = WriteTxn::begin(db.instance);
    ASSERT_TRUE(
        (*txn)->put(index_tree_name(names.id).bytes(), entries[0].key, as_bytes(std::string_view("\x0d", 1))));
    ASSERT_TRUE(
        (*txn)->put(as_bytes(kMetaTreeName), counter_key(items.id).bytes(), as_bytes(std::string_view("1234"))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  report = check_ok(db);
  EXPECT_TRUE(has_problem(report, std::nullopt, "items",
                          std::format("index {} names another object for one of its entries", names.id)))
      << describe(report);
  EXPECT_TRUE(has_problem(report, std::nullopt, "items", "its auto-increment counter is not 8 bytes long"));

  // A counter longer than 8 bytes, whose first 8 would be a sound counter
  // past every key.
  {
    auto txn = WriteTxn::begin(db.instance);
    const AutoIncrementCounterBytes sound = encode_auto_increment_counter(1000);
    std::vector<uint8_t> longer(sound.begin(), sound.end());
    longer.push_back(0);
    ASSERT_TRUE((*txn)->put(as_bytes(kMetaTreeName), counter_key(items.id).bytes(), longer));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  report = check_ok(db);
  EXPECT_TRUE(has_problem(report, std::nullopt, "items", "its auto-increment counter is not 8 bytes long"))
      << describe(report);

  // A stored schema that does not decode.
  {
    auto txn = WriteTxn::begin(db.instance);
    ASSERT_TRUE(
        (*txn)->put(as_bytes(kMetaTreeName), as_bytes(kSchemaKey), as_bytes(std::string_view("\x01\x01\x0b", 3))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  report = check_ok(db);
  ASSERT_EQ(report.problems.size(), 1u) << describe(report);
  EXPECT_EQ(report.problems[0].message, "its schema: a record has an unknown tag");
  EXPECT_EQ(report.problems[0].tree, std::string(kMetaTreeName));
  EXPECT_EQ(report.objects_checked, 0u);
}

TEST(Check, APageDamagedAfterItWasCachedIsStillFound) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database db = open_shop(path);
  ASSERT_TRUE(fill_shop(db, 1, 200));
  expect_sound(db, 400);  // every node is in the cache now
  auto d = published_descriptor(db, record_tree_name(shop_collection(db, "users").id).str());
  TreePages users = tree_pages(db.instance->store(), d->tree_id, d->root);
  flip_page_bit(path, users.leaves[0], kPage);
  CheckReport report = check_ok(db);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_EQ(report.problems[0].page, users.leaves[0]) << describe(report);
}

TEST(Check, FaultsBehindAValidSealAreFound) {
  ScratchDir dir;
  ShopFile f = make_shop_file(dir, "db");
  ASSERT_EQ(f.free.branches.size(), 0u);
  // The free tree's first extent made far too long, the page sealed again
  // and the commit record pointed at the new seal.
  const PageNo leaf = f.record.free_root.page;
  PageTag tag = reseal_page(f.path, leaf, kPage, [&](uint8_t* page) {
    NodeHeader header = read_node_header(page);
    NodeForm form;
    ASSERT_EQ(node_form_of(page[node_page::kKind], header.level, &form), nullptr);
    auto entry = decode_leaf_entry(leaf_layout_of(form), page, kPage, 0);
    ASSERT_TRUE(entry);
    uint8_t* value = const_cast<uint8_t*>(entry->value.bytes.data());
    for (int i = 0; i < 8; ++i) value[i] = 0xFF;
  });
  change_published_record(f.path, [&](CommitRecord& r) { r.free_root.tag = tag; });
  CheckReport report = check_file(f.path);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_EQ(report.problems[0].tree, "the free pages") << describe(report);
  EXPECT_EQ(report.problems[0].message, "a run of 18446744073709551615 pages lies outside the file");
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

TEST(Check, ADescriptorCountingAnEntryTooManyIsReportedUnderTheTreesLabel) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  const std::string name = "bad\xff";
  {
    auto instance = open_database_file(path, OpenOptions());
    ASSERT_TRUE(instance);
    auto txn = WriteTxn::begin(*instance);
    ASSERT_TRUE((*txn)->put(as_bytes(name), as_bytes(std::string_view("k")), as_bytes(std::string_view("v"))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  const CommitRecord record = published_record(path);
  PageTag tag = reseal_page(path, record.catalog_root.page, kPage, [&](uint8_t* page) {
    NodeHeader header = read_node_header(page);
    NodeForm form;
    ASSERT_EQ(node_form_of(page[node_page::kKind], header.level, &form), nullptr);
    ASSERT_EQ(header.count, 1);
    auto entry = decode_leaf_entry(leaf_layout_of(form), page, kPage, 0);
    ASSERT_TRUE(entry);
    const_cast<uint8_t*>(entry->value.bytes.data())[40] = 2;  // the entry count
  });
  change_published_record(path, [&](CommitRecord& r) { r.catalog_root.tag = tag; });
  auto instance = open_database_file(path, OpenOptions());
  ASSERT_TRUE(instance);
  auto report = check_database(*instance);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->problems.size(), 1u) << describe(*report);
  EXPECT_EQ(report->problems[0].message, "holds 1 entries where its descriptor counts 2");
  EXPECT_EQ(report->problems[0].tree, "bad\xef\xbf\xbd");
  EXPECT_EQ(report->problems[0].page, std::nullopt);
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// Items and users first..last through the object layer, which keeps the
// indexes and the items' counter itself.
void store_shop(const Database& db, int64_t first, int64_t last) {
  ObjectTxn t = ObjectTxn::begin(db);
  for (int64_t i = first; i <= last; ++i) {
    auto item = t.insert("items", shop_item(i));
    ASSERT_TRUE(item) << error_text(item.error());
    auto user = t.insert("users", shop_user(i));
    ASSERT_TRUE(user) << error_text(user.error());
  }
  ASSERT_TRUE(t.commit());
}

// Deletes the items and users of first..last that `goes` picks and renames
// some of the items that stay, so that the deletes free pages all over the
// file.
void thin_shop(const Database& db, int64_t first, int64_t last, const std::function<bool(int64_t)>& goes) {
  ObjectTxn t = ObjectTxn::begin(db);
  for (int64_t i = first; i <= last; ++i) {
    if (!goes(i)) {
      if (i % 11 == 0) {
        auto updated = t.update("items", Value::integer(i), {{"name", Value::string(std::format("renamed-{}", i))}});
        ASSERT_TRUE(updated && *updated) << outcome(updated);
      }
      continue;
    }
    auto item = t.remove("items", Value::integer(i));
    ASSERT_TRUE(item && *item) << outcome(item);
    auto user = t.remove("users", Value::string(std::format("u{}@example.org", i)));
    ASSERT_TRUE(user && *user) << outcome(user);
  }
  ASSERT_TRUE(t.commit());
}

TEST(Check, AFileCompactedAfterDeletesChecksClean) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  Database db = open_shop(path);
  ASSERT_NO_FATAL_FAILURE(store_shop(db, 1, 600));
  // Three of every four objects go, from the whole range: most pages of the
  // file end up free, many of them before pages still in use.
  ASSERT_NO_FATAL_FAILURE(thin_shop(db, 1, 600, [](int64_t i) { return i % 4 != 1; }));
  const uint64_t kept = 2 * 150;
  expect_sound(db, kept);
  // Every record, index entry and counter, to be found by key afterwards.
  auto entries = [&](const Database& d) {
    auto read = ReadTxn::begin(d.instance);
    EXPECT_TRUE(read);
    auto c = tree_contents(**read, schema_trees(d.schema->schema));
    EXPECT_TRUE(c);
    return c ? *c : TreeContents{};
  };
  const TreeContents before = entries(db);

  auto report = compact(db.instance, db.schema);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_GT(report->pages_moved, 0u);
  EXPECT_LT(report->bytes_after, report->bytes_before);
  expect_sound(db, kept);
  EXPECT_EQ(entries(db), before);
  EXPECT_TRUE(every_key_gets(db.instance, before));

  // Writing on after compaction, then a cold read of the reopened file.
  ASSERT_NO_FATAL_FAILURE(store_shop(db, 601, 640));
  expect_sound(db, kept + 80);
  const TreeContents after = entries(db);
  ASSERT_TRUE(Database::close(std::exchange(db, Database{})));
  ASSERT_NO_FATAL_FAILURE(wait_for_teardown(path));
  Database again = open_shop(path);
  expect_sound(again, kept + 80);
  EXPECT_EQ(entries(again), after);
  EXPECT_TRUE(every_key_gets(again.instance, after));
}

constexpr PasswordHashing kFastHashing{256, 1, 1};

OpenOptions shop_with(const Secret& secret) {
  OpenOptions options = scenario_options(shop_schema());
  options.password_hashing = kFastHashing;
  if (const SecretKey* key = secret.as_key()) options.set_key(key->view());
  if (const SecretBytes* password = secret.as_password()) options.set_password(password->view());
  return options;
}

TEST(Check, AFileCheckedCleanAfterEachKindOfRekey) {
  struct Case {
    const char* name;
    Secret before;
    Secret after;
  };
  std::vector<Case> cases;
  cases.push_back({"key to key", Secret::key(std::vector<uint8_t>(32, 1)), Secret::key(std::vector<uint8_t>(32, 2))});
  cases.push_back({"key to password", Secret::key(std::vector<uint8_t>(32, 3)), Secret::password(as_bytes("new"))});
  cases.push_back({"password to password", Secret::password(as_bytes("old")), Secret::password(as_bytes("newer"))});
  cases.push_back({"password to key", Secret::password(as_bytes("old")), Secret::key(std::vector<uint8_t>(32, 4))});
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    Database db = open_shop(path, shop_with(c.before));
    ASSERT_NO_FATAL_FAILURE(store_shop(db, 1, 150));
    ASSERT_NO_FATAL_FAILURE(thin_shop(db, 1, 150, [](int64_t i) { return i % 4 == 0; }));
    const uint64_t kept = 2 * (150 - 37);
    auto rekeyed = db.set_key(c.after);
    ASSERT_TRUE(rekeyed) << rekeyed.error().text();
    expect_sound(db, kept);
    ASSERT_NO_FATAL_FAILURE(store_shop(db, 151, 160));
    ASSERT_TRUE(Database::close(std::exchange(db, Database{})));
    Database again = open_shop(path, shop_with(c.after));
    ASSERT_TRUE(again.instance);
    expect_sound(again, kept + 20);
  }
}

}  // namespace
}  // namespace tamsor
