// The identity kept with a timer, or with the pid alone where no timer can be
// had, asked directly: these run wherever the kernel wipes pages too (the
// pid_only rerun makes them run without timers).
#include "common/process_timer_identity.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_identity.h"
#include "support/child_exit_code.h"
#include "support/test_random.h"

namespace tamsor {
namespace {

using testing::exit_code_of_child;
using timer_identity::Drawn;
using timer_identity::drawn_by_this_process;

// The words these tests draw: a count of the draws above the pid, as a
// process's own words are made.
std::atomic<uint64_t> g_draws{0};
uint64_t test_word() { return ((g_draws.fetch_add(1) + 1) << 32) | uint32_t(::getpid()); }

bool timers_refused() {
  const char* refused = std::getenv("TAMSOR_TEST_REFUSE_TIMERS");
  return refused != nullptr && refused[0] == '1';
}

// Runs `check` in a child of its own, whose draws leave the process running
// the tests with the identity it had.
int in_a_new_process(const std::function<bool()>& check) {
  return exit_code_of_child([] { return ::fork(); }, check);
}

// A child made by any fork draws its own, not its parent's: one made by an
// ordinary fork is told by the fork handler; one made without fork handlers
// by its timers, which it did not inherit, even when it made timers of its
// own that answer to its parent's timer's id.
TEST(ProcessTimerIdentity, KeepsItsFirstDrawAndAChildOfAnyKindDrawsItsOwn) {
  pid_t (*const child_kinds[])() = {[] { return ::fork(); }, testing::fork_without_handlers,
                                    testing::fork_without_handlers_making_timers};
  for (const auto& make_child : child_kinds) {
    EXPECT_EQ(in_a_new_process([&] {
                const Drawn first = drawn_by_this_process(test_word);
                const uint64_t draws = g_draws.load();
                const Drawn again = drawn_by_this_process(test_word);
                if (first.timed == timers_refused() || again.word != first.word || g_draws.load() != draws) {
                  return false;
                }
                return exit_code_of_child(make_child, [&] {
                         const Drawn child = drawn_by_this_process(test_word);
                         return child.word != first.word &&
                                ProcessIdentity::from_word(child.word).pid() == ::getpid() &&
                                child.timed == first.timed && drawn_by_this_process(test_word).word == child.word;
                       }) == 0;
              }),
              0);
  }
}

// Threads asking at once for the first time: one draw stands for all of them.
TEST(ProcessTimerIdentity, ThreadsDrawingAtOnceAgreeOnOneDraw) {
  EXPECT_EQ(in_a_new_process([] {
              std::atomic<bool> go{false};
              std::vector<uint64_t> seen(8);
              std::vector<std::thread> threads;
              for (auto& s : seen) {
                threads.emplace_back([&go, &s] {
                  while (!go.load()) std::this_thread::yield();
                  s = drawn_by_this_process(test_word).word;
                });
              }
              go = true;
              for (auto& t : threads) t.join();
              for (const uint64_t s : seen) {
                if (s != seen.front()) return false;
              }
              return drawn_by_this_process(test_word).word == seen.front();
            }),
            0);
}

}  // namespace
}  // namespace tamsor
