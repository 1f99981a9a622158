#include "lock/lock_descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/made_at_load.h"

namespace tamsor {
namespace {

// A slot holds fd + 1 (so that the zero-initialised array is all free), 0 when
// free, kReservedDescriptorSlot while its opener is on the way.
constexpr int kFreeDescriptorSlot = 0;
constexpr int kReservedDescriptorSlot = -1;

// Zero-initialised before any code runs: no constructor to race with.
std::atomic<int> g_descriptor_slots[kLockDescriptorSlots];
// Openers inside their window (announced, open not yet listed).
std::atomic<int> g_descriptor_openers{0};
// Forks under way in this process (a prepare handler ran, its parent handler
// not yet).
std::atomic<int> g_descriptor_forks_pending{0};

void wait_for_descriptor_openers() {
  g_descriptor_forks_pending.fetch_add(1, std::memory_order_seq_cst);
  while (g_descriptor_openers.load(std::memory_order_seq_cst) != 0) ::sched_yield();
}

void end_descriptor_fork_in_parent() { g_descriptor_forks_pending.fetch_sub(1, std::memory_order_seq_cst); }

// Only async-signal-safe calls: the child of a multi-threaded process.
void let_go_of_lock_descriptors_in_child() {
  g_descriptor_forks_pending.store(0, std::memory_order_relaxed);
  g_descriptor_openers.store(0, std::memory_order_relaxed);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (std::atomic<int>& slot : g_descriptor_slots) {
    const int value = slot.load(std::memory_order_relaxed);
    slot.store(kFreeDescriptorSlot, std::memory_order_relaxed);
    if (value <= 0) continue;  // free, or reserved by a thread the child has not
    const int fd = value - 1;
    // No unlock: the locks belong to the parent's open file description.
    if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
  }
  if (null_fd >= 0) ::close(null_fd);
}

bool install_descriptor_fork_handlers() {
  return ::pthread_atfork(wait_for_descriptor_openers, end_descriptor_fork_in_parent,
                          let_go_of_lock_descriptors_in_child) == 0;
}

// A free slot, now reserved; nullptr when every slot is taken.
std::atomic<int>* reserve_descriptor_slot() {
  for (std::atomic<int>& slot : g_descriptor_slots) {
    int expected = kFreeDescriptorSlot;
    if (slot.load(std::memory_order_relaxed) == kFreeDescriptorSlot &&
        slot.compare_exchange_strong(expected, kReservedDescriptorSlot, std::memory_order_seq_cst)) {
      return &slot;
    }
  }
  return nullptr;
}

// Enters the opener's window: no fork starts copying the process until the
// window is left, and none is under way while it is open.
void enter_opener_window() {
  for (;;) {
    g_descriptor_openers.fetch_add(1, std::memory_order_seq_cst);
    if (g_descriptor_forks_pending.load(std::memory_order_seq_cst) == 0) return;
    g_descriptor_openers.fetch_sub(1, std::memory_order_seq_cst);
    while (g_descriptor_forks_pending.load(std::memory_order_seq_cst) != 0) ::sched_yield();
  }
}

void leave_opener_window() { g_descriptor_openers.fetch_sub(1, std::memory_order_seq_cst); }

bool descriptors_share_a_file(int a, int b) {
  struct stat sa{}, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool lock_descriptor_fork_handlers_installed() {
  static const bool installed = install_descriptor_fork_handlers();
  return installed;
}
TAMSOR_MADE_AT_LOAD(lock_descriptor_fork_handlers_installed());

int open_lock_descriptor(int fd) {
  if (!lock_descriptor_fork_handlers_installed()) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  // Without a slot the descriptor is still used, just not listed.
  std::atomic<int>* slot = reserve_descriptor_slot();
  // Nothing may leave the window announced, or every later fork would wait
  // for it: not a signal handler that forks (it would wait for its own
  // thread), not a cancellation at the open.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  int old_cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_cancel_state);
  enter_opener_window();
  int opened;
  do {
    opened = ::open(name, (flags & O_ACCMODE) | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened >= 0 && !descriptors_share_a_file(opened, fd)) {
    ::close(opened);
    opened = -1;
  }
  if (slot != nullptr) slot->store(opened >= 0 ? opened + 1 : kFreeDescriptorSlot, std::memory_order_seq_cst);
  leave_opener_window();
  pthread_setcancelstate(old_cancel_state, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return opened;
}

bool list_lock_descriptor(int fd) {
  if (!lock_descriptor_fork_handlers_installed()) return false;
  std::atomic<int>* slot = reserve_descriptor_slot();
  if (slot == nullptr) return false;
  slot->store(fd + 1, std::memory_order_seq_cst);
  return true;
}

void close_lock_descriptor(int fd, bool close_it) {
  if (fd < 0) return;
  struct flock all{};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  all.l_start = 0;
  all.l_len = 0;  // to the end of any file
  all.l_pid = 0;
  while (::fcntl(fd, F_OFD_SETLK, &all) != 0 && errno == EINTR) {
  }
  for (std::atomic<int>& slot : g_descriptor_slots) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, kFreeDescriptorSlot, std::memory_order_seq_cst)) break;
  }
  if (close_it) ::close(fd);
}

void let_go_of_lock_descriptors_for_testing() { let_go_of_lock_descriptors_in_child(); }

bool lock_descriptor_listed(int fd) {
  for (const std::atomic<int>& slot : g_descriptor_slots) {
    if (slot.load(std::memory_order_seq_cst) == fd + 1) return true;
  }
  return false;
}

size_t listed_lock_descriptors() {
  size_t n = 0;
  for (const std::atomic<int>& slot : g_descriptor_slots)
    if (slot.load(std::memory_order_seq_cst) > 0) ++n;
  return n;
}

}  // namespace tamsor
