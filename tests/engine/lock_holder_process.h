// Drives the lock_holder helper program: another process that takes and
// drops lock bytes of a file on command.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lock/file_locks.h"
#include "support/test_paths.h"

// Starts the helper program and talks to it over two pipes, one command line out and one answer
// line back, so that tests can meet locks held by a real second process. The constructor returns
// after reading the "ready" line, and the destructor asks the helper to quit and then reaps it. A
// missing process or answer comes back as text, which fails the caller's comparison.
extern char** environ;

namespace tamsor::testing {

// Opens `path` read-write (creating it) for a FileLocks of this process.
inline LockFile open_lock_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << "cannot open " << path;
  // The pointer is null but still counted, so its deleter closes the descriptor when the last copy
  // goes.
  return LockFile{fd, std::shared_ptr<const void>(nullptr, [fd](const void*) { close(fd); })};
}

class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::string& file) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the original pipe ends out of the helper; the copies made by dup2 as its
    // input and output stay open.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string program = test_program("lock_holder");
    char* argv[] = {program.data(), const_cast<char*>(file.c_str()), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, a helper that dies gives end of file, and read_line
    // returns instead of blocking.
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
      close(to_child[1]);
      close(from_child[0]);
      return;
    }
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    EXPECT_EQ(read_line(), "ready");
  }

  ~LockHolderProcess() {
    if (pid_ > 0) {
      if (to_ != nullptr) {
        // Must come before waitpid, since the command pipe is still open and the helper would
        // otherwise keep waiting for input.
        fputs("quit\n", to_);
        fflush(to_);
      }
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (to_ != nullptr) fclose(to_);
    if (from_ != nullptr) fclose(from_);
  }

  // A copy would wait for the same process and close the same streams twice.
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  // Sends one command line and returns the answer line.
  std::string command(const std::string& line) {
    if (to_ == nullptr) return "no process";
    fputs((line + "\n").c_str(), to_);
    // Without the flush the command could stay in the buffer while both sides wait for each other.
    fflush(to_);
    return read_line();
  }

  std::string lock(uint64_t offset, bool exclusive) {
    return command("lock " + std::to_string(offset) + (exclusive ? " w" : " r"));
  }
  std::string unlock(uint64_t offset) { return command("unlock " + std::to_string(offset)); }
  std::string probe(uint64_t start, uint64_t length = 1) {
    return command("probe " + std::to_string(start) + " " + std::to_string(length));
  }

 private:
  std::string read_line() {
    if (from_ == nullptr) return "no process";
    char buf[512];
    if (fgets(buf, sizeof buf, from_) == nullptr) return "no answer";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace tamsor::testing
