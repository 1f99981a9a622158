#include "common/clock.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include <algorithm>
#include <thread>
#include <vector>

namespace tamsor {
namespace {

// The hand-driven clock of tests. One static state: a thread that read the
// flag just before the clock was removed still finds valid memory.
struct ManualState {
  std::mutex mutex;
  MonoTime mono{};
  uint64_t real_micros = 0;
};
ManualState g_manual;
std::atomic<bool> g_manual_active{false};

// Threads parked right now, so that moving a hand-driven clock (or
// installing or removing it) can make them read the clock again.
std::mutex g_parked_mutex;
std::vector<Parker*> g_parked;

bool manual_active() { return g_manual_active.load(std::memory_order_acquire); }

uint64_t system_real_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

void notify_parked_threads() {
  std::lock_guard registry(g_parked_mutex);
  for (Parker* p : g_parked) {
    // Taking the parker's mutex orders this notification after its check of
    // the clock, so the parker is either not yet checking or already waiting.
    { std::lock_guard l(p->mutex_); }
    p->cv_.notify_all();
  }
}

MonoTime mono_now() {
  if (manual_active()) {
    std::lock_guard l(g_manual.mutex);
    return g_manual.mono;
  }
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

uint64_t real_now_micros() {
  if (manual_active()) {
    std::lock_guard l(g_manual.mutex);
    return g_manual.real_micros;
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
    {
      std::lock_guard l(g_manual.mutex);
      g_manual.mono += d;
      g_manual.real_micros += uint64_t(d.count()) / 1000u;
    }
    notify_parked_threads();
    return;
  }
  // nanosleep resumes with the remaining time after a signal.
  timespec want{time_t(d.count() / 1000000000), long(d.count() % 1000000000)};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void yield_now() { sched_yield(); }

void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                const Deadline& deadline) {
  if (manual_active()) {
    // The condition variable knows only real time: look at the hand-driven
    // clock again every millisecond.
    cv.wait_for(lock, 1ms);
    return;
  }
  if (deadline) {
    cv.wait_until(lock, std::chrono::steady_clock::time_point(
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                deadline->time_since_epoch())));
  } else {
    cv.wait(lock);
  }
}

void Parker::park_until(const Deadline& deadline) {
  {
    std::lock_guard registry(g_parked_mutex);
    g_parked.push_back(this);
  }
  {
    std::unique_lock l(mutex_);
    while (!permit_) {
      if (deadline && mono_now() >= *deadline) break;
      if (manual_active() || !deadline) {
        cv_.wait(l);
      } else {
        cv_.wait_until(l, std::chrono::steady_clock::time_point(
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  deadline->time_since_epoch())));
      }
    }
    permit_ = false;
  }
  std::lock_guard registry(g_parked_mutex);
  g_parked.erase(std::find(g_parked.begin(), g_parked.end(), this));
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
    std::lock_guard l(g_manual.mutex);
    g_manual.mono = std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    g_manual.real_micros = system_real_micros();
  }
  g_manual_active.store(true, std::memory_order_release);
  notify_parked_threads();
}

ManualClock::~ManualClock() {
  g_manual_active.store(false, std::memory_order_release);
  notify_parked_threads();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard l(g_manual.mutex);
    g_manual.mono += d;
    g_manual.real_micros += uint64_t(d.count()) / 1000u;
  }
  notify_parked_threads();
}

void ManualClock::set_real_micros(uint64_t micros) {
  std::lock_guard l(g_manual.mutex);
  g_manual.real_micros = micros;
}

namespace {

struct ThreadStart {
  const char* name;
  std::function<void()> body;
};

void* run_thread(void* arg) {
  ThreadStart* start = static_cast<ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  start->body();
  delete start;
  return nullptr;
}

}  // namespace

bool spawn_detached_thread(const char* name, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{name, std::move(body)};
  // The engine's threads take no signals: those belong to the application's
  // threads. The new thread inherits the mask in force while it is created.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_thread, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

}  // namespace tamsor
