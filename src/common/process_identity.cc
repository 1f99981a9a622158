#include "common/process_identity.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace tamsor {
namespace {

// Inherited by every child, so a child's next draw is past all of its
// ancestors' draws.
std::atomic<uint64_t> g_generation{1};

// This process's identity word once drawn (0 before). Reached from the fork
// handler through a plain atomic pointer, never through a function-local
// static whose initialisation a parent thread may have been inside at fork.
std::atomic<std::atomic<uint64_t>*> g_word{nullptr};
std::atomic<uint64_t> g_unmapped_word{0};

void on_fork_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  if (std::atomic<uint64_t>* word = g_word.load(std::memory_order_relaxed)) word->store(0, std::memory_order_relaxed);
}

struct State {
  bool handler_installed = false;
  // The kernel reads the word's page as zeros in a child made by any fork,
  // so the word needs no check against the pid.
  bool wiped_in_child = false;
  std::atomic<uint64_t>* word = nullptr;
};

State make_state() {
  State s;
  s.handler_installed = ::pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  const size_t size = size_t(::sysconf(_SC_PAGESIZE));
  void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    s.wiped_in_child = ::madvise(page, size, MADV_WIPEONFORK) == 0;
    s.word = new (page) std::atomic<uint64_t>(0);  // the mapping lives as long as the process
  } else {
    s.word = &g_unmapped_word;
  }
  g_word.store(s.word, std::memory_order_release);
  return s;
}

const State& state() {
  static const State s = make_state();
  return s;
}

uint64_t word_of(uint64_t generation, pid_t pid) { return (generation << 32) | uint32_t(pid); }

// Draws this process's identity, unless another of its threads has just
// drawn it: the first answer stands for the life of the process.
ProcessIdentity draw(const State& s, uint64_t seen, pid_t pid) {
  for (;;) {
    const uint64_t generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t mine = word_of(generation, pid);
    if (s.word->compare_exchange_strong(seen, mine, std::memory_order_acq_rel))
      return ProcessIdentity::from_word(mine);
    if (seen != 0 && ProcessIdentity::from_word(seen).pid() == pid) return ProcessIdentity::from_word(seen);
  }
}

}  // namespace

ProcessIdentity this_process() {
  const State& s = state();
  const uint64_t word = s.word->load(std::memory_order_acquire);
  if (s.wiped_in_child) {
    if (word != 0) return ProcessIdentity::from_word(word);
    return draw(s, 0, ::getpid());
  }
  // A kernel that cannot wipe the page: a child made without fork handlers
  // still holds its parent's word, which only the pid tells apart.
  const pid_t pid = ::getpid();
  if (word != 0 && ProcessIdentity::from_word(word).pid() == pid) return ProcessIdentity::from_word(word);
  return draw(s, word, pid);
}

void draw_identity_again_for_testing() {
  state().word->store(0, std::memory_order_release);
  (void)this_process();
}

uint64_t fork_generation() { return state().handler_installed ? g_generation.load(std::memory_order_relaxed) : 0; }

}  // namespace tamsor
