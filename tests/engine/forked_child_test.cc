// A forked child and the handles it inherits: it may still read, and stage
// changes in an inherited write transaction, but nothing it does reaches the
// file, whatever the parent commits meanwhile. Its copy of the allocation
// state hands out the pages the parent's next commit uses, so a single page
// written by the child could destroy that commit.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <functional>
#include <string>
#include <vector>

#include "common/process_identity.h"
#include "database/compact.h"
#include "database/database.h"
#include "database/open_file.h"
#include "lock/lock_descriptors.h"
#include "storage/db_file.h"
#include "support/eventually.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "support/test_random.h"
#include "support/tree_entries.h"
#include "tools/check.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using testing::Entries;
using testing::put_entries;
using testing::read_entries;
using testing::read_file_bytes;

ByteView B(std::string_view s) { return as_bytes(s); }

// A one-way signal between the parent and its child.
class Signal {
 public:
  Signal() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void raise() const { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  bool wait() const {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs `in_child` in a forked child, which ends at once after it; returns what
// the child reported (empty: all held), or how it died.
class Child {
 public:
  explicit Child(const std::function<std::string()>& in_child) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::alarm(30);  // a child stuck on an inherited lock dies of it
      const std::string report = in_child();
      const bool sent = ::write(fds[1], report.data(), report.size()) == ssize_t(report.size());
      ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }

  // A test that stops early still waits for its child.
  ~Child() {
    if (read_fd_ >= 0) (void)report();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child's end.
  std::string report() {
    if (pid_ <= 0) return "fork failed";
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(read_fd_);
    read_fd_ = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return "waitpid failed";
    if (WIFSIGNALED(status)) return std::format("the child was killed by signal {}", WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed to report";
    return text;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

// "" when `status` is the refusal of a forked child, else what it was.
std::string closed_or_what(std::string_view call, const Status& status) {
  if (!status) {
    if (status.error().is<err::Closed>() && status.error().text() == "the database has been closed") return {};
    return std::format("{}: {}; ", call, status.error().text());
  }
  return std::format("{}: succeeded; ", call);
}

// The file as a process that opens it afresh finds it: sound, with `entries`.
void expect_sound_file_with(const std::string& path, const Entries& entries) {
  auto reopened = open_database_file(path, {});
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto report = check_database(*reopened);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->sound()) << report->problems.front().message;
  EXPECT_EQ(read_entries(*reopened), entries);
}

TEST(ForkedChild, EveryWriteOfTheInheritedPagerIsRefusedAndTheFileKeepsItsBytes) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(put_entries(*opened, {{"a", "1"}, {"b", std::string(9000, 'b')}}));
  const std::vector<uint8_t> before = read_file_bytes(path);
  const Pager& pager = *(*opened)->pager();
  const uint64_t pages = before.size() / pager.page_size();

  Child child([&]() -> std::string {
    std::string report;
    std::vector<uint8_t> page(pager.page_size(), 0x5a);
    const uint8_t selector = 0;
    report += closed_or_what("write_at", pager.write_at(ByteView(&selector, 1), kSelectorOffset));
    const ByteView slices[] = {ByteView(page), ByteView(page)};
    report += closed_or_what("write_vectored_at", pager.write_vectored_at(slices, pager.page_size()));
    auto run = pager.write_run(pages, page);
    report += closed_or_what("write_run", run ? Status{} : Status(fail(run.error())));
    report += closed_or_what("set_page_count", pager.set_page_count(1));
    report += closed_or_what("sync", pager.sync());
    // Reading is the child's to do.
    if (auto head = pager.read_head(64); !head) report += "read_head: " + head.error().text();
    return report;
  });
  EXPECT_EQ(child.report(), "");
  EXPECT_TRUE(read_file_bytes(path) == before) << "the child changed the file";
}

enum class ParentCommits { BeforeTheChildWrites, AfterTheChildEnded };

struct ForkCase {
  const char* name;
  ParentCommits order;
  size_t parent_value;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkedChildWrite : public ::testing::TestWithParam<ForkCase> {};

// The parent begins a write transaction and forks; the child stores a value
// long enough to need an overflow run in the transaction it inherited. The
// child is refused, and the parent's commit is whole in the file.
TEST_P(ForkedChildWrite, ALongValueInTheInheritedTransactionNeverReachesTheParentsCommit) {
  const ForkCase& c = GetParam();
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  Entries committed = {{"before", std::string(5000, 'p')}};
  {
    auto opened = open_database_file(path, {});
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(put_entries(*opened, committed));
    auto txn = WriteTxn::begin(*opened);
    ASSERT_TRUE(txn) << txn.error().text();
    Signal committed_signal;
    Child child([&]() -> std::string {
      if (c.order == ParentCommits::BeforeTheChildWrites && !committed_signal.wait()) return "no signal";
      std::string report = closed_or_what("put", (*txn)->put(B("t"), B("child"), B(std::string(20000, 'c'))));
      if (!(*txn)->failed()) report += "the refused put left the transaction able to commit; ";
      return report + closed_or_what("commit", WriteTxn::commit(std::move(*txn)));
    });
    if (c.order == ParentCommits::AfterTheChildEnded) {
      EXPECT_EQ(child.report(), "");
    }
    const std::string value(c.parent_value, 'v');
    ASSERT_TRUE((*txn)->put(B("t"), B("parent"), B(value)));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    committed["parent"] = value;
    if (c.order == ParentCommits::BeforeTheChildWrites) {
      committed_signal.raise();
      EXPECT_EQ(child.report(), "");
    }
  }
  expect_sound_file_with(path, committed);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ForkedChildWrite,
    ::testing::Values(ForkCase{"CommitFirstShortValue", ParentCommits::BeforeTheChildWrites, 200},
                      ForkCase{"CommitFirstLongValue", ParentCommits::BeforeTheChildWrites, 20000},
                      ForkCase{"ChildFirstShortValue", ParentCommits::AfterTheChildEnded, 200},
                      ForkCase{"ChildFirstLongValue", ParentCommits::AfterTheChildEnded, 20000}),
    [](const auto& test) { return std::string(test.param.name); });

// A descendant that the kernel gave the pid of the process that opened the
// file (that process gone) holds the opener's handles as they were at the
// fork, while others may have committed since: it is another process all the
// same. Here the opener becomes such a descendant by drawing its identity
// again with its pid kept, which is all that tells the two apart.
TEST(ForkedChild, ADescendantWithTheOpenersPidIsAnotherProcess) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  const Entries first = {{"a", "1"}, {"b", std::string(300, 'b')}};
  const Entries later = {{"c", "3"}, {"d", std::string(300, 'd')}};
  Child opener([&]() -> std::string {
    auto opened = open_database_file(path, {});
    if (!opened) return "open: " + opened.error().text();
    if (!put_entries(*opened, first)) return "the first commit failed";
    auto txn = WriteTxn::begin(*opened);
    if (!txn) return "begin: " + txn.error().text();
    if (!(*txn)->put(B("t"), B("stale"), B("x"))) return "the put before the fork failed";
    auto head = (*opened)->pager()->read_head(kSelectorOffset + 1);
    if (!head) return "read_head: " + head.error().text();

    draw_identity_again_for_testing();
    let_go_of_lock_descriptors_for_testing();  // as a fork does in its child
    std::string report;
    report += closed_or_what("commit of the inherited transaction", WriteTxn::commit(std::move(*txn)));
    auto again = WriteTxn::begin(*opened);
    report += closed_or_what("begin_write on the inherited instance", again ? Status{} : Status(fail(again.error())));
    const uint8_t selector = (*head)[kSelectorOffset];
    report += closed_or_what("write_at", (*opened)->pager()->write_at(ByteView(&selector, 1), kSelectorOffset));
    // Opened anew, the file is this process's own to write.
    auto fresh = open_database_file(path, {});
    if (!fresh) return report + "open anew: " + fresh.error().text();
    if (*fresh == *opened) return report + "the open anew was handed the inherited instance";
    if (Status put = put_entries(*fresh, later); !put) report += "commit after the open anew: " + put.error().text();
    return report;
  });
  EXPECT_EQ(opener.report(), "");
  Entries expected = first;
  expected.insert(later.begin(), later.end());
  expect_sound_file_with(path, expected);
}

// A child forked while another thread of its parent is inside an open (held
// there by the file calls that tests put in, which every open reads) opens a
// file of its own: the open takes nothing the parent's thread could hold at
// the fork.
TEST(ForkedChild, AChildForkedWhileAnotherThreadOpensAFileOpensOneOfItsOwn) {
  testing::ScratchDir dir;
  const pid_t parent = ::getpid();
  std::atomic<bool> inside{false}, forked{false};
  set_opened_file_calls_for_testing([&](int fd) {
    if (::getpid() == parent) {
      inside = true;
      while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::make_unique<PosixFileCalls>(fd);
  });
  std::thread opener([&] { EXPECT_TRUE(open_database_file(dir.file("parent's"), {})); });
  EXPECT_TRUE(testing::eventually([&] { return inside.load(); }));
  Child child([&]() -> std::string {
    auto own = open_database_file(dir.file("child's"), {});
    return own ? "" : own.error().text();
  });
  forked = true;
  EXPECT_EQ(child.report(), "");
  opener.join();
  set_opened_file_calls_for_testing(nullptr);
}

// How a child comes to hold its opener's handles.
enum class Made {
  Fork,      // the C library's fork: fork handlers run
  BareFork,  // the fork system call alone: none run
  // The system call alone, into a new pid namespace, from an opener that is
  // pid 1 of its own namespace, as a container's first process is: the child
  // has its opener's pid while the opener lives.
  BareForkWithTheOpenersPid,
  // The system call alone, and the child makes timers of its own before it
  // calls: they answer to the ids of the opener's timers.
  BareForkMakingTimers,
};

struct MadeCase {
  const char* name;
  Made made;
};

void PrintTo(const MadeCase& c, std::ostream* os) { *os << c.name; }

pid_t make_child(Made made) {
  switch (made) {
    case Made::Fork: return ::fork();
    case Made::BareFork: return testing::fork_without_handlers();
    case Made::BareForkWithTheOpenersPid: return pid_t(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
    case Made::BareForkMakingTimers: return testing::fork_without_handlers_making_timers();
  }
  return -1;
}

// Waits up to 30 s for `child`, which writes its report to `from` and ends;
// a child that hangs is killed, and says so.
std::string report_of(pid_t child, int from) {
  if (child < 0) return "the child could not be made";
  std::string text;
  bool hung = true;
  for (int waited = 0; waited < 3000; ++waited) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      hung = !WIFEXITED(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (hung) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    text = "the child hung or died; ";
  }
  char buf[256];
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(from);
  return text;
}

class RawChild : public ::testing::TestWithParam<MadeCase> {};

// A child made by any fork or clone, whatever pid it was given, holds copies
// of its opener's open file and write transaction: every call on them is
// refused, nothing it does reaches the file, and the opener's transaction
// commits as if the child had never been. A fresh open in the child is its
// own. Where neither a wiped page nor a timer can be had, the pid alone tells
// the processes apart, which cannot see a child given the opener's pid: that
// case is the one this build cannot tell, and is not run there.
TEST_P(RawChild, RefusedEveryCallOnWhatItInherited) {
  const Made made = GetParam().made;
  if (made == Made::BareForkWithTheOpenersPid && child_check() == ChildCheck::Pid) {
    GTEST_SKIP() << "only the pid tells a process from its children here, and the child has its opener's pid";
  }
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  const std::vector<uint8_t> raw_key(32, 0x4b);
  OpenOptions options;
  options.set_key(raw_key);
  const Entries first = {{"a", "1"}, {"b", std::string(300, 'b')}};

  Child test_child([&]() -> std::string {
    if (made == Made::BareForkWithTheOpenersPid) {
      // The opener is the first process of a pid namespace of its own.
      if (::unshare(CLONE_NEWPID) != 0) return "skip: no new pid namespace here";
      const pid_t opener = ::fork();
      if (opener != 0) {
        int status = 0;
        if (opener < 0 || ::waitpid(opener, &status, 0) != opener) return "the opener could not be made";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the opener failed";
      }
    }
    // The opener (pid 1 of its namespace for the last kind).
    auto opened = open_database_file(path, options);
    if (!opened) return "open: " + opened.error().text();
    if (!put_entries(*opened, first)) return "the first commit failed";
    auto txn = WriteTxn::begin(*opened);
    if (!txn) return "begin: " + txn.error().text();
    if (!(*txn)->put(B("t"), B("c"), B("the opener's"))) return "the put before the fork failed";
    const std::vector<uint8_t> before = read_file_bytes(path);

    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t opener_pid = ::getpid();
    const pid_t child = make_child(made);
    if (child == 0) {
      ::close(fds[0]);
      std::string report;
      if (made == Made::BareForkWithTheOpenersPid && ::getpid() != opener_pid) report += "not the opener's pid; ";
      report += closed_or_what("commit of the inherited transaction", WriteTxn::commit(std::move(*txn)));
      auto again = WriteTxn::begin(*opened);
      report += closed_or_what("begin_write", again ? Status{} : Status(fail(again.error())));
      const Database db{*opened, nullptr};
      const std::vector<uint8_t> other_key(32, 0x6b);
      report += closed_or_what("set_key", db.set_key(Secret::key(other_key)));
      auto compacted = compact(*opened, nullptr);
      report += closed_or_what("compact", compacted ? Status{} : Status(fail(compacted.error())));
      report += closed_or_what("sync", (*opened)->sync());
      report += closed_or_what("close", Database::close(db));
      auto fresh = open_database_file(path, options);
      if (!fresh) {
        report += "open anew: " + fresh.error().text() + "; ";
      } else if (*fresh == *opened) {
        report += "the open anew was handed the inherited instance; ";
      }
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string report = report_of(child, fds[0]);
    if (read_file_bytes(path) != before) report += "the child changed the file; ";
    if (Status committed = WriteTxn::commit(std::move(*txn)); !committed) {
      report += "the opener's commit: " + committed.error().text();
    }
    return report;
  });
  const std::string report = test_child.report();
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
  Entries expected = first;
  expected["c"] = "the opener's";
  auto reopened = open_database_file(path, options);
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto checked = check_database(*reopened);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->sound());
  EXPECT_EQ(read_entries(*reopened), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RawChild,
                         ::testing::Values(MadeCase{"Fork", Made::Fork}, MadeCase{"BareFork", Made::BareFork},
                                           MadeCase{"BareForkWithTheOpenersPid", Made::BareForkWithTheOpenersPid},
                                           MadeCase{"BareForkMakingTimers", Made::BareForkMakingTimers}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tamsor
