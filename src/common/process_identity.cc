#include "common/process_identity.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "common/made_at_load.h"

namespace tamsor {
namespace {

// Inherited by every child, so a child's next draw is past all of its
// ancestors' draws.
std::atomic<uint64_t> g_generation{1};

// What a process drew where the kernel cannot wipe a page: its word, and the
// timer that marks it as the drawing process's own. A process's timers are
// never inherited, by any fork or clone, so in a child the timer answers no
// more (or is another timer, armed otherwise), whatever pid the child has.
struct Drawn {
  uint64_t word = 0;
  bool timed = false;  // false: no timer could be had, the pid alone tells
  timer_t timer{};
  timespec interval{};  // what the timer was armed with
};

// This process's identity word once drawn (0 before), on a page the kernel
// wipes in a child; or, where it cannot, what the process drew (none
// before). Reached from the fork handler through plain atomic pointers, never
// through a function-local static whose initialisation a parent thread may
// have been inside at fork.
std::atomic<std::atomic<uint64_t>*> g_word{nullptr};
std::atomic<Drawn*> g_drawn{nullptr};

void on_fork_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  if (std::atomic<uint64_t>* word = g_word.load(std::memory_order_relaxed)) word->store(0, std::memory_order_relaxed);
  g_drawn.store(nullptr, std::memory_order_relaxed);  // the parent's, left to the parent
}

struct State {
  bool handler_installed = false;
  // The kernel reads the word's page as zeros in a child made by any fork,
  // so the word needs no further check.
  std::atomic<uint64_t>* wiped_word = nullptr;
};

State make_state() {
  State s;
  s.handler_installed = ::pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  const size_t size = size_t(::sysconf(_SC_PAGESIZE));
  void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return s;
  if (::madvise(page, size, MADV_WIPEONFORK) != 0) {
    ::munmap(page, size);
    return s;
  }
  s.wiped_word = new (page) std::atomic<uint64_t>(0);  // the mapping lives as long as the process
  g_word.store(s.wiped_word, std::memory_order_release);
  return s;
}

const State& state() {
  static const State s = make_state();
  return s;
}
TAMSOR_MADE_AT_LOAD(state());

uint64_t word_of(uint64_t generation, pid_t pid) { return (generation << 32) | uint32_t(pid); }

uint64_t next_generation() { return g_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

// Draws this process's identity onto the wiped page, unless another of its
// threads has just drawn it: the first answer stands for the life of the
// process.
ProcessIdentity draw_on_page(std::atomic<uint64_t>& page_word) {
  const pid_t pid = ::getpid();
  uint64_t seen = 0;
  for (;;) {
    const uint64_t mine = word_of(next_generation(), pid);
    if (page_word.compare_exchange_strong(seen, mine, std::memory_order_acq_rel))
      return ProcessIdentity::from_word(mine);
    if (seen != 0) return ProcessIdentity::from_word(seen);
  }
}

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

// Whether `drawn` is this process's. One system call; the timer, never
// delivered (SIGEV_NONE), first expires decades from now.
bool drawn_here(const Drawn& drawn) {
  if (!drawn.timed) return ProcessIdentity::from_word(drawn.word).pid() == ::getpid();
  itimerspec now{};
  return ::timer_gettime(drawn.timer, &now) == 0 && now.it_interval.tv_sec == drawn.interval.tv_sec &&
         now.it_interval.tv_nsec == drawn.interval.tv_nsec;
}

Drawn* draw_with_timer() {
  auto* drawn = new Drawn;
  drawn->word = word_of(next_generation(), ::getpid());
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (::timer_create(CLOCK_MONOTONIC, &none, &drawn->timer) == 0) {
    drawn->interval = interval_for(drawn->word);
    const itimerspec armed{drawn->interval, timespec{time_t(1) << 30, 0}};
    drawn->timed = ::timer_settime(drawn->timer, 0, &armed, nullptr) == 0;
    if (!drawn->timed) ::timer_delete(drawn->timer);
  }
  return drawn;
}

void discard(Drawn* drawn) {
  if (drawn->timed) ::timer_delete(drawn->timer);
  delete drawn;
}

// This process's draw where the kernel cannot wipe a page: the first one that
// is still its own, or a new one.
const Drawn& drawn_by_this_process() {
  for (;;) {
    Drawn* seen = g_drawn.load(std::memory_order_acquire);
    if (seen != nullptr && drawn_here(*seen)) return *seen;
    // None yet, or an ancestor's (inherited by a child made without fork
    // handlers, and left where it is: it is the ancestor's memory's copy).
    Drawn* mine = draw_with_timer();
    if (g_drawn.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) return *mine;
    discard(mine);  // another thread of this process drew first
  }
}

}  // namespace

ProcessIdentity this_process() {
  if (std::atomic<uint64_t>* page_word = state().wiped_word) {
    const uint64_t word = page_word->load(std::memory_order_acquire);
    if (word != 0) return ProcessIdentity::from_word(word);
    return draw_on_page(*page_word);
  }
  return ProcessIdentity::from_word(drawn_by_this_process().word);
}

ChildCheck child_check() {
  if (state().wiped_word != nullptr) return ChildCheck::WipedPage;
  return drawn_by_this_process().timed ? ChildCheck::Timer : ChildCheck::Pid;
}

void draw_identity_again_for_testing() {
  if (std::atomic<uint64_t>* page_word = state().wiped_word) {
    page_word->store(0, std::memory_order_release);
  } else if (Drawn* drawn = g_drawn.exchange(nullptr, std::memory_order_acq_rel)) {
    if (drawn->timed) ::timer_delete(drawn->timer);  // never this process's again
  }
  (void)this_process();
}

uint64_t fork_generation() {
  if (!state().handler_installed) return 0;
  // A child made without fork handlers draws its identity here, which moves
  // the generation on from its parent's.
  (void)this_process();
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace tamsor
