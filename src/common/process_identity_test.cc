// What this_process() answers whichever way the process tells itself from its
// children, and the page the kernel wipes (process_identity.cc). The suite
// runs again with the wipe refused and with timers refused too, where the
// answers come from process_timer_identity.cc.
#include "common/process_identity.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_exit_code.h"
#include "support/test_random.h"

namespace tamsor {
namespace {

using testing::exit_code_of_child;

pid_t ordinary_fork() { return ::fork(); }

// A fork that runs no fork handlers: only the kernel can tell the child.
pid_t bare_fork() { return pid_t(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// The kinds of child that must each tell themselves from their parent: a
// bare child that has made timers of its own has timers answering to its
// parent's timer ids, armed otherwise.
pid_t (*const kChildKinds[])() = {ordinary_fork, bare_fork, testing::fork_without_handlers_making_timers};

TEST(ProcessIdentity, IsThePidAndStaysTheSameInEveryThread) {
  const ProcessIdentity me = this_process();
  EXPECT_EQ(me.pid(), ::getpid());
  EXPECT_NE(me, ProcessIdentity());
  EXPECT_EQ(ProcessIdentity::from_word(me.word()), me);
  std::vector<ProcessIdentity> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = this_process(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, me);
}

// Whatever pid a child is given, its identity is later than its parent's;
// a fork that skips the handlers is caught as well, and so is one whose child
// made timers of its own before it asked.
TEST(ProcessIdentity, AForkedChildIsAnotherProcessWithALaterGeneration) {
  const ProcessIdentity parent = this_process();
  for (const auto& make_child : kChildKinds) {
    EXPECT_EQ(exit_code_of_child(make_child,
                                 [&] {
                                   const ProcessIdentity child = this_process();
                                   return child != parent && child.pid() == ::getpid() &&
                                          child.generation() > parent.generation() && this_process() == child;
                                 }),
              0);
  }
  EXPECT_EQ(this_process(), parent);
}

// Many threads of a new child ask at once: one answer for all of them.
TEST(ProcessIdentity, ThreadsOfAChildAskingAtOnceAgreeOnOneIdentity) {
  const ProcessIdentity parent = this_process();
  EXPECT_EQ(exit_code_of_child(ordinary_fork,
                               [&] {
                                 std::vector<ProcessIdentity> seen(8);
                                 std::vector<std::thread> threads;
                                 for (auto& s : seen) threads.emplace_back([&s] { s = this_process(); });
                                 for (auto& t : threads) t.join();
                                 for (const auto& s : seen) {
                                   if (s != seen.front() || s == parent) return false;
                                 }
                                 return this_process() == seen.front();
                               }),
            0);
}

// A descendant that the kernel gave its ancestor's pid: the same pid, a
// later generation, so another process.
TEST(ProcessIdentity, DrawnAgainWithThePidKeptItIsAnotherProcess) {
  EXPECT_EQ(exit_code_of_child(ordinary_fork,
                               [] {
                                 const ProcessIdentity before = this_process();
                                 draw_identity_again_for_testing();
                                 const ProcessIdentity after = this_process();
                                 return after != before && after.pid() == before.pid() &&
                                        after.generation() > before.generation();
                               }),
            0);
}

// A process keeps its identity on a page the kernel wipes in a child; where
// the kernel cannot (the suites run once more with the wipe refused), with a
// timer of its own; where no timer can be had either, with the pid alone.
TEST(ProcessIdentity, TellsItselfFromItsChildrenAsTheKernelAllows) {
  const char* timers_refused = std::getenv("TAMSOR_TEST_REFUSE_TIMERS");
  ChildCheck expected = ChildCheck::WipedPage;
  if (!testing::kernel_wipes_pages_on_fork()) {
    expected = timers_refused != nullptr && timers_refused[0] == '1' ? ChildCheck::Pid : ChildCheck::Timer;
  }
  EXPECT_EQ(child_check(), expected);
  // A child of either kind tells itself apart the same way.
  for (const auto& make_child : {std::function<pid_t()>(ordinary_fork), std::function<pid_t()>(bare_fork)}) {
    EXPECT_EQ(exit_code_of_child(make_child, [&] { return child_check() == expected; }), 0);
  }
}

// The fork generation moves on in a child made by any kind of fork, before
// anything else asked who the child is: what a parent keeps for later under
// its generation (nonces drawn ahead) is never the child's.
TEST(ProcessIdentity, TheForkGenerationDiffersInAChildOfEitherKind) {
  (void)this_process();
  const uint64_t parent = fork_generation();
  ASSERT_NE(parent, 0u);
  for (const auto& make_child : kChildKinds) {
    EXPECT_EQ(exit_code_of_child(make_child, [&] { return fork_generation() > parent; }), 0);
  }
  EXPECT_EQ(fork_generation(), parent);
}

// The identity's state is made while the library loads, so no thread can be
// making it when another forks. Here its making would be held for seconds
// (the kernel-refusals library holds the request for the wipe): made on
// first use, the child of a fork meanwhile would wait for it for ever at its
// first question, on a guard that no thread of the child ever lets go.
TEST(ProcessIdentity, AChildForkedWhileAThreadAsksFirstAnswers) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::string_view(preload).find("kernel_refusals") == std::string_view::npos) {
    GTEST_SKIP() << "needs the kernel-refusals library preloaded (the suites' runs with the wipe refused)";
  }
  ASSERT_EQ(::setenv("TAMSOR_TEST_HOLD_WIPEONFORK_MS", "5000", 1), 0);
  std::atomic<bool> answered{false};
  std::thread first([&] {
    (void)this_process();
    answered = true;
  });
  // It answers at once, the state made before; held in the making, the
  // thread is inside it well within this bound.
  for (int waited = 0; waited < 500 && !answered; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int child = exit_code_of_child(ordinary_fork, [] {
    ::alarm(20);  // a child left waiting dies of it
    return this_process().pid() == ::getpid();
  });
  first.join();
  ::unsetenv("TAMSOR_TEST_HOLD_WIPEONFORK_MS");
  EXPECT_EQ(child, 0) << "the child did not answer";
}

TEST(ProcessIdentity, TheForkGenerationGrowsInAChild) {
  (void)this_process();  // drawn first: a draw moves the generation too
  const uint64_t parent = fork_generation();
  ASSERT_NE(parent, 0u);
  EXPECT_EQ(exit_code_of_child(ordinary_fork, [&] { return fork_generation() > parent; }), 0);
  EXPECT_EQ(fork_generation(), parent);
}

}  // namespace
}  // namespace tamsor
