// How a process keeps its identity where the kernel cannot wipe a page in a
// child (process_identity.cc keeps it on such a page wherever it can): with a
// timer of the process's own, which no child inherits, or, where no timer can
// be had either, with the pid alone.
//
// A process's timers are never inherited, by any fork or clone, so in a child
// the timer the process drew with answers no more (or is another timer, armed
// otherwise), whatever pid the child was given. Asking reads the timer: one
// system call.
#pragma once

#include <cstdint>

namespace tamsor::timer_identity {

// What this process drew: its identity word (ProcessIdentity::word) and
// whether a timer of its own marks it (false: no timer could be had, and the
// pid in the word alone tells the process from its children).
struct Drawn {
  uint64_t word = 0;
  bool timed = false;
};

// This process's draw: the first one that is still its own, or a new one
// whose word `new_word` gives (it may be asked more than once when threads
// draw at once; the first draw stored stands for the life of the process).
Drawn drawn_by_this_process(uint64_t (*new_word)());

// For the fork handler, in a child: the draw is the parent's, left to the
// parent (its memory's copy is not freed), so the child's next question draws
// its own. Only an atomic store: safe in a child of a multithreaded process.
void forget_in_child();

// This process's draw is no longer its own: its timer is deleted, and the next
// question draws again.
void discard_for_testing();

}  // namespace tamsor::timer_identity
