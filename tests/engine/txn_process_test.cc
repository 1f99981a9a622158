// Transactions across real processes: creators racing for one path, a
// writer killed at any moment, a snapshot held while another process churns,
// writers of two processes taking turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "database/compact.h"
#include "database/open_file.h"
#include "lock/file_locks.h"
#include "support/peer_process.h"
#include "support/pinned_tree.h"
#include "support/test_paths.h"
#include "support/tree_entries.h"
#include "support/turn_writes.h"
#include "tools/check.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

ByteView B(std::string_view s) { return as_bytes(s); }

pid_t spawn(const std::vector<std::string>& args, int out_fd, bool no_links = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (no_links) ::setenv("TAMSOR_TEST_NO_LINKS", "1", 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Every key of "t" holds the same value, or the tree is absent: the commit
// seen is one whole commit of the worker.
void expect_whole_commit(const std::shared_ptr<Instance>& instance) {
  auto read = ReadTxn::begin(instance);
  ASSERT_TRUE(read) << read.error().text();
  const uint64_t count = *(*read)->count(B("t"));
  ASSERT_TRUE(count == 0 || count == 50) << count;
  std::set<std::string> values;
  for (int k = 0; k < 50 && count; ++k) {
    auto got = (*read)->get(B("t"), B(std::format("k{:02}", k)));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    values.emplace((*got)->begin(), (*got)->end());
  }
  EXPECT_LE(values.size(), 1u) << "a mix of commits";
}

TEST(TxnProcesses, CreatorsRacingForOnePathEndWithOneFile) {
  for (bool no_links : {false, true}) {
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    std::vector<std::pair<pid_t, FILE*>> children;
    for (int i = 0; i < 6; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = spawn({testing::test_program("txn_worker"), "create", path}, fds[1], no_links);
      ::close(fds[1]);
      children.emplace_back(pid, ::fdopen(fds[0], "r"));
    }
    std::set<std::string> ids;
    for (auto [pid, out] : children) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, out) != nullptr) ids.insert(line);
      std::fclose(out);
      int status = wait_for(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no_links " << no_links;
    }
    EXPECT_EQ(ids.size(), 1u) << "every creator opens the one file";
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
  }
}

TEST(TxnProcesses, AKilledWriterLeavesOneWholeCommitOrTheOneBefore) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  std::mt19937 rng(7);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (int cycle = 0; cycle < 12; ++cycle) {
    const bool observe = cycle % 2 == 1;
    std::shared_ptr<Instance> observer;
    if (observe) {
      auto opened = open_database_file(path, {});
      ASSERT_TRUE(opened) << opened.error().text();
      observer = *opened;
    }
    pid_t pid = spawn({testing::test_program("txn_worker"), "commit-forever", path}, devnull);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + rng() % 80);
    while (std::chrono::steady_clock::now() < until) {
      if (observer) expect_whole_commit(observer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    wait_for(pid);
    if (observer) {
      expect_whole_commit(observer);
      observer.reset();
    }
    // Alone again: the next open recovers what the kill left.
    auto reopened = open_database_file(path, {});
    ASSERT_TRUE(reopened) << reopened.error().text();
    expect_whole_commit(*reopened);
  }
  ::close(devnull);
}

// The snapshot's pages are read from the file after the churn: the cache
// keeps only the newest 16 nodes, and a scan of another tree pushes the
// snapshot's own nodes out of it. A page reused too early then fails its
// check, whatever the timing of the other process.
TEST(TxnProcesses, ASnapshotOutlivesAnotherProcessChurningThroughItsPages) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.cache_size = 0;
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened);
  auto instance = *opened;
  {
    auto txn = WriteTxn::begin(instance);
    for (int k = 0; k < 50; ++k)
      ASSERT_TRUE((*txn)->put(B("t"), B(std::format("k{:02}", k)), B(std::string(300, 'i'))));
    for (int k = 0; k < 2000; ++k)
      ASSERT_TRUE((*txn)->put(B("filler"), B(std::format("f{:05}", k)), B(std::string(100, 'f'))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  auto snapshot = ReadTxn::begin(instance);
  ASSERT_TRUE(snapshot);
  pid_t pid = spawn({testing::test_program("txn_worker"), "churn", path, "40"}, -1);
  int status = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    auto filler = (*snapshot)->range(B("filler"), KeyBound::unbounded(), KeyBound::unbounded(), false);
    ASSERT_TRUE(filler && *filler) << (filler ? "no tree" : filler.error().text());
    int n = 0;
    for (;;) {
      auto item = (*filler)->next();
      ASSERT_TRUE(item) << item.error().text();
      if (!*item) break;
      ++n;
    }
    ASSERT_EQ(n, 2000);
  }
  for (int k = 0; k < 50; ++k) {
    auto got = (*snapshot)->get(B("t"), B(std::format("k{:02}", k)));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), std::string(300, 'i'));
  }
  snapshot->reset();
  auto fresh = ReadTxn::begin(instance);
  ASSERT_TRUE(fresh);
  auto latest = (*fresh)->get(B("t"), B("k00"));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(std::string((*latest)->begin(), (*latest)->end()), std::format("{:0>300}", 40));
}

// Another process pins a deferred commit of this writer, which goes on with
// deferred commits that rewrite every page of the tree: the pages only the
// pinned commit reaches are freed by the very next commit, whose group a
// writer may reuse only when no reader holds a commit between the last
// durable one and it. Afterwards the other process reads its whole snapshot
// from the file, value by value.
TEST(TxnProcesses, ASnapshotPinnedInAnotherProcessKeepsThePagesDeferredCommitsFree) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.deferred_delay = std::chrono::hours(1);  // the commits stay deferred
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened);
  auto instance = *opened;
  auto rewrite = [&](bool deferred) -> CommitId {
    auto txn = WriteTxn::begin(instance);
    EXPECT_TRUE(txn) << txn.error().text();
    if (!txn) return 0;
    const CommitId c = (*txn)->commit_id();
    for (int k = 0; k < testing::kPinnedKeys; ++k) {
      EXPECT_TRUE((*txn)->put(B("t"), B(testing::pinned_key(k)), B(testing::pinned_value(c, k))));
    }
    Status committed = deferred ? WriteTxn::commit_deferred(std::move(*txn)) : WriteTxn::commit(std::move(*txn));
    EXPECT_TRUE(committed) << committed.error().text();
    return c;
  };
  rewrite(false);
  const CommitId pinned = rewrite(true);
  testing::PeerProcess reader({testing::test_program("db_peer"), "pin", path});
  ASSERT_EQ(reader.read_line(), std::format("ready {}", pinned));
  const uint64_t pages_pinned = instance->published.copy().published()->page_count;
  for (int round = 0; round < 8; ++round) ASSERT_NE(rewrite(true), 0u);
  ASSERT_TRUE(instance->published.copy().not_durable);
  reader.send_line("check");
  EXPECT_EQ(reader.read_line(), std::format("ok {}", testing::kPinnedKeys));
  reader.close_input();
  EXPECT_EQ(reader.wait(), 0);

  // With the snapshot gone, the same rounds reuse what they free: the file
  // stops growing. (Had it grown anyway, the check above would prove nothing.)
  const uint64_t pages_churned = instance->published.copy().published()->page_count;
  EXPECT_GT(pages_churned, pages_pinned);
  for (int round = 0; round < 8; ++round) ASSERT_NE(rewrite(true), 0u);
  EXPECT_LE(instance->published.copy().published()->page_count, pages_churned);
}

// Each process's commit starts from the other's. The free space a process
// worked out at its own last commit is stale once the other has committed
// since, for the other may have used some of it. Every entry of both trees
// and the check of the whole file after each turn show a page handed out
// twice. The other process either stays open throughout, or is a new one
// for each turn (a program that opens the file, writes and ends): a new
// process reads the free space from the file, and so takes the very pages
// that this one may remember as free.
TEST(TxnProcesses, WritersOfTwoProcessesTakingTurnsKeepEveryEntryAndASoundFile) {
  struct Case {
    const char* what;
    bool new_peer_each_turn;
    bool compact_here;   // this process compacts after each of its writes
    bool compact_there;  // the other process does
    bool deferred;       // this process's commits are deferred
  };
  const Case cases[] = {
      {"a new other process each turn", true, false, false, false},
      {"a new other process each turn, this process compacts", true, true, false, false},
      {"both compact, the other process staying open, this process's commits deferred", false, true, true, true},
  };
  constexpr int kRounds = 6;
  // One case a call: a fatal failure ends its case alone.
  auto run = [&](const Case& c) {
    testing::ScratchDir dir;
    const std::string path = dir.file("db");
    OpenOptions options;
    options.busy_timeout = std::chrono::seconds(20);
    auto opened = open_database_file(path, options);
    ASSERT_TRUE(opened) << opened.error().text();
    auto instance = *opened;
    auto expect_sound = [&](int rounds_a, int rounds_b, const std::string& after) {
      SCOPED_TRACE(after);
      auto read = ReadTxn::begin(instance);
      ASSERT_TRUE(read) << read.error().text();
      for (auto [tree, rounds] : {std::pair{"a", rounds_a}, std::pair{"b", rounds_b}}) {
        auto walk = (*read)->scan(B(tree));
        ASSERT_TRUE(walk) << walk.error().text();
        std::map<std::string, std::string> entries;
        while (*walk) {
          auto item = (*walk)->next();
          ASSERT_TRUE(item) << tree << ": " << item.error().text();
          if (!*item) break;
          entries.emplace(std::string((*item)->key.begin(), (*item)->key.end()),
                          std::string((*item)->value.begin(), (*item)->value.end()));
        }
        EXPECT_TRUE(entries == testing::turn_contents(tree, rounds)) << "tree " << tree;
      }
      read->reset();
      auto report = check_database(instance);
      ASSERT_TRUE(report) << report.error().text();
      for (const auto& p : report->problems) ADD_FAILURE() << p.tree.value_or("") << " " << p.message;
    };
    std::optional<testing::PeerProcess> peer;
    auto ask = [&](const std::string& line) {
      if (!peer) peer.emplace(std::vector<std::string>{testing::test_program("db_peer"), "turns", path, "b"});
      peer->send_line(line);
      EXPECT_EQ(peer->read_line(), "ok") << line;
    };
    auto end_peer = [&] {
      if (!peer) return;
      peer->close_input();
      EXPECT_EQ(peer->wait(), 0);
      peer.reset();
    };
    for (int round = 0; round < kRounds; ++round) {
      {
        auto txn = WriteTxn::begin(instance);
        ASSERT_TRUE(txn) << txn.error().text();
        for (const auto& w : testing::turn_writes("a", round)) {
          if (w.value) {
            ASSERT_TRUE((*txn)->put(B("a"), B(w.key), B(*w.value)));
          } else {
            ASSERT_TRUE((*txn)->delete_key(B("a"), B(w.key), DeleteMode::IfPresent));
          }
        }
        Status committed =
            c.deferred ? WriteTxn::commit_deferred(std::move(*txn)) : WriteTxn::commit(std::move(*txn));
        ASSERT_TRUE(committed) << committed.error().text();
      }
      if (c.compact_here) {
        auto report = compact(instance, nullptr);
        ASSERT_TRUE(report) << report.error().text();
      }
      ASSERT_NO_FATAL_FAILURE(expect_sound(round + 1, round, std::format("round {} here", round)));
      ask(std::format("write {}", round));
      if (c.compact_there) ask("compact");
      if (c.new_peer_each_turn) end_peer();
      ASSERT_NO_FATAL_FAILURE(expect_sound(round + 1, round + 1, std::format("round {} there", round)));
    }
    end_peer();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

std::string refusal_text(const std::string& path) {
  return std::format(
      "I/O error on `{}`: another process committed to the file while this write transaction "
      "was open, which it can only do where one of the two lost its locks on the file (the system "
      "drops them all when a process closes any descriptor of the file, however it was opened): "
      "the commit is refused and nothing of it is published",
      path);
}

// Whether the process's locks sit on an open file description of their own
// (else they are the process's record locks, which any close of a descriptor
// of the file drops).
bool own_lock_descriptor(const std::shared_ptr<Instance>& instance) {
  return instance->locks().lock_owner() == LockOwner::OpenFile;
}

// A read of the file by other means: a descriptor opened and closed. The
// process's record locks all go with it; its own lock descriptor's stay.
void read_the_file_by_other_means(const std::string& path) { ::close(::open(path.c_str(), O_RDONLY)); }

// A writer that lost its locks (which only the process's record locks can),
// while another process took the writer and committed, is refused at its
// commit: nothing of it is published, the other's commit stays, and the same
// work begun again commits. Where the locks are the lock descriptor's, the
// other process never gets the writer.
TEST(TxnProcesses, AWriterThatLostItsLocksNeverPublishesOverAnotherProcessCommit) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened) << opened.error().text();
  const bool kept = own_lock_descriptor(*opened);
  auto txn = WriteTxn::begin(*opened);
  ASSERT_TRUE(txn) << txn.error().text();
  ASSERT_TRUE((*txn)->put(B("t"), B("mine"), B("1")));
  read_the_file_by_other_means(path);

  const pid_t other = ::fork();
  if (other == 0) {
    OpenOptions options;
    options.busy_timeout = std::chrono::milliseconds(0);  // the writer is free, or busy: no wait
    auto theirs = open_database_file(path, options);
    if (!theirs) ::_exit(3);
    const Status put = testing::put_entries(*theirs, {{"theirs", "2"}});
    ::_exit(put ? 0 : put.error().code_string() == "BUSY" ? 1 : 2);
  }
  const int status = wait_for(other);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (kept) {
    ASSERT_EQ(WEXITSTATUS(status), 1) << "the other process did not find the writer held";
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  } else {
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other process could not take the writer and commit";
    const Status refused = WriteTxn::commit(std::move(*txn));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), refusal_text(path));
    ASSERT_TRUE(testing::put_entries(*opened, {{"mine", "1"}}));
  }
  auto report = check_database(*opened);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->sound());
  auto read = ReadTxn::begin(*opened);
  ASSERT_TRUE(read);
  EXPECT_EQ(*(*read)->count(B("t")), kept ? 1u : 2u);
}

// The process reads its own file by other means inside each of its write
// transactions while another process commits as fast as it can: every commit
// that either reported is in the file, and the file is sound. (Where the
// locks are the process's, some of this process's commits are refused.)
TEST(TxnProcesses, ClosingAnotherDescriptorOfTheFileNeverLosesACommit) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::put_entries(*opened, {{"start", "0"}}));
  constexpr int kPeerCommits = 150;
  // Open before this process loses any lock: an opener that came while the
  // process's record locks were gone would take the file for its own alone.
  testing::PeerProcess peer(
      {testing::test_program("db_peer"), "commit", path, std::to_string(kPeerCommits), "ready"});
  ASSERT_EQ(peer.read_line(), "ready");
  std::vector<std::string> mine;
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    auto txn = WriteTxn::begin(*opened);
    ASSERT_TRUE(txn) << txn.error().text();
    const std::string key = std::format("m{:04}", i);
    ASSERT_TRUE((*txn)->put(B("t"), B(key), B("1")));
    read_the_file_by_other_means(path);
    const Status done = (i % 2 == 0) ? WriteTxn::commit(std::move(*txn)) : WriteTxn::commit_deferred(std::move(*txn));
    if (done) {
      mine.push_back(key);
    } else {
      ASSERT_EQ(done.error().text(), refusal_text(path));
      ++refused;
    }
  }
  ASSERT_EQ(peer.read_line(), "done");
  ASSERT_EQ(peer.wait(), 0);
  if (own_lock_descriptor(*opened)) {
    EXPECT_EQ(refused, 0);
  }
  auto report = check_database(*opened);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->sound());
  auto read = ReadTxn::begin(*opened);
  ASSERT_TRUE(read);
  for (const std::string& key : mine) {
    auto got = (*read)->get(B("t"), B(key));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got) << key << " was committed and is gone";
  }
  EXPECT_EQ(*(*read)->count(B("peer")), uint64_t(kPeerCommits));
}

// Another process commits right at a point where a commit confirms its base,
// just after this process read its file by other means. Where the locks are
// the process's, it took the writer and the commit is refused, nothing of it
// in the file; where they are the lock descriptor's, it finds the writer held.
struct CheckCase {
  CommitCheck at;
  bool deferred;
  const char* name;
};

class TxnProcessesAtACheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(TxnProcessesAtACheck, AnotherProcessCommittingThereIsNeverPublishedOver) {
  const CheckCase& c = GetParam();
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::put_entries(*opened, {{"start", "0"}}));
  const bool kept = own_lock_descriptor(*opened);
  testing::PeerProcess peer({testing::test_program("db_peer"), "try", path});
  ASSERT_EQ(peer.read_line(), "ready");

  std::vector<std::string> replies;
  set_commit_check_hook_for_testing([&](CommitCheck at) {
    if (at != c.at) return;
    read_the_file_by_other_means(path);
    peer.send_line("commit theirs");
    replies.push_back(peer.read_line());
  });
  auto txn = WriteTxn::begin(*opened);
  ASSERT_TRUE(txn) << txn.error().text();
  ASSERT_TRUE((*txn)->put(B("t"), B("mine"), B("1")));
  const Status done = c.deferred ? WriteTxn::commit_deferred(std::move(*txn)) : WriteTxn::commit(std::move(*txn));
  set_commit_check_hook_for_testing(nullptr);

  ASSERT_EQ(replies, std::vector<std::string>{kept ? "busy" : "ok"});
  if (kept) {
    ASSERT_TRUE(done) << done.error().text();
  } else {
    ASSERT_FALSE(done) << "published over the other process's commit";
    EXPECT_EQ(done.error().text(), refusal_text(path));
  }
  auto report = check_database(*opened);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->sound());
  auto read = ReadTxn::begin(*opened);
  ASSERT_TRUE(read);
  auto got = (*read)->get(B("t"), B("mine"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->has_value(), kept);
  EXPECT_EQ(*(*read)->count(B("peer")), kept ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Points, TxnProcessesAtACheck,
                         ::testing::Values(CheckCase{CommitCheck::BeforeThePages, false, "BeforeThePages"},
                                           CheckCase{CommitCheck::BeforeThePages, true, "BeforeThePagesDeferred"},
                                           CheckCase{CommitCheck::BeforeTheRecord, false, "BeforeTheRecord"},
                                           CheckCase{CommitCheck::BeforeTheRecord, true, "BeforeTheRecordDeferred"}),
                         [](const ::testing::TestParamInfo<CheckCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tamsor
