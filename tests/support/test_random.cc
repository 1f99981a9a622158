/*
 * Swaps a seeded, request-counting source in for the process's random source, and runs code in
 * forked children. Each TestRandom puts back the source it found, so nested ones must end in
 * reverse order of creation. The fork functions return in both processes, as fork does, which lets
 * output_of_child take either as its make_child.
 */
#include "support/test_random.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <cstring>

#include "common/bytes.h"

namespace tamsor::testing {

TestRandom::TestRandom(uint64_t seed) : previous_(set_random_source(this)), seed_(seed) {}

TestRandom::~TestRandom() { set_random_source(previous_); }

std::expected<void, IoError> TestRandom::fill(MutableByteView out) {
  // Failed requests are numbered too: after fail_next(e, 1) on a new object, request 1 fails and
  // the next draws the stream of number 2.
  ++requests_;
  if (fail_count_ > 0) {
    --fail_count_;
    return std::unexpected(IoError::from_errno(fail_error_));
  }
  // Each request gets its own stream, keyed by the seed and the request's
  // number, so the bytes do not depend on how earlier requests were split.
  uint8_t key[randombytes_SEEDBYTES] = {};
  store_u64_le(key, seed_);
  store_u64_le(key + 8, requests_);
  randombytes_buf_deterministic(out.data(), out.size(), key);
  return {};
}

bool kernel_wipes_pages_on_fork() {
  void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  bool wipes = ::madvise(probe, 4096, MADV_WIPEONFORK) == 0;
  ::munmap(probe, 4096);
  return wipes;
}

pid_t fork_without_handlers() { return pid_t(::syscall(SYS_fork)); }

pid_t fork_without_handlers_making_timers() {
  const pid_t child = fork_without_handlers();
  if (child == 0) {
    for (int i = 0; i < 4; ++i) {
      sigevent none{};
      none.sigev_notify = SIGEV_NONE;
      timer_t timer{};
      (void)::timer_create(CLOCK_MONOTONIC, &none, &timer);
    }
  }
  return child;
}

std::optional<std::vector<uint8_t>> output_of_child(pid_t (*make_child)(),
                                                    const std::function<bool(int fd)>& write_out) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = make_child();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  // _exit skips exit handlers and stdio flushing, which would otherwise repeat the parent's work
  // in its copy.
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(write_out(fds[1]) ? 0 : 1);
  }
  ::close(fds[1]);
  // Drains the pipe before waitpid: a child writing more than the pipe holds would block, and the
  // wait would never end.
  std::vector<uint8_t> out;
  uint8_t chunk[512];
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace tamsor::testing
