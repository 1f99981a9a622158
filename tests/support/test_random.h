// A repeatable random source for tests: installed process-wide for the life
// of the object, it hands out a fixed stream of bytes drawn from its seed and
// can be told to fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/random.h"

namespace tamsor::testing {

class TestRandom final : public RandomSource {
 public:
  explicit TestRandom(uint64_t seed = 1);
  ~TestRandom() override;
  TestRandom(const TestRandom&) = delete;
  TestRandom& operator=(const TestRandom&) = delete;

  std::expected<void, IoError> fill(MutableByteView out) override;

  // The next `count` requests fail with the error number `error`.
  void fail_next(int error, int count = 1) {
    fail_error_ = error;
    fail_count_ = count;
  }
  uint64_t requests() const { return requests_; }

 private:
  RandomSource* previous_;
  uint64_t seed_;
  uint64_t requests_ = 0;
  int fail_error_ = 0;
  int fail_count_ = 0;
};

// Whether this kernel makes a page read as zeros in a child process
// (MADV_WIPEONFORK): without it only fork handlers keep a child from reusing
// nonces its parent drew ahead, and a bare fork call runs none.
bool kernel_wipes_pages_on_fork();

// A child made by a bare fork system call, which runs no fork handlers.
pid_t fork_without_handlers();
// The same, and the child makes a few POSIX timers of its own (never armed)
// before it returns: no timer is inherited, and the kernel numbers a new
// process's timers from the first again, so the child's timers answer to the
// ids of its parent's.
pid_t fork_without_handlers_making_timers();

// Runs `write_out` in a child process made by `make_child` (fork, or
// fork_without_handlers), handing it the write end of a pipe; the child
// exits as soon as it returns. What the child wrote, or nothing when it
// returned false or did not exit cleanly.
std::optional<std::vector<uint8_t>> output_of_child(pid_t (*make_child)(),
                                                    const std::function<bool(int fd)>& write_out);

}  // namespace tamsor::testing
