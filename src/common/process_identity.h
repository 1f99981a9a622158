// Who this process is, for whatever belongs to the process that made it: an
// open file's locks and pager, its instance, the module's handles.
//
// A process id alone cannot say it: the kernel hands a pid out again once its
// process has gone, and a descendant given the pid of the process that opened
// a file would pass for it while holding only a copy of that process's state
// as it was at the fork. So an identity is the pid together with a
// generation that only grows down a line of forks: a process draws its own,
// one past the last its ancestors drew, the first time it asks, and a forked
// child never takes its parent's answer for its own, even after a bare fork
// or clone that runs no fork handlers (ChildCheck says how).
//
// Asking costs two loads once a process has asked before, no system call,
// where the kernel wipes a page in a child; one system call where it cannot.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>

namespace tamsor {

class ProcessIdentity {
 public:
  // No process: equal to no identity this_process() returns.
  ProcessIdentity() = default;

  pid_t pid() const { return pid_t(uint32_t(word_)); }
  uint32_t generation() const { return uint32_t(word_ >> 32); }

  // The identity as one nonzero word (the generation above the pid), for a
  // slot that a process claims with one atomic compare-and-swap.
  uint64_t word() const { return word_; }
  static ProcessIdentity from_word(uint64_t word) { return ProcessIdentity(word); }

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;

 private:
  explicit ProcessIdentity(uint64_t word) : word_(word) {}
  uint64_t word_ = 0;
};

// The calling process's identity. It stays the same for the life of the
// process; in a process made by fork it differs from every identity an
// ancestor had, whatever pid the child was given (but see ChildCheck::Pid).
ProcessIdentity this_process();

// How a process tells itself from a child that holds a copy of its memory.
enum class ChildCheck : uint8_t {
  // The identity is kept on a page the kernel reads as zeros in any child
  // (MADV_WIPEONFORK, Linux 4.14 and later).
  WipedPage,
  // Where the kernel cannot wipe a page: the identity is kept with a timer of
  // the process's own (never delivered), which no child inherits; asking
  // reads the timer, one system call.
  Timer,
  // Where no timer can be had either: the pid is asked on every call, which
  // cannot tell the process from a child made without the C library's fork
  // (no fork handlers) that the kernel gave the same pid.
  Pid,
};
ChildCheck child_check();

// Differs in every child from what its parent saw, whether or not the fork
// ran fork handlers, and stays the same in a process for as long as it does
// not fork (or draw its identity again). Anything kept for later that a child
// must not share with its parent belongs to the generation it was made in.
// 0 when forks cannot be told apart (no fork handler could be installed).
uint64_t fork_generation();

// Makes this process draw its identity again, as the child of a fork that
// was given its parent's pid would: the same pid, a later generation. What
// the process owned before is then another process's (for tests of what a
// descendant holding its ancestor's pid may do).
void draw_identity_again_for_testing();

}  // namespace tamsor
