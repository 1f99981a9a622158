// The read path's shortcuts against the general path they skip: a snapshot's
// remembered branches against fresh lookups while a writer commits.
#include <gtest/gtest.h>

#include <format>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "btree/branch_memo.h"
#include "btree/tree.h"
#include "database/open_file.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

ByteView B(std::string_view s) { return as_bytes(s); }
std::string key_of(int i) { return std::format("key{:06}", i); }
std::string value_of(int i, int round) { return std::format("value {} of {:06} ", round, i) + std::string(90, 'v'); }

using Model = std::map<std::string, std::string>;

// Every key of the model and some absent ones, read with get on the
// snapshot, must give the model's value.
void expect_reads_match(ReadTxn& read, const Model& model, std::mt19937& rng, int reads) {
  std::uniform_int_distribution<int> pick(0, 24999);
  for (int n = 0; n < reads; ++n) {
    const std::string key = key_of(pick(rng));
    auto got = read.get(B("t"), B(key));
    ASSERT_TRUE(got) << got.error().text();
    auto it = model.find(key);
    if (it == model.end()) {
      EXPECT_FALSE(*got) << key;
    } else {
      ASSERT_TRUE(*got) << key;
      EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), it->second) << key;
    }
  }
}

// The same snapshot through a cursor, which descends through the shared
// cache only.
Model scanned(ReadTxn& read) {
  Model out;
  auto cursor = read.scan(B("t"));
  EXPECT_TRUE(cursor && *cursor);
  if (!cursor || !*cursor) return out;
  for (;;) {
    auto item = (*cursor)->next();
    EXPECT_TRUE(item) << item.error().text();
    if (!item || !*item) break;
    out.emplace(std::string((*item)->key.begin(), (*item)->key.end()),
                std::string((*item)->value.begin(), (*item)->value.end()));
  }
  return out;
}

// Each test opens one file with the cache size of its parameter.
class ReadPath : public ::testing::TestWithParam<uint64_t> {
 protected:
  auto open_db() {
    OpenOptions options;
    options.cache_size = GetParam();
    return open_database_file(dir_.file("db"), options);
  }

 private:
  testing::ScratchDir dir_;
};

// Snapshots taken between commits that rewrite, insert and delete across the
// whole tree (so that every branch is rewritten) read through their memos
// what a fresh scan of the same snapshot gives, while newer commits land.
TEST_P(ReadPath, RememberedBranchesReadWhatFreshLookupsRead) {
  auto db = open_db();
  ASSERT_TRUE(db) << db.error().text();
  std::mt19937 rng(7);
  Model model;
  std::vector<std::pair<std::unique_ptr<ReadTxn>, Model>> snapshots;
  for (int round = 0; round < 6; ++round) {
    auto txn = WriteTxn::begin(*db);
    ASSERT_TRUE(txn) << txn.error().text();
    for (int i = round % 3; i < 25000; i += 2 + round % 2) {
      if (round > 0 && i % 7 == round) {
        ASSERT_TRUE((*txn)->delete_key(B("t"), B(key_of(i)), DeleteMode::IfPresent));
        model.erase(key_of(i));
      } else {
        ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i, round))));
        model[key_of(i)] = value_of(i, round);
      }
    }
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    auto read = ReadTxn::begin(*db);
    ASSERT_TRUE(read) << read.error().text();
    snapshots.emplace_back(std::move(*read), model);
    // Every older snapshot, its branches remembered from earlier rounds, is
    // read again after this commit.
    for (auto& [snapshot, expected] : snapshots) {
      expect_reads_match(*snapshot, expected, rng, 3000);
      if (HasFailure()) return;
    }
  }
  for (auto& [snapshot, expected] : snapshots) EXPECT_EQ(scanned(*snapshot), expected);
}

// Threads sharing one snapshot: one of them descends through the memo, the
// others through the shared cache, and all read the same values.
TEST_P(ReadPath, ThreadsSharingASnapshotReadTheSameValues) {
  auto db = open_db();
  ASSERT_TRUE(db) << db.error().text();
  Model model;
  auto txn = WriteTxn::begin(*db);
  ASSERT_TRUE(txn);
  for (int i = 0; i < 25000; i += 2) {
    ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i, 0))));
    model[key_of(i)] = value_of(i, 0);
  }
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  auto read = ReadTxn::begin(*db);
  ASSERT_TRUE(read);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      expect_reads_match(**read, model, rng, 4000);
    });
  }
  for (auto& t : threads) t.join();
}

INSTANTIATE_TEST_SUITE_P(CacheSizes, ReadPath,
                         ::testing::Values(uint64_t(0), uint64_t(256) << 10, uint64_t(32) << 20),
                         [](const auto& param_info) { return std::format("cache{}", param_info.param); });

// A remembered branch is still checked against what its parent expects, as
// a node from the cache is: reached for another tree, it is refused.
TEST(BranchMemoTest, ARememberedBranchIsCheckedLikeACachedOne) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto db = open_database_file(path, {});
  ASSERT_TRUE(db);
  auto txn = WriteTxn::begin(*db);
  ASSERT_TRUE(txn);
  for (int i = 0; i < 25000; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i, 0))));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  auto read = ReadTxn::begin(*db);
  ASSERT_TRUE(read);
  auto cursor = (*read)->scan(B("t"));
  ASSERT_TRUE(cursor && *cursor);
  const NodeRef root = (*cursor)->top_node();
  ASSERT_GE(root.level(), 2) << "the tree needs branches below its root";
  const TreeId tree = (*cursor)->tree_id();
  const NodeStore& store = (*cursor)->node_store();

  BranchMemo memo(64);
  auto first = node_child(store, root, tree, 0, &memo);
  ASSERT_TRUE(first) << first.error().text();
  const PageRef ref = root.stored()->child_ref(0);
  ASSERT_NE(memo.find(ref), nullptr);
  auto again = node_child(store, root, tree, 0, &memo);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stored().get(), first->stored().get()) << "the remembered node itself";

  auto other_tree = node_child(store, root, tree + 1, 0, &memo);
  ASSERT_FALSE(other_tree);
  EXPECT_EQ(other_tree.error().code(), ErrorCode::Corrupted);
  EXPECT_EQ(other_tree.error().text(),
            std::format("`{}` is damaged: page {}: belongs to another tree than its parent's", path, ref.page));
}

TEST(BranchMemoTest, FindsOnlyTheExactReferenceAndGrowsToItsBound) {
  Node* node = new Node();
  node->form = NodeForm::Branch;
  NodePtr held(node);
  PageRef ref;
  ref.page = 5;
  ref.commit = 3;
  ref.tag.fill(0x11);

  BranchMemo none(0);
  none.remember(ref, held);
  EXPECT_EQ(none.find(ref), nullptr) << "a memo of no slots keeps nothing";

  BranchMemo memo(64);
  memo.remember(ref, held);
  ASSERT_NE(memo.find(ref), nullptr);
  for (auto change : {0, 1, 2}) {
    PageRef other = ref;
    if (change == 0) other.commit = 4;
    if (change == 1) other.tag[15] ^= 1;
    if (change == 2) other.page += BranchMemo::kFirstSlots;  // the same slot
    EXPECT_EQ(memo.find(other), nullptr) << change;
  }
  EXPECT_EQ(memo.slot_count(), BranchMemo::kFirstSlots);
  // Many branches sharing few slots double them, up to the bound; each last
  // one remembered stays found.
  for (PageNo p = 100; p < 1100; ++p) {
    PageRef r = ref;
    r.page = p;
    memo.remember(r, held);
    ASSERT_NE(memo.find(r), nullptr);
  }
  EXPECT_EQ(memo.slot_count(), 64u);
  EXPECT_EQ(BranchMemo(100).max_slots(), 64u);
}

}  // namespace
}  // namespace tamsor
