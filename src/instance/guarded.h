// A value and the mutex that guards it: the value is reached only through a
// lock, which keeps "which mutex guards what" out of comments.
#pragma once

#include <mutex>
#include <utility>

namespace tamsor {

template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }
  T copy() {
    std::lock_guard l(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace tamsor
