// Forking while another thread holds one of the process's block pools, as a
// thread inside a take or give would: the fork handlers make the fork wait
// for it, so the child never inherits the pool locked.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/huge_pages.h"

namespace tamsor {

// Forks while a thread holds `pool`, runs `in_child` (true: it worked) in the
// child and returns the child's fate: empty when it exited with success. A
// child stuck on an inherited lock dies of its alarm.
template <class Work>
std::string fork_while_another_thread_holds(BlockPool& pool, Work in_child) {
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    pool.lock_for_fork();
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pool.unlock_after_fork();
  });
  while (!holding) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    _exit(in_child() ? 0 : 1);
  }
  holder.join();
  if (child < 0) return "fork failed";
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return {};
}

}  // namespace tamsor
