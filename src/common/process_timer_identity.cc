#include "common/process_timer_identity.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/process_identity.h"

namespace tamsor::timer_identity {
namespace {

// A draw and the timer that marks it as the drawing process's own.
struct TimedDraw {
  Drawn drawn;
  timer_t timer{};
  timespec interval{};  // what the timer was armed with
};

// What this process drew (none before). Reached from the fork handler
// through a plain atomic pointer, never through a function-local static whose
// initialisation a parent thread may have been inside at fork.
std::atomic<TimedDraw*> g_drawn{nullptr};

// An interval no other timer of the process is armed with, by chance: it
// differs with the word (a different generation each draw) and the time.
timespec interval_for(uint64_t word) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = word ^ (uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;  // splitmix64's finaliser
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  x ^= x >> 31;
  return timespec{time_t(1 + x % 1000000), long((x >> 20) % 1000000000u)};
}

// Whether `draw` is this process's. One system call; the timer, never
// delivered (SIGEV_NONE), first expires decades from now.
bool drawn_here(const TimedDraw& draw) {
  if (!draw.drawn.timed) return ProcessIdentity::from_word(draw.drawn.word).pid() == ::getpid();
  itimerspec now{};
  return ::timer_gettime(draw.timer, &now) == 0 && now.it_interval.tv_sec == draw.interval.tv_sec &&
         now.it_interval.tv_nsec == draw.interval.tv_nsec;
}

TimedDraw* draw_with_timer(uint64_t word) {
  auto* draw = new TimedDraw;
  draw->drawn.word = word;
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (::timer_create(CLOCK_MONOTONIC, &none, &draw->timer) == 0) {
    draw->interval = interval_for(draw->drawn.word);
    const itimerspec armed{draw->interval, timespec{time_t(1) << 30, 0}};
    draw->drawn.timed = ::timer_settime(draw->timer, 0, &armed, nullptr) == 0;
    if (!draw->drawn.timed) ::timer_delete(draw->timer);
  }
  return draw;
}

void discard(TimedDraw* draw) {
  if (draw->drawn.timed) ::timer_delete(draw->timer);
  delete draw;
}

}  // namespace

Drawn drawn_by_this_process(uint64_t (*new_word)()) {
  for (;;) {
    TimedDraw* seen = g_drawn.load(std::memory_order_acquire);
    if (seen != nullptr && drawn_here(*seen)) return seen->drawn;
    // None yet, or an ancestor's (inherited by a child made without fork
    // handlers, and left where it is: it is the ancestor's memory's copy).
    TimedDraw* mine = draw_with_timer(new_word());
    if (g_drawn.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) return mine->drawn;
    discard(mine);  // another thread of this process drew first
  }
}

void forget_in_child() { g_drawn.store(nullptr, std::memory_order_relaxed); }

void discard_for_testing() {
  if (TimedDraw* draw = g_drawn.exchange(nullptr, std::memory_order_acq_rel)) {
    if (draw->drawn.timed) ::timer_delete(draw->timer);  // never this process's again
  }
}

}  // namespace tamsor::timer_identity
