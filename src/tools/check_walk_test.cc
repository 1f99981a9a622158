// The check's walk in page order, which sets leaves aside and reads them
// sorted by page number, adjacent ones with one read, against the walk in
// tree order: the same report on sound files, and on damaged ones a walk in
// page order that gives up, so that the report is exactly the tree order's.
#include <gtest/gtest.h>

#include <cstring>
#include <format>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "support/integrity_fixture.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "tools/check_walk.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using namespace testing;

constexpr uint32_t kPage = 4096;

void expect_same_report(const CheckReport& a, const CheckReport& b) {
  EXPECT_EQ(describe(a), describe(b));
  EXPECT_EQ(a.commit_id, b.commit_id);
  EXPECT_EQ(a.page_count, b.page_count);
  EXPECT_EQ(a.pages_checked, b.pages_checked);
  EXPECT_EQ(a.objects_checked, b.objects_checked);
}

CheckReport check_in(CheckWalk::Order order, const std::shared_ptr<Instance>& instance) {
  auto report = check_database_in_order(order, instance, nullptr);
  EXPECT_TRUE(report) << report.error().text();
  return report ? std::move(*report) : CheckReport{};
}

// The walk alone in page order: whether it went through without giving up,
// and the report of walk, runs and leaks.
struct PageWalk {
  bool went_through = false;
  CheckReport report;
};

PageWalk walk_in_page_order(const std::shared_ptr<Instance>& instance, uint64_t waiting_limit) {
  PageWalk out;
  auto snapshot = ReadTxn::begin(instance);
  EXPECT_TRUE(snapshot);
  if (!snapshot) return out;
  out.report.commit_id = (*snapshot)->commit();
  out.report.page_count = (*snapshot)->record().page_count;
  CheckWalk walk(**snapshot, out.report, CheckWalk::Order::Page, waiting_limit);
  out.went_through = walk.walk_trees();
  if (out.went_through) {
    walk.account_runs();
    walk.sweep_leaks();
  }
  return out;
}

// The walk in tree order alone, for its pages_checked.
uint64_t pages_checked_in_tree_order(const std::shared_ptr<Instance>& instance) {
  auto snapshot = ReadTxn::begin(instance);
  EXPECT_TRUE(snapshot);
  CheckReport report;
  CheckWalk walk(**snapshot, report, CheckWalk::Order::Tree);
  EXPECT_TRUE(walk.walk_trees());
  return report.pages_checked;
}

std::string key_of(int i) { return std::format("key-{:08}", i); }

// A plain file with named trees of two levels: "t" with `keys` entries of
// 100 bytes (every 50th one long enough for an overflow run) written in one
// commit, so that its leaves lie on adjacent pages, and "u" beside it.
void write_trees(const std::string& path, int keys) {
  auto instance = open_database_file(path, OpenOptions());
  ASSERT_TRUE(instance);
  auto txn = WriteTxn::begin(*instance);
  ASSERT_TRUE(txn);
  std::vector<uint8_t> value(100), long_value(9000);
  for (int i = 0; i < keys; ++i) {
    std::vector<uint8_t>& v = i % 50 == 7 ? long_value : value;
    v[0] = uint8_t(i);
    ASSERT_TRUE((*txn)->put(as_bytes(std::string_view("t")), as_bytes(key_of(i)), v));
    if (i % 3 == 0) {
      ASSERT_TRUE((*txn)->put(as_bytes(std::string_view("u")), as_bytes(key_of(i)), value));
    }
  }
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
}

// Where "t" lies, read from its catalog entry.
struct NamedTree {
  PageRef root;
  TreePages pages;
};

NamedTree named_tree(const std::string& path, std::string_view name) {
  NamedTree out;
  auto instance = open_database_file(path, OpenOptions());
  EXPECT_TRUE(instance);
  auto read = ReadTxn::begin(*instance);
  EXPECT_TRUE(read);
  auto cursor = Cursor::range((*instance)->store(), kCatalogTreeId, (*read)->record().catalog_root,
                              KeyBound::included(as_bytes(name)), KeyBound::included(as_bytes(name)), false);
  EXPECT_TRUE(cursor);
  auto item = cursor->next();
  EXPECT_TRUE(item && *item);
  auto d = TreeDescriptor::decode((*item)->value);
  EXPECT_TRUE(d);
  out.root = d->root;
  out.pages = tree_pages((*instance)->store(), d->tree_id, d->root);
  return out;
}

// Points the catalog entry of `name` at a root with a new tag: the catalog
// (one leaf) sealed again, and the commit record pointed at it.
void retag_root(const std::string& path, std::string_view name, const PageTag& tag) {
  const CommitRecord record = published_record(path);
  PageTag catalog_tag = reseal_page(path, record.catalog_root.page, kPage, [&](uint8_t* page) {
    NodeHeader header = read_node_header(page);
    NodeForm form;
    ASSERT_EQ(node_form_of(page[node_page::kKind], header.level, &form), nullptr);
    ASSERT_EQ(header.level, 0) << "the catalog has more than one level";
    for (size_t i = 0; i < header.count; ++i) {
      auto entry = decode_leaf_entry(leaf_layout_of(form), page, kPage, i);
      ASSERT_TRUE(entry);
      if (std::string_view(reinterpret_cast<const char*>(entry->key.data()), entry->key.size()) != name) continue;
      auto d = TreeDescriptor::decode(entry->value.bytes);
      ASSERT_TRUE(d);
      d->root.tag = tag;
      auto bytes = d->encode();
      std::memcpy(const_cast<uint8_t*>(entry->value.bytes.data()), bytes.data(), bytes.size());
    }
  });
  change_published_record(path, [&](CommitRecord& r) { r.catalog_root.tag = catalog_tag; });
}

// Changes the root branch of "t" and seals it and everything above it again.
void change_root(const std::string& path, const NamedTree& t, const std::function<void(uint8_t*)>& change) {
  PageTag tag = reseal_page(path, t.root.page, kPage, change);
  retag_root(path, "t", tag);
}

// Changes leaf `i` of "t"'s root, behind a valid seal.
void change_leaf(const std::string& path, const NamedTree& t, size_t i, const std::function<void(uint8_t*)>& change) {
  auto root = read_bytes_at(path, t.root.page * kPage, kPage);
  const PageRef child = PageRef::decode(root.data() + node_page::kContent + 32 * i);
  PageTag tag = reseal_page(path, child.page, kPage, change);
  change_root(path, t, [&](uint8_t* page) {
    PageRef ref = PageRef::decode(page + node_page::kContent + 32 * i);
    ref.tag = tag;
    ref.encode(page + node_page::kContent + 32 * i);
  });
}

// A leaf of "t" whose two neighbouring pages are leaves too (of "t" or "u"):
// it is read in the middle of a run.
PageNo leaf_inside_a_run(const std::string& path) {
  std::set<PageNo> leaves;
  for (std::string_view name : {"t", "u"}) {
    const NamedTree tree = named_tree(path, name);
    leaves.insert(tree.pages.leaves.begin(), tree.pages.leaves.end());
  }
  for (PageNo p : named_tree(path, "t").pages.leaves) {
    if (leaves.contains(p - 1) && leaves.contains(p + 1)) return p;
  }
  return 0;
}

TEST(CheckWalk, PageOrderGivesTheTreeOrdersReportOnSoundFiles) {
  ScratchDir dir;
  std::vector<std::string> paths;
  paths.push_back(dir.file("trees"));
  ASSERT_NO_FATAL_FAILURE(write_trees(paths.back(), 2000));
  // Objects, deletes, free pages and a file of many commits.
  paths.push_back(dir.file("shop"));
  {
    Database db = open_shop(paths.back());
    ASSERT_TRUE(fill_shop(db, 1, 300));
    std::vector<int64_t> gone;
    for (int64_t i = 5; i < 200; i += 3) gone.push_back(i);
    ASSERT_TRUE(remove_items(db, gone));
    ASSERT_TRUE(fill_shop(db, 301, 340));
  }
  // An encrypted file: each leaf is opened from its own copy of the read.
  paths.push_back(dir.file("encrypted"));
  {
    OpenOptions options = scenario_options(shop_schema());
    std::vector<uint8_t> key(32, 9);
    options.set_key(key);
    Database db = open_shop(paths.back(), options);
    ASSERT_TRUE(fill_shop(db, 1, 200));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    OpenOptions options;
    const std::vector<uint8_t> key(32, 9);
    if (path.ends_with("encrypted")) options.set_key(key);
    auto instance = open_database_file(path, options);
    ASSERT_TRUE(instance) << instance.error().text();
    CheckReport tree = check_in(CheckWalk::Order::Tree, *instance);
    EXPECT_TRUE(tree.sound()) << describe(tree);
    EXPECT_GT(tree.pages_checked, 50u);
    expect_same_report(check_in(CheckWalk::Order::Page, *instance), tree);
    // The walk in page order went through by itself, once with every leaf
    // waiting to the end and once reading them a few at a time.
    for (uint64_t limit : {CheckWalk::kWaitingLimitBytes, uint64_t(1), uint64_t(2000)}) {
      SCOPED_TRACE(limit);
      PageWalk walk = walk_in_page_order(*instance, limit);
      EXPECT_TRUE(walk.went_through);
      EXPECT_TRUE(walk.report.sound()) << describe(walk.report);
      EXPECT_EQ(walk.report.pages_checked, pages_checked_in_tree_order(*instance));
    }
  }
}

// Each fault put into "t": the walk in page order gives up, with every limit,
// and the check's report is exactly the one of the walk in tree order.
TEST(CheckWalk, AFaultMakesThePageOrderGiveWayToTheTreeOrder) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&, const NamedTree&, PageNo inside)> damage;
    std::function<void(const NamedTree&, PageNo inside, const CheckReport&)> expect;
  };
  const std::vector<Case> cases = {
      {"a flipped bit in a leaf read in the middle of a run",
       [](const std::string& path, const NamedTree&, PageNo inside) { flip_page_bit(path, inside, kPage); },
       [](const NamedTree&, PageNo p, const CheckReport& r) {
         ASSERT_FALSE(r.problems.empty());
         EXPECT_EQ(r.problems[0].page, p);
         EXPECT_EQ(r.problems[0].tree, "t");
         EXPECT_NE(r.problems[0].message.find(std::format("is damaged: page {} fails its check", p)),
                   std::string::npos)
             << describe(r);
       }},
      {"a flipped bit in an overflow run",
       [](const std::string& path, const NamedTree& t, PageNo) {
         flip_page_bit(path, t.pages.runs[1].first + 1, kPage);
       },
       [](const NamedTree& t, PageNo, const CheckReport& r) {
         const PageNo p = t.pages.runs[1].first + 1;
         ASSERT_EQ(r.problems.size(), 1u) << describe(r);
         EXPECT_EQ(r.problems[0].page, p);
         EXPECT_NE(r.problems[0].message.find(std::format("page {} fails its check", p)), std::string::npos);
         EXPECT_EQ(r.problems[0].tree, "t");
       }},
      {"a leaf whose first key lies below its separator, behind a valid seal",
       [](const std::string& path, const NamedTree& t, PageNo) {
         change_leaf(path, t, 3, [](uint8_t* page) {
           NodeHeader header = read_node_header(page);
           NodeForm form;
           ASSERT_EQ(node_form_of(page[node_page::kKind], header.level, &form), nullptr);
           auto entry = decode_leaf_entry(leaf_layout_of(form), page, kPage, 0);
           ASSERT_TRUE(entry);
           const_cast<uint8_t*>(entry->key.data())[0] = 'a';  // "aey-..." still sorts below the leaf's second key
         });
       },
       [](const NamedTree&, PageNo, const CheckReport& r) {
         ASSERT_EQ(r.problems.size(), 1u) << describe(r);
         EXPECT_EQ(r.problems[0].message, "holds a key outside the separators on its path");
         EXPECT_EQ(r.problems[0].tree, "t");
       }},
      {"a branch naming one leaf twice",
       [](const std::string& path, const NamedTree& t, PageNo) {
         change_root(path, t, [](uint8_t* page) {
           std::memcpy(page + node_page::kContent + 32 * 5, page + node_page::kContent + 32 * 4, 32);
         });
       },
       [](const NamedTree&, PageNo, const CheckReport& r) {
         ASSERT_GE(r.problems.size(), 2u) << describe(r);
         // Child 5 is walked first: the leaf of child 4 under child 5's separators.
         EXPECT_EQ(r.problems[0].message, "holds a key outside the separators on its path");
         EXPECT_EQ(r.problems[1].message, "is used twice");
         EXPECT_EQ(r.problems[1].page, r.problems[0].page);
         EXPECT_NE(r.problems.back().message.find("pages were not reached"), std::string::npos);
       }},
      {"a leaf outside the file",
       [](const std::string& path, const NamedTree& t, PageNo) {
         change_root(path, t, [](uint8_t* page) {
           PageRef ref = PageRef::decode(page + node_page::kContent + 32 * 2);
           ref.page = 1 << 30;
           ref.encode(page + node_page::kContent + 32 * 2);
         });
       },
       [](const NamedTree&, PageNo, const CheckReport& r) {
         ASSERT_FALSE(r.problems.empty());
         EXPECT_EQ(r.problems[0].page, uint64_t(1) << 30) << describe(r);
         EXPECT_EQ(r.problems[0].message.rfind("lies outside the ", 0), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("f" + std::to_string(&c - cases.data()));
    ASSERT_NO_FATAL_FAILURE(write_trees(path, 2000));
    const NamedTree t = named_tree(path, "t");
    ASSERT_GT(t.pages.leaves.size(), 10u);
    ASSERT_GT(t.pages.runs.size(), 2u);
    ASSERT_EQ(t.pages.branches.size(), 1u) << "\"t\" is not a tree of two levels";
    const PageNo inside = leaf_inside_a_run(path);
    ASSERT_NE(inside, 0u);
    ASSERT_NO_FATAL_FAILURE(c.damage(path, t, inside));
    auto instance = open_database_file(path, OpenOptions());
    ASSERT_TRUE(instance);
    CheckReport tree = check_in(CheckWalk::Order::Tree, *instance);
    c.expect(t, inside, tree);
    auto checked = check_database(*instance);
    ASSERT_TRUE(checked);
    expect_same_report(*checked, tree);
    for (uint64_t limit : {CheckWalk::kWaitingLimitBytes, uint64_t(1)}) {
      PageWalk walk = walk_in_page_order(*instance, limit);
      EXPECT_FALSE(walk.went_through) << limit;
      EXPECT_TRUE(walk.report.problems.empty()) << describe(walk.report);
    }
  }
}

}  // namespace
}  // namespace tamsor
