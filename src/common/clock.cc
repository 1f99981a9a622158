#include "common/clock.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <new>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/allocation_failure.h"
#include "common/made_at_load.h"

namespace tamsor {
namespace {

struct ClockState {
  // The hand-driven clock of tests. One state for good: a thread that read
  // the flag just before the clock was removed still finds valid memory.
  std::mutex manual_mutex;
  MonoTime mono{};
  uint64_t real_micros = 0;
  // The threads that began a wait on the hand-driven clock since it was
  // installed.
  std::vector<std::thread::id> waited;
  // Threads parked right now, so that moving a hand-driven clock (or
  // installing or removing it) can make them read the clock again: a list
  // of nodes on the parked threads' stacks, so that a park allocates
  // nothing (it is what a thread does while memory is short).
  std::mutex parked_mutex;
  ParkedNode* parked = nullptr;
};

ClockState* g_clock_state = nullptr;

// A forked child has none of its parent's other threads: none is parked in it,
// and the mutexes may have been held by one of them at the fork. The child
// starts with fresh ones and an empty list (the parent's nodes lived on the
// stacks of threads the child does not have).
void reset_clock_in_child() {
  ClockState& c = *g_clock_state;
  c.parked = nullptr;
  new (&c.parked_mutex) std::mutex;
  new (&c.manual_mutex) std::mutex;
}

ClockState* make_clock_state() {
  g_clock_state = new ClockState;
  ::pthread_atfork(nullptr, nullptr, reset_clock_in_child);
  return g_clock_state;
}

// Never destroyed: detached threads may still park while the process exits.
ClockState& clock_state() {
  static ClockState* state = make_clock_state();
  return *state;
}
TAMSOR_MADE_AT_LOAD(clock_state());

std::atomic<bool> g_manual_active{false};

bool manual_active() { return g_manual_active.load(std::memory_order_acquire); }

// A thread begins a wait: under a hand-driven clock, it is noted.
void note_wait() {
  if (!manual_active()) return;
  ClockState& c = clock_state();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard l(c.manual_mutex);
  if (std::find(c.waited.begin(), c.waited.end(), self) == c.waited.end()) c.waited.push_back(self);
}

uint64_t system_real_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

void notify_parked_threads() {
  ClockState& c = clock_state();
  std::lock_guard registry(c.parked_mutex);
  for (ParkedNode* node = c.parked; node != nullptr; node = node->next) {
    Parker* p = node->parker;
    // Taking the parker's mutex orders this notification after its check of
    // the clock, so the parker is either not yet checking or already waiting.
    {
      std::lock_guard l(p->mutex_);
    }
    p->cv_.notify_all();
  }
}

static void advance_manual_clock(Duration d) {
  {
    ClockState& c = clock_state();
    std::lock_guard l(c.manual_mutex);
    c.mono += d;
    c.real_micros += uint64_t(d.count()) / 1000u;
  }
  notify_parked_threads();
}

MonoTime mono_now() {
  if (manual_active()) {
    ClockState& c = clock_state();
    std::lock_guard l(c.manual_mutex);
    return c.mono;
  }
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

uint64_t real_now_micros() {
  if (manual_active()) {
    ClockState& c = clock_state();
    std::lock_guard l(c.manual_mutex);
    return c.real_micros;
  }
  return system_real_micros();
}

std::optional<MonoTime> mono_add(MonoTime t, Duration d) {
  Duration::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
  return MonoTime(Duration(sum));
}

void sleep_for(Duration d) {
  if (d <= Duration::zero()) return;
  if (manual_active()) {
    // Under a hand-driven clock a sleep is time passing for everyone.
    advance_manual_clock(d);
    return;
  }
  // nanosleep resumes with the remaining time after a signal.
  timespec want{time_t(d.count() / 1000000000), long(d.count() % 1000000000)};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void yield_now() { sched_yield(); }

void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
  note_wait();
  if (manual_active()) {
    // The condition variable knows only real time: look at the hand-driven
    // clock again every millisecond.
    cv.wait_for(lock, 1ms);
    return;
  }
  if (deadline) {
    cv.wait_until(lock,
                  std::chrono::steady_clock::time_point(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline->time_since_epoch())));
  } else {
    cv.wait(lock);
  }
}

void Parker::park_until(const Deadline& deadline) {
  note_wait();
  ClockState& c = clock_state();
  ParkedNode node{this, nullptr, nullptr};
  {
    std::lock_guard registry(c.parked_mutex);
    node.next = c.parked;
    if (c.parked != nullptr) c.parked->prev = &node;
    c.parked = &node;
  }
  {
    std::unique_lock l(mutex_);
    while (!permit_) {
      if (deadline && mono_now() >= *deadline) break;
      if (manual_active() || !deadline) {
        cv_.wait(l);
      } else {
        cv_.wait_until(
            l, std::chrono::steady_clock::time_point(
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline->time_since_epoch())));
      }
    }
    permit_ = false;
  }
  std::lock_guard registry(c.parked_mutex);
  if (node.prev != nullptr) {
    node.prev->next = node.next;
  } else {
    c.parked = node.next;
  }
  if (node.next != nullptr) node.next->prev = node.prev;
}

void Parker::unpark() {
  // Notifying under the mutex: the parked thread cannot return (and perhaps
  // free the parker) before the notification is done.
  std::lock_guard l(mutex_);
  permit_ = true;
  cv_.notify_all();
}

ManualClock::ManualClock() {
  {
    ClockState& c = clock_state();
    std::lock_guard l(c.manual_mutex);
    c.mono = std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    c.real_micros = system_real_micros();
    c.waited.clear();
  }
  g_manual_active.store(true, std::memory_order_release);
  notify_parked_threads();
}

ManualClock::~ManualClock() {
  g_manual_active.store(false, std::memory_order_release);
  notify_parked_threads();
}

void ManualClock::advance(Duration d) { advance_manual_clock(d); }

void ManualClock::set_real_micros(uint64_t micros) {
  ClockState& c = clock_state();
  std::lock_guard l(c.manual_mutex);
  c.real_micros = micros;
}

bool ManualClock::has_waited(std::thread::id thread) const {
  ClockState& c = clock_state();
  std::lock_guard l(c.manual_mutex);
  return std::find(c.waited.begin(), c.waited.end(), thread) != c.waited.end();
}

namespace {

// What a starting thread and its starter share: the starter waits, so this
// lives on its stack, until the thread has taken its body and made itself
// ready to carry an allocation failure.
struct ThreadStart {
  const char* name;
  std::function<void()>* body;
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool ready = false;
};

void* run_thread(void* arg) {
  ThreadStart* start = static_cast<ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  // The thread's exception state is allocated now, while the starter can
  // still be told that memory ran out, not at the first failure, where the
  // C library would end the process instead. A thread that could not make
  // it ready runs nothing, and its starter takes it for one that never
  // started.
  const bool ready = prepare_thread_for_failures();
  std::function<void()> body;
  if (ready) body = std::move(*start->body);
  {
    // Notified under the mutex: the starter cannot return (and free the
    // start) before the notification is done.
    std::lock_guard l(start->mutex);
    start->started = true;
    start->ready = ready;
    start->cv.notify_one();
  }
  if (ready) body();
  return nullptr;
}

}  // namespace

bool spawn_detached_thread(const char* name, std::function<void()> body) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ThreadStart start{name, &body, {}, {}, false, false};
  // The engine's threads take no signals: those belong to the application's
  // threads. The new thread inherits the mask in force while it is created.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_thread, &start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  std::unique_lock l(start.mutex);
  start.cv.wait(l, [&] { return start.started; });
  return start.ready;
}

}  // namespace tamsor
