// The descriptors that carry this process's locks on open files of its own.
//
// A lock on an open file description stays as long as any descriptor of that
// description is open, in any process. A child made by fork gets a copy of
// every descriptor, so a child that lives on after its parent closed the file,
// or died inside a write transaction, would keep the parent's locks alive and
// stop every other process. So the descriptors that carry locks are listed,
// and in a forked child a handler puts /dev/null (close-on-exec) over each of
// them: the child's copy is gone, the parent's locks stay with the parent (no
// unlock, which would release them for the parent too), and the number stays
// taken, so no later open of the child gets it.
//
// The list is a fixed array of atomic slots, never a mutex: the engine may be
// linked into a process twice (each copy with its own list and handlers), and
// a fork must never wait on a lock that a thread of either copy holds while it
// waits on the other. An open at the instant of a fork is never missed: an
// opener announces itself before its open and steps back while a fork is
// pending; the fork waits for the announced openers, whose window holds no
// lock and makes only the open and fstat system calls, so the wait is short
// and cannot deadlock. When every slot is taken, a descriptor is still used,
// just not listed: a child forked while it is open keeps a copy.
//
// A child made without the fork handlers (a raw clone) keeps its copies until
// it exits; the owner unlocks every byte before it closes, so such a child
// keeps nothing alive past the owner's close.
#pragma once

#include <cstddef>

namespace tamsor {

inline constexpr size_t kLockDescriptorSlots = 1024;

// A descriptor with an open file description of its own on the file behind
// `fd` (same access mode, close-on-exec), listed. -1 when none can be had (no
// /proc, a file that is not the same file any more) or no fork handler could
// be installed.
int open_lock_descriptor(int fd);
// Lists a descriptor that the caller opened itself and keeps (the locks then
// share the caller's open file description). False when every slot is taken.
bool list_lock_descriptor(int fd);
// Unlocks every byte the descriptor's open file description holds, takes it
// off the list, and closes it when `close_it`.
void close_lock_descriptor(int fd, bool close_it);

// Whether the fork handlers that empty the list in a child are in force
// (installed once, when the library is loaded).
bool lock_descriptor_fork_handlers_installed();

// What a forked child does with the list, for a test that makes a process
// pass for its own descendant.
void let_go_of_lock_descriptors_for_testing();

// Whether the descriptor is on the list, and how many are, for tests.
bool lock_descriptor_listed(int fd);
size_t listed_lock_descriptors();

}  // namespace tamsor
