// Checking something in a child process: the child runs the check and exits
// with its outcome, the parent reads it from the exit code.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tamsor::testing {

// Runs `in_child` in a child made by `make_child` and returns its exit code
// (0: what it checked held; -1: no child, or one that did not exit).
inline int exit_code_of_child(const std::function<pid_t()>& make_child, const std::function<bool()>& in_child) {
  const pid_t child = make_child();
  if (child == 0) ::_exit(in_child() ? 0 : 1);
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tamsor::testing
