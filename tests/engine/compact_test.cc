// Tree repack, tail relocation and online compaction: random trees rebuilt
// with their entries unchanged, files that shrink while other processes read
// and write, and crash images taken at the writes of a compaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <map>
#include <random>

#include "btree/repack.h"
#include "database/compact.h"
#include "database/new_database.h"
#include "database/open_file.h"
#include "database/upgrade.h"
#include "support/crash_files.h"
#include "support/file_walk.h"
#include "support/memory_file.h"
#include "support/peer_process.h"
#include "support/instance_teardown.h"
#include "support/test_paths.h"
#include "support/tree_lookups.h"
#include "support/write_txn_peer.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using Entries = std::map<std::string, std::string>;
using Contents = std::map<std::string, Entries>;  // tree -> entries

// The view refers to the caller's bytes. A temporary such as B(std::format(...)) lasts only to the
// end of the full expression, so use the view within that call.
ByteView B(std::string_view s) { return as_bytes(s); }

// Copies a tree's entries out through a walk of the store. A null walk gives an empty map, so a
// caller cannot tell an absent tree from an empty one.
Result<Entries> scan_tree(TreeStore& store, std::string_view tree) {
  Entries out;
  TAMSOR_ASSIGN_OR_RETURN(TreeWalk walk, store.scan(B(tree)));
  if (!walk) return out;
  std::string previous;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(auto item, walk->next());
    if (!item) break;
    std::string key(item->key.begin(), item->key.end());
    // The map would sort the keys and drop a duplicate in silence, so order is checked here, on
    // the raw walk. The test for an empty map lets a first key of length 0 through, which would
    // otherwise compare equal to the initial `previous`.
    if (!out.empty() && key <= previous) return fail(Error::internal("keys out of order"));
    // Copied before the key is moved into the map on the next line.
    previous = key;
    out.emplace(std::move(key), std::string(item->value.begin(), item->value.end()));
  }
  return out;
}

// Trees without entries are left out of the result, so two results compare equal whether a tree is
// empty or missing, and indexing with a missing name gives an empty map. A failed read is recorded
// as a test failure and the rest is still returned.
Contents read_contents(const std::shared_ptr<Instance>& instance, const std::vector<std::string>& trees) {
  Contents out;
  auto read = ReadTxn::begin(instance);
  EXPECT_TRUE(read) << read.error().text();
  if (!read) return out;
  for (const auto& t : trees) {
    auto entries = scan_tree(**read, t);
    EXPECT_TRUE(entries) << entries.error().text();
    if (entries && !entries->empty()) out[t] = *entries;
  }
  return out;
}

// The problem a walk of the published commit finds, or "".
std::string walk_published(const std::shared_ptr<Instance>& instance) {
  // The read transaction stays open until the walk is done, so the record and the pages it leads
  // to belong to one snapshot. An error from begin is returned as the problem, so callers that
  // compare with "" see it too.
  auto read = ReadTxn::begin(instance);
  if (!read) return read.error().text();
  testing::FileWalk walk(instance->store(), (*read)->record().page_count);
  return walk.check((*read)->record());
}

// A value of one of the size classes: short inline, long inline, and
// overflow runs of one page, a few pages and many.
std::string random_value(std::mt19937_64& rng) {
  static const size_t sizes[] = {0, 1, 17, 300, 1100, 4024, 4025, 9000, 70000};
  size_t size = sizes[rng() % std::size(sizes)];
  // About half the draws are replaced by a length of 0 to 199, so each size of the table is used
  // as it stands in about one draw of 18. That keeps runs of 70000 bytes present but rare.
  if (rng() % 2) size = rng() % 200;
  return std::string(size, char('a' + rng() % 26));
}

std::string random_key(std::mt19937_64& rng) {
  std::string key = std::format("{:08}", rng() % 100000000);
  // One key in eight grows by up to 399 bytes, which varies how many entries fit a node. Keys may
  // repeat; a test must then treat the second put as an overwrite.
  if (rng() % 8 == 0) key += std::string(rng() % 400, 'k');
  return key;
}

// Leaves of an in-memory tree in key order; every branch has two children
// at least.
void collect_leaves(const DirtyNode& node, std::vector<const DirtyNode*>& leaves) {
  // Goes down depth first, children from left to right, which gives the leaves in key order. A
  // fatal assertion returns from the current call only, so after a failure the list may be
  // incomplete.
  if (node.leaf) {
    leaves.push_back(&node);
    return;
  }
  EXPECT_GE(node.children.size(), 2u) << "a branch with a lone child";
  for (const Child& c : node.children) {
    ASSERT_TRUE(c.is_owned()) << "a repacked tree points at an old page";
    collect_leaves(*c.node, leaves);
  }
}

// A leaf counts as full when the first entry of the next leaf would not have fitted into it. The
// last leaf has no successor and may be partly filled. The tree must still be in memory, so call
// this after the repack and before the commit.
void expect_full_leaves(const Child& root, size_t page_size) {
  if (root.is_none()) return;
  ASSERT_TRUE(root.is_owned());
  std::vector<const DirtyNode*> leaves;
  collect_leaves(*root.node, leaves);
  for (size_t i = 0; i + 1 < leaves.size(); ++i) {
    auto next = leaves[i + 1]->entry(0);
    ASSERT_TRUE(next);
    // The size is worked out in the layout of the leaf that would receive the entry, since that is
    // the leaf whose capacity is tested.
    const size_t more = packed_entry_size(leaves[i]->layout, next->key.size(), next->value);
    EXPECT_GT(leaves[i]->fill() + more, node_page::capacity(page_size))
        << "leaf " << i << " of " << leaves.size() << " is not full";
  }
}

// One way of bringing a tree to the repack. `upgrade_before` takes effect only with `in_memory`
// false, because the upgrade runs after the first commit, and it starts from plain leaves only
// with `format6` false.
struct RepackCase {
  const char* name;
  bool format6;
  bool upgrade_before;  // stored leaves in the plain form, repacked as varint
  bool in_memory;       // repacked in the transaction that wrote it
};

// Builds a random tree beside a model map, repacks it, then compares the two at three points:
// inside the open transaction, after the commit, and after the file is closed and opened again.
TEST(TreeRepack, RandomTreesKeepTheirEntriesInFullLeaves) {
  const RepackCase cases[] = {
      {"varint leaves", true, false, false},
      {"plain leaves", false, false, false},
      {"plain leaves repacked as varint", false, true, false},
      {"a tree still in memory", true, false, true},
  };
  for (const RepackCase& c : cases) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::format("{}, seed {}", c.name, seed));
      // The generator depends on the seed alone, so every case sees the same keys, values and
      // deletions for a given seed and differs only in leaf form and in where the tree lives.
      std::mt19937_64 rng(seed * 7919);
      testing::ScratchDir dir;
      const std::string path = dir.file("db");
      OpenOptions options;
      options.upgrade_format = c.format6;
      auto opened = open_database_file(path, options);
      ASSERT_TRUE(opened) << opened.error().text();
      std::shared_ptr<Instance> instance = *opened;
      Entries model;
      auto txn = WriteTxn::begin(instance);
      ASSERT_TRUE(txn);
      // Seed 1 gives 0 to 4 puts, to reach the absent, empty and single-leaf trees; the other
      // seeds give 500 to 2999.
      const int n = seed == 1 ? int(rng() % 5) : 500 + int(rng() % 2500);
      for (int i = 0; i < n; ++i) {
        std::string k = random_key(rng), v = random_value(rng);
        ASSERT_TRUE((*txn)->put(B("t"), B(k), B(v)));
        model[k] = v;
      }
      // Drops about a third of the keys from tree and model together, leaving gaps for the repack
      // to close. Each delete must report that it found its key.
      for (auto it = model.begin(); it != model.end();) {
        if (rng() % 3 == 0) {
          auto gone = (*txn)->delete_key(B("t"), B(it->first), DeleteMode::IfPresent);
          ASSERT_TRUE(gone && *gone);
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      // Committing and starting anew makes the repack read stored pages; an in-memory case skips
      // this and repacks the nodes its own puts made. The upgrade sits between the two, when the
      // test holds no write transaction.
      if (!c.in_memory) {
        ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
        if (c.upgrade_before) {
          ASSERT_TRUE(upgrade_format(instance));
        }
        txn = WriteTxn::begin(instance);
        ASSERT_TRUE(txn);
      }
      auto tree = WriteTxnTestPeer::tree(**txn, "t", false);
      ASSERT_TRUE(tree);
      // A null tree is right only if nothing is in the model, as when seed 1 draws no puts. The
      // transaction is then dropped without a commit.
      if (*tree == nullptr) {
        ASSERT_TRUE(model.empty());
        continue;
      }
      ASSERT_TRUE((*txn)->repack_tree(B("t")));
      // The tree pointer was taken before the repack and is read again here, so this relies on the
      // repack replacing the root within the same tree object.
      expect_full_leaves((*tree)->root, (*txn)->store().pager->page_size());
      auto inside = scan_tree(**txn, "t");
      ASSERT_TRUE(inside) << inside.error().text();
      EXPECT_EQ(*inside, model);
      ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
      EXPECT_EQ(walk_published(instance), "");
      EXPECT_EQ(read_contents(instance, {"t"})["t"], model);
      // Both this copy and the one in `opened` hold the instance. Each must be released before the
      // wait for teardown, or the instance would stay alive and the next open would not start
      // cold.
      instance.reset();
      opened->reset();
      ASSERT_NO_FATAL_FAILURE(testing::wait_for_teardown(path));
      auto cold = open_database_file(path, options);
      ASSERT_TRUE(cold) << cold.error().text();
      EXPECT_EQ(walk_published(*cold), "");
      EXPECT_EQ(read_contents(*cold, {"t"})["t"], model);
      // A scan finds every entry whatever the branches say; a get only
      // through the right separators.
      EXPECT_TRUE(testing::every_key_gets(*cold, "t", model));
    }
  }
}

// Keys of 900 bytes: four entries fill a leaf and five children a branch, so
// six leaves would leave a lone child in a second branch; the last two
// branches share the six instead.
TEST(TreeRepack, NoLevelEndsWithALoneChild) {
  // The 24 entries make 24 / 4 = 6 leaves. Filling branches to five children would split them 5
  // and 1; the expected split is 4 and 2, under a root of two children.
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened);
  auto txn = WriteTxn::begin(*opened);
  ASSERT_TRUE(txn);
  Entries model;
  for (int i = 0; i < 24; ++i) {
    // Three digits and 897 filler bytes make 900. The digits come first, so the keys sort in the
    // order of `i`.
    std::string key = std::format("{:03}", i) + std::string(897, 'k');
    ASSERT_TRUE((*txn)->put(B("t"), B(key), B("0123456789")));
    model[key] = "0123456789";
  }
  auto tree = WriteTxnTestPeer::tree(**txn, "t", false);
  ASSERT_TRUE(tree && *tree);
  ASSERT_TRUE((*txn)->repack_tree(B("t")));
  const Child& root = (*tree)->root;
  ASSERT_TRUE(root.is_owned());
  ASSERT_FALSE(root.node->leaf);
  // Two levels of branches lie above the leaves: the root and the two branches that share the six
  // leaves.
  EXPECT_EQ(root.node->level, 2);
  ASSERT_EQ(root.node->children.size(), 2u);
  EXPECT_EQ(root.node->children[0].node->children.size(), 4u);
  EXPECT_EQ(root.node->children[1].node->children.size(), 2u);
  expect_full_leaves(root, 4096);
  EXPECT_TRUE(testing::every_key_gets(**txn, "t", model));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  EXPECT_EQ(read_contents(*opened, {"t"})["t"], model);
  EXPECT_TRUE(testing::every_key_gets(*opened, "t", model));
  EXPECT_EQ(walk_published(*opened), "");
  opened->reset();
  ASSERT_NO_FATAL_FAILURE(testing::wait_for_teardown(path));
  auto cold = open_database_file(path, {});
  ASSERT_TRUE(cold) << cold.error().text();
  EXPECT_EQ(read_contents(*cold, {"t"})["t"], model);
  EXPECT_TRUE(testing::every_key_gets(*cold, "t", model));
}

TEST(TreeRepack, ListsEveryTreeInByteOrder) {
  testing::ScratchDir dir;
  auto opened = open_database_file(dir.file("db"), {});
  ASSERT_TRUE(opened);
  auto txn = WriteTxn::begin(*opened);
  ASSERT_TRUE(txn);
  // The length is given because the name starts with a zero byte; built from the literal alone,
  // the string would end there and be empty.
  const std::string engine_name("\0meta", 5);
  for (std::string name : {std::string("b"), std::string("a"), engine_name, std::string("\xc3\xa9t\xc3\xa9")})
    ASSERT_TRUE((*txn)->put(B(name), B("k"), B("v")));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  auto read = ReadTxn::begin(*opened);
  ASSERT_TRUE(read);
  auto names = list_trees((*opened)->store(), (*read)->record().catalog_root);
  ASSERT_TRUE(names) << names.error().text();
  // The names went in out of order and must come back sorted as unsigned bytes: 0x00, then 0x61,
  // 0x62 and 0xc3. A comparison of signed chars would put the last one first.
  EXPECT_EQ(*names, (std::vector<std::string>{engine_name, "a", "b", "\xc3\xa9t\xc3\xa9"}));
  read->reset();

  // A name that is not UTF-8 is a damaged catalog.
  txn = WriteTxn::begin(*opened);
  ASSERT_TRUE(txn);
  // Neither byte can occur in UTF-8. The put and the commit must both succeed with this name, so
  // that the error comes from listing the catalog.
  ASSERT_TRUE((*txn)->put(B("\xff\xfe"), B("k"), B("v")));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  read = ReadTxn::begin(*opened);
  ASSERT_TRUE(read);
  names = list_trees((*opened)->store(), (*read)->record().catalog_root);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().code(), ErrorCode::Corrupted);
  EXPECT_EQ(names.error().text(),
            std::format("`{}` is damaged: the catalog: a tree name is not UTF-8", (*opened)->path()));
}

// A run has at least one page even when its length is 0, so the page count cannot be taken from
// the length alone. The run is written and read back in one transaction that is never committed.
TEST(OverflowRun, AnEmptyValueTakesOnePageAndReadsBack) {
  testing::ScratchDir dir;
  auto opened = open_database_file(dir.file("db"), {});
  ASSERT_TRUE(opened);
  auto txn = WriteTxn::begin(*opened);
  ASSERT_TRUE(txn);
  auto run = write_overflow((*txn)->store(), WriteTxnTestPeer::space(**txn), 16, {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->pages, 1u);
  EXPECT_EQ(run->length, 0u);
  auto back = read_overflow(*(*txn)->store().pager, *run, 16);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->empty());
}

// A value of length 0 kept in an overflow run (as another writer may store
// it) moves to a run of one page that reads back empty.
TEST(TailRelocation, AnEmptyOverflowValueMovesToARunOfOnePage) {
  testing::ScratchDir dir;
  auto opened = open_database_file(dir.file("db"), {});
  ASSERT_TRUE(opened);
  std::shared_ptr<Instance> instance = *opened;
  {
    // Free pages low in the file.
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    // These pages come before those of the later work and are given up when the tree is dropped.
    // Relocation needs room below the run, or it would have nowhere lower to put it.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE((*txn)->put(B("gone"), B(std::format("{:04}", i)), B(std::string(3000, 'g'))));
    ASSERT_TRUE((*txn)->put(B("t"), B("a"), B("1")));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->drop_tree(B("gone")));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    ASSERT_TRUE(commit_empty_twice(instance, nullptr));
  }
  auto txn = WriteTxn::begin(instance);
  ASSERT_TRUE(txn);
  const NodeStore& store = (*txn)->store();
  SpaceMap& space = WriteTxnTestPeer::space(**txn);
  auto tree = WriteTxnTestPeer::tree(**txn, "t", false);
  ASSERT_TRUE(tree && *tree);
  // The run is placed by hand at the end of the file, so that it starts exactly at the limit later
  // given to relocate_tree and has to move.
  auto end = space.allocate_at_end(1);
  ASSERT_TRUE(end);
  auto run = write_overflow_at(store, space, (*tree)->tree_id, *end, {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->pages, 1u);
  auto leaf = load_for_change(store, space, (*tree)->root, (*tree)->tree_id, false, 0);
  ASSERT_TRUE(leaf);
  // Position 1 follows the key "a" and keeps the leaf in order. Inserting straight into the leaf
  // bypasses put, so the entry count of the tree has to be raised by hand as well.
  ASSERT_TRUE(leaf_insert_entry(**leaf, 1, B("empty"), LeafValue::overflow_ref(*run)));
  (*tree)->entry_count += 1;

  auto moved = (*txn)->relocate_tree(B("t"), *end);
  ASSERT_TRUE(moved) << moved.error().text();
  // The one page counted is that of the empty run; a count derived from its length would be 0.
  EXPECT_EQ(*moved, 1u);
  auto entry = (*tree)->root.node->entry(1);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->value.overflow);
  EXPECT_LT(entry->value.ref.first, *end);
  EXPECT_EQ(entry->value.ref.pages, 1u);
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));

  auto read = ReadTxn::begin(instance);
  ASSERT_TRUE(read);
  auto got = (*read)->get(B("t"), B("empty"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_TRUE((*got)->empty());
  read->reset();
  EXPECT_EQ(walk_published(instance), "");
}

// The cases mark out both limits. Saving one node is not enough (11 to 10, 1 to 0). Saving two is
// enough out of 3 or 2 but not out of 30, while saving four out of 40, a tenth, is.
TEST(Compaction, TheRepackRule) {
  struct Case {
    uint64_t nodes, needed;
    bool repack;
  };
  for (Case c : {Case{3, 1, true}, Case{11, 10, false}, Case{30, 28, false}, Case{40, 36, true}, Case{1, 0, false},
                 Case{2, 0, true}}) {
    EXPECT_EQ(repack_pays(c.nodes, c.needed), c.repack) << c.nodes << " nodes needing " << c.needed;
  }
}

TEST(Compaction, AFreshFileMovesNothing) {
  testing::ScratchDir dir;
  auto opened = open_database_file(dir.file("db"), {});
  ASSERT_TRUE(opened);
  auto report = compact(*opened, nullptr);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->pages_moved, 0u);
  // A new file is a single page of 4096 bytes, so there is nothing to relocate.
  EXPECT_EQ(report->bytes_before, 4096u);
  EXPECT_EQ(walk_published(*opened), "");
}

// Fills tree "t" with `n` records (every 100th a long one), then deletes
// every other one; the entries that stay.
Entries fill_and_thin(const std::shared_ptr<Instance>& instance, int n) {
  // Commits in batches of at most 5000 puts, then deletes the even records in one transaction,
  // which leaves holes all through the tree instead of one free stretch.
  Entries kept;
  for (int start = 0; start < n; start += 5000) {
    auto txn = WriteTxn::begin(instance);
    EXPECT_TRUE(txn);
    for (int i = start; i < std::min(n, start + 5000); ++i) {
      std::string k = std::format("r{:07}", i);
      // Long records have i % 100 == 1 and are therefore odd, so they all survive the thinning.
      // Their lengths run from 6000 to 8999 bytes; record 101 has 6101.
      std::string v = i % 100 == 1 ? std::string(static_cast<size_t>(6000 + i % 3000), char('A' + i % 26))
                                   : std::string(100, char('a' + i % 26));
      EXPECT_TRUE((*txn)->put(B("t"), B(k), B(v)));
      if (i % 2 == 1) kept[k] = v;
    }
    EXPECT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  auto txn = WriteTxn::begin(instance);
  EXPECT_TRUE(txn);
  for (int i = 0; i < n; i += 2)
    EXPECT_TRUE((*txn)->delete_key(B("t"), B(std::format("r{:07}", i)), DeleteMode::IfPresent));
  EXPECT_TRUE(WriteTxn::commit(std::move(*txn)));
  return kept;
}

// The keys fill_and_thin deleted.
std::vector<std::string> thinned_keys(int n) {
  // These are the even numbers, the exact complement of what fill_and_thin returns, provided that
  // both get the same `n`.
  std::vector<std::string> keys;
  for (int i = 0; i < n; i += 2) keys.push_back(std::format("r{:07}", i));
  return keys;
}

TEST(Compaction, AThinnedFileShrinksAndKeepsEveryEntry) {
  for (bool format6 : {true, false}) {
    SCOPED_TRACE(format6 ? "format 6" : "format 5");
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    OpenOptions options;
    options.upgrade_format = format6;
    auto opened = open_database_file(path, options);
    ASSERT_TRUE(opened);
    const Entries kept = fill_and_thin(*opened, 20000);
    auto report = compact(*opened, nullptr);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->bytes_before % 4096, 0u);
    EXPECT_LT(report->bytes_after, report->bytes_before * 7 / 10)
        << report->bytes_before << " -> " << report->bytes_after;
    EXPECT_GT(report->pages_moved, 0u);
    // The size on disk must already match the report, so the file has to be cut before compact
    // returns.
    EXPECT_EQ(std::filesystem::file_size(path), report->bytes_after);
    EXPECT_EQ(walk_published(*opened), "");
    EXPECT_EQ(read_contents(*opened, {"t"})["t"], kept);
    EXPECT_TRUE(testing::every_key_gets(*opened, "t", kept, thinned_keys(20000)));
    opened->reset();
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_teardown(path));
    auto cold = open_database_file(path, options);
    ASSERT_TRUE(cold);
    EXPECT_EQ(walk_published(*cold), "");
    EXPECT_EQ(read_contents(*cold, {"t"})["t"], kept);
    EXPECT_TRUE(testing::every_key_gets(*cold, "t", kept, thinned_keys(20000)));
  }
}

TEST(Compaction, APinnedReaderInAnotherProcessAndAWriterGoOn) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.busy_timeout = std::chrono::seconds(20);
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened);
  Entries kept = fill_and_thin(*opened, 12000);
  testing::PeerProcess reader({testing::test_program("db_peer"), "read", path});
  // Waiting for this line makes sure the reader is up and has its entry count before the
  // compaction starts.
  ASSERT_EQ(reader.read_line(), std::format("ready {}", kept.size()));
  // A writer in another process commits while compaction runs.
  testing::PeerProcess writer({testing::test_program("db_peer"), "commit", path, "60"});
  // With a snapshot held elsewhere, compaction must succeed but need not shrink the file, so no
  // size is checked here.
  auto pinned = compact(*opened, nullptr);
  ASSERT_TRUE(pinned) << pinned.error().text();
  reader.send_line("check");
  EXPECT_EQ(reader.read_line(), "same");
  EXPECT_EQ(writer.read_line(), "done");
  EXPECT_EQ(writer.wait(), 0);
  reader.send_line("check");
  EXPECT_EQ(reader.read_line(), "same");
  // The reader must have exited before the second compaction, so its end is awaited and not just
  // requested.
  reader.close_input();
  EXPECT_EQ(reader.wait(), 0);

  // The snapshot has ended: its pages can go now.
  auto alone = compact(*opened, nullptr);
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_LT(alone->bytes_after, alone->bytes_before);
  // Measured against the size before the first compaction, since that one may already have freed
  // part of the space.
  EXPECT_LT(alone->bytes_after, pinned->bytes_before * 7 / 10);
  auto contents = read_contents(*opened, {"t", "peer"});
  EXPECT_EQ(contents["t"], kept);
  // The writer was started with the argument 60, and none of its commits may be lost to the
  // compaction running beside it.
  EXPECT_EQ(contents["peer"].size(), 60u);
  EXPECT_EQ(walk_published(*opened), "");
  EXPECT_TRUE(testing::every_key_gets(*opened, "t", kept, thinned_keys(12000)));
  EXPECT_TRUE(testing::every_key_gets(*opened, "peer", contents["peer"]));
  opened->reset();
  ASSERT_NO_FATAL_FAILURE(testing::wait_for_teardown(path));
  auto cold = open_database_file(path, options);
  ASSERT_TRUE(cold) << cold.error().text();
  EXPECT_EQ(read_contents(*cold, {"t", "peer"}), contents);
  EXPECT_TRUE(testing::every_key_gets(*cold, "t", kept, thinned_keys(12000)));
  EXPECT_TRUE(testing::every_key_gets(*cold, "peer", contents["peer"]));
}

TEST(Compaction, EveryCrashImageRecoversASoundCommitWithAllData) {
  testing::ScratchDir dir;
  OpenOptions options;
  // Far longer than the test runs, so nothing timed by this delay falls due in the middle of it.
  options.deferred_delay = std::chrono::hours(24);
  auto image = make_new_file_image("mem", options);
  ASSERT_TRUE(image);
  auto memory = testing::MemoryFile::make(image->page);
  std::mt19937_64 rng(3);
  // Switches the checks on for the compaction alone. It is raised only after `kept` and `sample`
  // are filled, because the callback reads both by reference.
  bool watching = false;
  Entries kept, sample;
  uint64_t events = 0, checked = 0;
  auto before = [&] {
    // Checks every second event while watching. Events 2 and 4 take a random image, event 6 the
    // one whose predicate accepts every index, and so on in steps of six.
    if (!watching || ++events % 2 != 0) return;
    // Off while an image is examined and on again as the last step. A fatal assertion returns
    // before that step, so the first such failure ends the checks.
    watching = false;
    auto crashed =
        events % 6 == 0 ? memory->crash_image([](size_t) { return true; }) : memory->random_crash_image(rng());
    // The image gets a file and a lock of its own, so recovery and the put below leave the file
    // under compaction untouched.
    auto mem = testing::MemoryFile::make(crashed);
    auto reopened =
        open_instance(testing::alone_locks(dir.file("check.lock")), mem->open(), false, "image", options, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().text();
    ++checked;
    // Compaction changes no entry, so the contents must equal `kept` whichever commit the image
    // recovers to.
    EXPECT_EQ(read_contents(*reopened, {"t"})["t"], kept);
    // Every tenth key by get on each image (a wrong separator misplaces
    // whole stretches of keys); every key on the finished file below.
    EXPECT_TRUE(testing::every_key_gets(*reopened, "t", sample));
    EXPECT_EQ(walk_published(*reopened), "");
    auto txn = WriteTxn::begin(*reopened);
    ASSERT_TRUE(txn) << txn.error().text();
    // Shows that the recovered file still takes a commit. It comes last because the extra key
    // would upset the comparison with `kept`.
    ASSERT_TRUE((*txn)->put(B("t"), B("after"), B("crash")));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    watching = true;
  };
  auto watched = std::make_shared<testing::WatchedFile>(memory->open(), before);
  auto opened = open_instance(testing::alone_locks(dir.file("work.lock")), watched, false, "mem", options, nullptr);
  ASSERT_TRUE(opened) << opened.error().text();
  kept = fill_and_thin(*opened, 4000);
  // Thinning 4000 records leaves 2000, of which every tenth is sampled: 200 gets for each image.
  size_t nth = 0;
  for (const auto& entry : kept)
    if (nth++ % 10 == 0) sample.insert(entry);
  watching = true;
  auto report = compact(*opened, nullptr);
  watching = false;
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_LT(report->bytes_after, report->bytes_before);
  // Keeps the test from passing with hardly any image examined: more than 20 checks take at least
  // 42 events.
  EXPECT_GT(checked, 20u);
  EXPECT_TRUE(testing::every_key_gets(*opened, "t", kept, thinned_keys(4000)));
  // The finished file, read cold.
  opened->reset();
  auto finished = testing::MemoryFile::make(memory->crash_image([](size_t) { return true; }));
  auto cold =
      open_instance(testing::alone_locks(dir.file("cold.lock")), finished->open(), false, "cold", options, nullptr);
  ASSERT_TRUE(cold) << cold.error().text();
  EXPECT_EQ(read_contents(*cold, {"t"})["t"], kept);
  EXPECT_TRUE(testing::every_key_gets(*cold, "t", kept, thinned_keys(4000)));
}

}  // namespace
}  // namespace tamsor
