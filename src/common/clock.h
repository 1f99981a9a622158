// Time, sleeping and parking for the engine's lock waits and background
// threads, behind one seam so that tests can drive time by hand.
//
// Every wait of the engine reads the monotonic clock through mono_now(),
// sleeps through sleep_for() and parks through Parker. A test that installs a
// ManualClock freezes the monotonic and the real-time clock: time then moves
// only when the test advances it or when a thread sleeps (a sleep advances the
// clock by its length, so back-off loops finish at once), and every parked
// thread re-reads the clock whenever it moves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace tamsor {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
// A point on the monotonic clock by which a wait gives up; absent when the
// wait has no end (its computation overflowed the clock).
using Deadline = std::optional<MonoTime>;

using namespace std::chrono_literals;

MonoTime mono_now();
// Microseconds since the Unix epoch on the real-time clock: 0 when the clock
// reads earlier than the epoch.
uint64_t real_now_micros();

// t + d, or nothing when the sum does not fit the clock.
std::optional<MonoTime> mono_add(MonoTime t, Duration d);
// now + d, or no deadline when the sum does not fit the clock.
inline Deadline deadline_after(Duration d) { return mono_add(mono_now(), d); }

// Sleeps for d; a sleep interrupted by a signal goes on for what remained.
void sleep_for(Duration d);
void yield_now();

// Waits on cv (whose mutex `lock` holds) until notified or the deadline has
// passed on the engine's clock. Spurious returns are possible: callers loop.
void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Deadline& deadline);

// A permit-based park for one consumer thread: unpark() leaves a permit that
// the next park consumes at once, so a wake-up that comes before the park is
// never lost.
class Parker;
// A parked thread's entry in the list of parked threads, on its own stack.
struct ParkedNode {
  Parker* parker;
  ParkedNode* prev;
  ParkedNode* next;
};

class Parker {
 public:
  // Returns when a permit is there (consuming it) or the deadline has passed.
  void park_until(const Deadline& deadline);
  void park_for(Duration d) { park_until(mono_add(mono_now(), d)); }
  void unpark();

 private:
  friend class ManualClock;
  friend void notify_parked_threads();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// Test seam: while an instance lives, the engine's clocks stand still except
// when advanced. Only one may be installed at a time.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(Duration d);
  // Moves the real-time clock alone (a clock set back or forward).
  void set_real_micros(uint64_t micros);
  // Whether `thread` has begun a wait on this clock (wait_until or a park)
  // since the clock was installed: by then it has taken its deadline, so a
  // test that times the wait moves the clock only after this holds.
  bool has_waited(std::thread::id thread) const;
};

// Starts a detached thread with the given name that runs body. False when no
// thread could be started, or the one started could not make itself ready
// to carry an allocation failure (prepare_thread_for_failures; it then runs
// nothing). Returns once the thread has done so, so that it can run out of
// memory later without ending the process.
bool spawn_detached_thread(const char* name, std::function<void()> body) noexcept;

// Runs `pass` (which returns whether there is more to do) until it returns
// false. A pass that runs out of memory is tried again 50 ms later (or once
// `parker` is woken): a background thread waits for memory; it never ends
// the process, and never gives up work that someone relies on.
template <typename Pass>
void run_background_loop(Parker& parker, Pass&& pass) noexcept {
  for (;;) {
    try {
      if (!pass()) return;
    } catch (const std::bad_alloc&) {
      try {
        parker.park_for(std::chrono::milliseconds(50));
      } catch (const std::bad_alloc&) {
        // Only a hand-driven clock's bookkeeping allocates in a park.
      }
    }
  }
}

}  // namespace tamsor
