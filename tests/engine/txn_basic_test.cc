// Transactions end to end on real files: create, write, commit, read,
// reopen, free space, limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <format>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/open_file.h"
#include "engine/lock_holder_process.h"
#include "lock/lock_bytes.h"
#include "support/eventually.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "support/write_txn_peer.h"
#include "tools/check.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

ByteView B(std::string_view s) { return as_bytes(s); }
std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::shared_ptr<Instance> open_or_die(const std::string& path, const OpenOptions& options = {}) {
  auto r = open_database_file(path, options);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

std::string key_of(int i) { return std::format("key{:06}", i); }
std::string value_of(int i, int round = 0) { return std::format("value {} of round {}", i, round); }

TEST(TxnBasic, CommitsReadBackAndSurviveAReopen) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  {
    auto instance = open_or_die(path);
    ASSERT_TRUE(instance);
    EXPECT_EQ(std::filesystem::file_size(path), 4096u);
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn) << txn.error().text();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i))));
    ASSERT_TRUE((*txn)->put(B("other"), B("k"), B("v")));
    auto got = (*txn)->get(B("t"), B(key_of(7)));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(S(**got), value_of(7));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));

    auto read = ReadTxn::begin(instance);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((*read)->commit(), 2u);
    EXPECT_EQ(*(*read)->count(B("t")), 2000u);
    EXPECT_EQ(*(*read)->count(B("missing")), 0u);
    EXPECT_EQ(S(**(*read)->get(B("t"), B(key_of(1999)))), value_of(1999));
    EXPECT_FALSE(*(*read)->get(B("t"), B("nope")));
    EXPECT_FALSE(*(*read)->get(B("missing"), B("k")));
    auto cursor = (*read)->range(B("t"), KeyBound::included(B(key_of(10))), KeyBound::excluded(B(key_of(20))), false);
    ASSERT_TRUE(cursor && *cursor);
    int n = 0;
    while (auto item = (*cursor)->next()) {
      if (!*item) break;
      EXPECT_EQ(S((*item)->key), key_of(10 + n));
      ++n;
    }
    EXPECT_EQ(n, 10);
  }
  // Every handle gone: the next open recovers the file alone.
  auto instance = open_or_die(path);
  ASSERT_TRUE(instance);
  auto read = ReadTxn::begin(instance);
  ASSERT_TRUE(read);
  EXPECT_EQ(*(*read)->count(B("t")), 2000u);
  EXPECT_EQ(S(**(*read)->get(B("other"), B("k"))), "v");
}

// With a cache of 0 bytes only the newest 16 nodes stay cached, so the
// snapshot reads its pages from the file: a page reused too early fails its
// check instead of being served from memory.
TEST(TxnBasic, AReaderKeepsItsSnapshotWhileWritersChangeAndFreePages) {
  for (uint64_t cache_size : {uint64_t(0), OpenOptions().cache_size}) {
    SCOPED_TRACE(std::format("cache_size {}", cache_size));
    testing::ScratchDir dir;
    OpenOptions options;
    options.cache_size = cache_size;
    auto instance = open_or_die(dir.file("db"), options);
    {
      auto txn = WriteTxn::begin(instance);
      ASSERT_TRUE(txn);
      for (int i = 0; i < 500; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i))));
      ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    }
    auto snapshot = ReadTxn::begin(instance);
    ASSERT_TRUE(snapshot);
    for (int round = 1; round <= 20; ++round) {
      auto txn = WriteTxn::begin(instance);
      ASSERT_TRUE(txn) << txn.error().text();
      for (int i = 0; i < 500; i += 2) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i, round))));
      for (int i = 1; i < 500; i += 7) ASSERT_TRUE((*txn)->delete_key(B("t"), B(key_of(i)), DeleteMode::IfPresent));
      ASSERT_TRUE(round % 2 ? WriteTxn::commit(std::move(*txn)) : WriteTxn::commit_deferred(std::move(*txn)));
    }
    for (int i = 0; i < 500; ++i) {
      auto got = (*snapshot)->get(B("t"), B(key_of(i)));
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(*got);
      EXPECT_EQ(S(**got), value_of(i));
    }
  }
}

TEST(TxnBasic, FreedPagesAreReusedAndTheFileShrinks) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto instance = open_or_die(path);
  const std::string big(3000, 'x');
  {
    auto txn = WriteTxn::begin(instance);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(big)));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  const auto grown = std::filesystem::file_size(path);
  EXPECT_GT(grown, 300u * 4096);
  for (int pass = 0; pass < 3; ++pass) {
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    auto dropped = (*txn)->drop_tree(B("t"));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  EXPECT_LT(std::filesystem::file_size(path), 8u * 4096);
  // The same content again fits in what was freed.
  for (int round = 0; round < 5; ++round) {
    auto txn = WriteTxn::begin(instance);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(big)));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // Copy-on-write needs the old and the new values side by side, never more.
  EXPECT_LT(std::filesystem::file_size(path), 2 * grown + 40 * 4096);
}

TEST(TxnBasic, DurableCommitsLeaveNoReplacedNodesInTheCache) {
  // Each commit changes one leaf and its path; the cache must end up holding
  // the new nodes in place of the old ones, not both.
  testing::ScratchDir dir;
  auto instance = open_or_die(dir.file("db"));
  ASSERT_TRUE(instance);
  auto load = WriteTxn::begin(instance);
  ASSERT_TRUE(load) << load.error().text();
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE((*load)->put(B("t"), B(key_of(i)), B(value_of(i))));
  ASSERT_TRUE(WriteTxn::commit(std::move(*load)));
  const NodeCache& cache = *instance->store().nodes;
  size_t before = 0;
  for (int round = 1; round <= 40; ++round) {
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn) << txn.error().text();
    const int i = (round * 677) % 3000;
    ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i, round))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    if (round == 5) before = cache.size();
  }
  EXPECT_LE(cache.size(), before + 4) << "the cache grew by the nodes the commits replaced";
}

TEST(TxnBasic, LimitsRefuseBeforeAnythingChanges) {
  testing::ScratchDir dir;
  auto instance = open_or_die(dir.file("db"));
  auto txn = WriteTxn::begin(instance);
  ASSERT_TRUE(txn);
  const std::string longest(957, 'k'), too_long(958, 'k');
  EXPECT_TRUE((*txn)->put(B("t"), B(longest), B("v")));
  auto r = (*txn)->put(B("t"), B(too_long), B("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a key is at most 957 bytes long with this page size, not 958");
  auto removed = (*txn)->delete_key(B("t"), B(too_long), DeleteMode::Unconditional);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "a key is at most 957 bytes long with this page size, not 958");
  auto name = (*txn)->get(B(""), B("k"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), "a tree name is 1 to 957 bytes long and does not start with a NUL character");
  auto dropped = (*txn)->drop_tree(B(""));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "a tree name is 1 to 957 bytes long and does not start with a NUL character");
  EXPECT_FALSE((*txn)->failed());
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  auto read = ReadTxn::begin(instance);
  EXPECT_EQ((*read)->commit(), 2u);
  EXPECT_EQ(*(*read)->count(B("t")), 1u);
  EXPECT_TRUE(*(*read)->get(B("t"), B(longest)));
}

// The one rule of the tree writes (Error::is_refusal). A refusal, the
// write's own (a tree name that does not fit) or the caller's callback's,
// comes before an entry changes: the transaction goes on and commits what
// it held, the committed tree the callback refused in included, whose path
// the write had copied already. Any other failure, the callback's too,
// spoils it: it can only be dropped.
TEST(TxnBasic, ATreeWriteSpoilsTheTransactionUnlessItsErrorIsARefusal) {
  using Write = std::function<Result<bool>(WriteTxn&, ByteView tree, Status answer)>;
  const std::vector<std::pair<const char*, Write>> routes = {
      {"put",
       [](WriteTxn& txn, ByteView tree, Status answer) {
         return txn.put_in_tree(tree, B(key_of(7)), B("new"), true, [answer](ByteView) { return answer; });
       }},
      {"delete",
       [](WriteTxn& txn, ByteView tree, Status answer) {
         return txn.delete_in_tree(tree, B(key_of(7)), DeleteMode::WithVisitor,
                                   [answer](ByteView) { return answer; });
       }},
      {"update",
       [](WriteTxn& txn, ByteView tree, Status answer) {
         std::vector<uint8_t> output;
         return txn.update_in_tree(tree, B(key_of(7)), output,
                                   [answer](ByteView, std::vector<uint8_t>& out) -> Result<RewriteOutcome> {
                                     if (!answer) return fail(answer.error());
                                     out.assign({'n', 'e', 'w'});
                                     return RewriteOutcome::Changed;
                                   });
       }},
  };
  for (const auto& [route, write] : routes) {
    testing::ScratchDir dir;
    auto instance = open_or_die(dir.file("db"));
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));

    txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    auto refused = write(**txn, B("t"), fail(Error::invalid_argument("refused")));
    ASSERT_FALSE(refused) << route;
    EXPECT_EQ(refused.error().text(), "refused") << route;
    auto unnamed = write(**txn, B(""), Status());
    ASSERT_FALSE(unnamed) << route;
    EXPECT_EQ(unnamed.error().text(), "a tree name is 1 to 957 bytes long and does not start with a NUL character");
    EXPECT_FALSE((*txn)->failed()) << route;
    // New pages, which the pages the refused write gave up must not become.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE((*txn)->put(B("u"), B(key_of(i)), B(value_of(i, 1))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn))) << route;
    auto report = check_database(instance);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->sound()) << route << ": " << report->problems.front().message;
    auto read = ReadTxn::begin(instance);
    ASSERT_TRUE(read);
    EXPECT_EQ(S(**(*read)->get(B("t"), B(key_of(7)))), value_of(7)) << route;
    EXPECT_EQ(*(*read)->count(B("t")), 400u) << route;

    txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    auto failed = write(**txn, B("t"), fail(Error::corrupted(dir.file("db"), "a value that does not decode")));
    ASSERT_FALSE(failed) << route;
    EXPECT_TRUE((*txn)->failed()) << route;
    auto c = WriteTxn::commit(std::move(*txn));
    ASSERT_FALSE(c) << route;
    EXPECT_EQ(c.error().text(), "an operation in this write transaction failed, so it can only be aborted");
  }
}

// A drop frees the tree's pages as it walks them: one that fails on the
// way (here on a damaged leaf) has freed some, and spoils the transaction.
TEST(TxnBasic, ADropThatFailsOnItsWaySpoilsTheTransaction) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  const std::string marker = "a value the file holds exactly once";
  {
    auto instance = open_or_die(path);
    auto txn = WriteTxn::begin(instance);
    ASSERT_TRUE(txn);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(i == 300 ? marker : value_of(i))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }  // the last handle: the next open reads every page from the file
  const std::vector<uint8_t> bytes = testing::read_file_bytes(path);
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  testing::flip_bit(path, uint64_t(at - bytes.begin()) + marker.size() / 2);

  auto instance = open_or_die(path);
  auto txn = WriteTxn::begin(instance);
  ASSERT_TRUE(txn);
  auto dropped = (*txn)->drop_tree(B("t"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code(), ErrorCode::Corrupted) << dropped.error().text();
  EXPECT_TRUE((*txn)->failed());
  auto c = WriteTxn::commit(std::move(*txn));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "an operation in this write transaction failed, so it can only be aborted");
}

// A refused put, delete or drop leaves a value staged under its key as it
// was, for the commit to store.
TEST(TxnBasic, ARefusedWriteKeepsTheValuesStagedBeforeIt) {
  testing::ScratchDir dir;
  auto instance = open_or_die(dir.file("db"));
  auto txn = WriteTxn::begin(instance);
  ASSERT_TRUE(txn);
  const std::string too_long(958, 'k');
  (*txn)->set_pending("t", B(too_long), B("staged"));
  (*txn)->set_pending("", B("k"), B("staged"));
  EXPECT_FALSE((*txn)->put(B("t"), B(too_long), B("v")));
  EXPECT_FALSE((*txn)->delete_key(B("t"), B(too_long), DeleteMode::IfPresent));
  EXPECT_FALSE((*txn)->drop_tree(B("")));
  EXPECT_FALSE((*txn)->failed());
  const std::vector<uint8_t>* staged = (*txn)->pending_value(B("t"), B(too_long));
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(S(*staged), "staged");
  EXPECT_NE((*txn)->pending_value(B(""), B("k")), nullptr);
}

TEST(TxnBasic, StagedValuesAreSeenAndRefuseWalks) {
  testing::ScratchDir dir;
  auto instance = open_or_die(dir.file("db"));
  auto txn = WriteTxn::begin(instance);
  const std::string meta(kMetaTreeName);
  (*txn)->set_pending(meta, B("next/1"), B("12345678"));
  EXPECT_EQ(S(**(*txn)->get(B(meta), B("next/1"))), "12345678");
  auto walked = (*txn)->count(B(meta));
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().code(), ErrorCode::Internal);
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  auto read = ReadTxn::begin(instance);
  EXPECT_EQ(S(**(*read)->get(B(meta), B("next/1"))), "12345678");
  EXPECT_EQ(*(*read)->count(B(meta)), 1u);
}

TEST(TxnBasic, DropAndRecreateGivesANewTreeId) {
  testing::ScratchDir dir;
  auto instance = open_or_die(dir.file("db"));
  auto txn = WriteTxn::begin(instance);
  auto first = WriteTxnTestPeer::tree(**txn, "t", true);
  ASSERT_TRUE(first && *first);
  const TreeId id = (*first)->tree_id;
  EXPECT_EQ(id, 16u);
  ASSERT_TRUE((*txn)->put(B("t"), B("a"), B("1")));
  EXPECT_TRUE(*(*txn)->drop_tree(B("t")));
  EXPECT_FALSE(*(*txn)->get(B("t"), B("a")));
  ASSERT_TRUE((*txn)->put(B("t"), B("b"), B("2")));
  EXPECT_EQ((*WriteTxnTestPeer::tree(**txn, "t", false))->tree_id, 17u);
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  auto read = ReadTxn::begin(instance);
  EXPECT_EQ(*(*read)->count(B("t")), 1u);
  EXPECT_FALSE(*(*read)->get(B("t"), B("a")));
}

TEST(TxnBasic, ASecondWriterIsBusyOnceTheTimeoutRunsOut) {
  testing::ScratchDir dir;
  OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(0);
  auto instance = open_or_die(dir.file("db"), options);
  auto first = WriteTxn::begin(instance);
  ASSERT_TRUE(first);
  auto second = WriteTxn::begin(instance);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code_string(), "BUSY");
  EXPECT_EQ(second.error().text(), "`" + dir.file("db") +
                                       "` stayed busy for longer than the busy timeout: another write transaction "
                                       "held it, another process was recovering it, or salvage needed it alone");
  first->reset();
  EXPECT_TRUE(WriteTxn::begin(instance));
}

// A writer that waits first for another thread's write transaction and then
// for another process to which the writer passed gives up one busy timeout
// after it began, not one busy timeout after the thread let go.
TEST(TxnBasic, AWriterWaitingForAThreadAndThenAProcessKeepsOneBusyTimeout) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.busy_timeout = 500ms;
  auto instance = open_or_die(path, options);
  testing::LockHolderProcess other(path);
  auto first = WriteTxn::begin(instance);
  ASSERT_TRUE(first);
  ManualClock clock;
  const MonoTime began = mono_now();
  std::optional<Result<std::unique_ptr<WriteTxn>>> second;
  MonoTime ended;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    second = WriteTxn::begin(instance);
    ended = mono_now();
    done = true;
  });
  // Time moves once the waiter waits for the first writer, its deadline taken.
  ASSERT_TRUE(testing::eventually([&] { return clock.has_waited(waiter.get_id()); }));
  clock.advance(300ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  // The byte passes to the other process before the first transaction ends.
  ASSERT_TRUE(instance->locks().unlock(kWriterByte));
  ASSERT_EQ(other.lock(kWriterByte, true), "ok");
  first->reset();
  waiter.join();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().code_string(), "BUSY");
  EXPECT_EQ(ended - began, 500ms);
  EXPECT_FALSE(instance->writer_held());
}

}  // namespace
}  // namespace tamsor
