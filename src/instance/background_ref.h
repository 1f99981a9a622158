// How the background threads (the keeper, the sync thread) refer to an
// instance: weakly, and strongly only for moments, with every strong hold
// counted in the instance's ReleaseWatch. A close that released its handle
// can so tell a teardown about to run on a background thread, which it waits
// for, from a handle that keeps the file open.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "instance/instance.h"

namespace tamsor {

// A counted strong hold of a background thread; empty when the instance was
// gone. Dropping it may run the instance's teardown on this thread.
class BackgroundHold {
 public:
  BackgroundHold() = default;
  BackgroundHold(BackgroundHold&& other) noexcept = default;
  BackgroundHold& operator=(BackgroundHold&& other) noexcept;
  BackgroundHold(const BackgroundHold&) = delete;
  BackgroundHold& operator=(const BackgroundHold&) = delete;
  ~BackgroundHold() { reset(); }

  explicit operator bool() const { return instance_ != nullptr; }
  Instance* operator->() const { return instance_.get(); }
  Instance& operator*() const { return *instance_; }
  const std::shared_ptr<Instance>& get() const { return instance_; }
  // Drops the strong reference first, then its count.
  void reset();

  // Runs `work` with the writer held through this hold, and releases the
  // writer before it returns. The writer takes no reference of its own to
  // the instance (a close could not tell one from a handle kept elsewhere),
  // so it is lent for this one call only: nothing that holds it can outlive
  // the hold. The outer error is the writer's (Error::Busy once `timeout`
  // passed); the inner result is what `work` returned.
  Result<Status> with_writer(Duration timeout, const std::function<Status(Instance&)>& work) const;

 private:
  friend class BackgroundRef;
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<ReleaseWatch> watch_;
};

class BackgroundRef {
 public:
  BackgroundRef(std::weak_ptr<Instance> weak, std::shared_ptr<ReleaseWatch> watch)
      : weak_(std::move(weak)), watch_(std::move(watch)) {}
  explicit BackgroundRef(const std::shared_ptr<Instance>& instance)
      : BackgroundRef(instance, instance->release_watch()) {}

  // Counts the hold first, then takes the strong reference.
  BackgroundHold lock() const;
  bool expired() const { return weak_.expired(); }
  bool refers_to(const std::shared_ptr<Instance>& instance) const {
    return !weak_.owner_before(instance) && !instance.owner_before(weak_);
  }

 private:
  std::weak_ptr<Instance> weak_;
  std::shared_ptr<ReleaseWatch> watch_;
};

}  // namespace tamsor
