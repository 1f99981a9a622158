// A function that tests put into the engine (a seam between a kind of file and
// its system calls, a callback at a point of a commit), read by the engine
// with one atomic load: no lock, so none that a forked child could inherit
// held by a thread that does not exist in it.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace tamsor {

template <typename Signature>
class TestHook {
 public:
  using Function = std::function<Signature>;

  // Replaces the function (an empty one removes it). Only while no thread
  // may be running the one it replaces, which it frees.
  void set(Function function) {
    Function* made = function ? new Function(std::move(function)) : nullptr;
    delete function_.exchange(made, std::memory_order_acq_rel);
  }
  // The function, or nullptr: valid until the next set.
  const Function* get() const { return function_.load(std::memory_order_acquire); }

 private:
  std::atomic<Function*> function_{nullptr};
};

}  // namespace tamsor
