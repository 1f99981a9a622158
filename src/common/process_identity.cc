// The identity on a page the kernel wipes in a child, the generation and the
// fork handler; where no page can be wiped, process_timer_identity.cc keeps it.
#include "common/process_identity.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "common/made_at_load.h"
#include "common/process_timer_identity.h"

namespace tamsor {
namespace {

// Inherited by every child, so a child's next draw is past all of its
// ancestors' draws.
std::atomic<uint64_t> g_generation{1};

// This process's identity word once drawn (0 before), on a page the kernel
// wipes in a child. Reached from the fork handler through a plain atomic
// pointer, never through a function-local static whose initialisation a
// parent thread may have been inside at fork.
std::atomic<std::atomic<uint64_t>*> g_word{nullptr};

void on_fork_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  if (std::atomic<uint64_t>* word = g_word.load(std::memory_order_relaxed)) word->store(0, std::memory_order_relaxed);
  timer_identity::forget_in_child();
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

// A new identity word of this process, where the kernel cannot wipe a page.
uint64_t new_word() { return word_of(next_generation(), ::getpid()); }

}  // namespace

ProcessIdentity this_process() {
  if (std::atomic<uint64_t>* page_word = state().wiped_word) {
    const uint64_t word = page_word->load(std::memory_order_acquire);
    if (word != 0) return ProcessIdentity::from_word(word);
    return draw_on_page(*page_word);
  }
  return ProcessIdentity::from_word(timer_identity::drawn_by_this_process(new_word).word);
}

ChildCheck child_check() {
  if (state().wiped_word != nullptr) return ChildCheck::WipedPage;
  return timer_identity::drawn_by_this_process(new_word).timed ? ChildCheck::Timer : ChildCheck::Pid;
}

void draw_identity_again_for_testing() {
  if (std::atomic<uint64_t>* page_word = state().wiped_word) {
    page_word->store(0, std::memory_order_release);
  } else {
    timer_identity::discard_for_testing();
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
