/*
 * Tests the clock seam on real time and under a ManualClock, which is installed for the scope of
 * its test. Real sleeps and steady_clock serve where a test needs time that the engine's frozen
 * clock would not show.
 */
#include "common/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace tamsor {
namespace {

TEST(Clock, DeadlinesThatOverflowTheClockAreAbsent) {
  EXPECT_TRUE(deadline_after(5s));
  // The clock already stands above zero, so adding the largest duration overflows and no deadline
  // comes back.
  EXPECT_FALSE(deadline_after(Duration::max()));
  EXPECT_EQ(mono_add(MonoTime(1s), 2s), MonoTime(3s));
}

TEST(Parker, AnUnparkBeforeTheParkIsNotLost) {
  Parker p;
  p.unpark();
  const auto start = std::chrono::steady_clock::now();
  p.park_until(std::nullopt);  // would wait forever without the permit
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kEventually);
}

TEST(Parker, ParkEndsAtItsDeadlineOrAtAnUnpark) {
  Parker p;
  const auto start = std::chrono::steady_clock::now();
  p.park_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    p.unpark();
  });
  p.park_until(std::nullopt);
  t.join();
}

TEST(ManualClock, TimeMovesOnlyWhenAdvancedOrSlept) {
  ManualClock clock;
  const MonoTime t0 = mono_now();
  const uint64_t r0 = real_now_micros();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(mono_now(), t0);
  clock.advance(1500ms);
  EXPECT_EQ(mono_now(), t0 + 1500ms);
  EXPECT_EQ(real_now_micros(), r0 + 1500000);
  sleep_for(5s);  // returns at once, and time has passed
  EXPECT_EQ(mono_now(), t0 + 6500ms);
}

TEST(ManualClock, AdvancingWakesParkedThreadsWhoseTimeHasCome) {
  ManualClock clock;
  Parker p;
  std::atomic<bool> woke{false};
  // Taken while the clock stands still, so due is exactly 10 s ahead: advancing 9 s leaves it 1 s
  // short, and the next 1 s meets it.
  const Deadline due = deadline_after(10s);
  std::thread t([&] {
    p.park_until(due);
    woke = true;
  });
  EXPECT_TRUE(testing::eventually([&] { return clock.has_waited(t.get_id()); }));
  clock.advance(9s);
  // A real pause, giving a thread woken too early the time to set woke.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Threads, DetachedThreadsCarryTheirName) {
  std::atomic<bool> named{false};
  Parker done;
  ASSERT_TRUE(spawn_detached_thread("tamsor-test", [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    named = std::string(name) == "tamsor-test";
    done.unpark();
  }));
  // The detached thread cannot be joined and uses this frame's locals, so the test waits here;
  // named is set before the unpark.
  done.park_until(std::nullopt);
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace tamsor
