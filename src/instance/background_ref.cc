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
    watch_->holds_ended.fetch_add(1, std::memory_order_seq_cst);
    watch_.reset();
  }
}

Result<Status> BackgroundHold::with_writer(Duration timeout, const std::function<Status(Instance&)>& work) const {
  // An aliasing pointer with no owner: it points at the instance and counts
  // nothing. The guard goes before this returns, while the hold still keeps
  // the instance.
  TAMSOR_ASSIGN_OR_RETURN(
      WriterGuard writer,
      Instance::acquire_writer(std::shared_ptr<Instance>(std::shared_ptr<Instance>(), instance_.get()), timeout));
  Status done = work(*instance_);
  writer.release();
  return done;
}

BackgroundHold BackgroundRef::lock() const {
  BackgroundHold hold;
  watch_->holds_begun.fetch_add(1, std::memory_order_seq_cst);
  hold.watch_ = watch_;
  hold.instance_ = weak_.lock();
  if (!hold.instance_) hold.reset();
  return hold;
}

}  // namespace tamsor
