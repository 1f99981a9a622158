#include "instance/background_ref.h"

#include <utility>

namespace tamsor {

BackgroundHold& BackgroundHold::operator=(BackgroundHold&& other) noexcept {
  if (this != &other) {
    reset();
    instance_ = std::move(other.instance_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void BackgroundHold::reset() {
  instance_.reset();
  if (watch_) {
    watch_->background_holds.fetch_sub(1, std::memory_order_acq_rel);
    watch_.reset();
  }
}

BackgroundHold BackgroundRef::lock() const {
  BackgroundHold hold;
  watch_->background_holds.fetch_add(1, std::memory_order_acq_rel);
  hold.watch_ = watch_;
  hold.instance_ = weak_.lock();
  if (!hold.instance_) hold.reset();
  return hold;
}

}  // namespace tamsor
