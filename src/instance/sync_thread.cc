// The "tamsor-sync" thread of an instance: makes deferred commits durable
// about one deferred delay after their commit time, whether this process
// made them or another process published them and went away.
#include "common/allocation_failure.h"
#include "common/clock.h"
#include "instance/background_ref.h"
#include "instance/instance.h"

namespace tamsor {
namespace {

// How long one pass waits for the writer before it looks at the state again.
constexpr Duration kWriterWait = 1s;

// Ends the thread: the handle goes unless a newer thread has taken over.
void end_sync_thread(Instance& instance, const std::shared_ptr<Parker>& parker) {
  auto d = instance.deferred.lock();
  if (d->sync_thread == parker) d->sync_thread.reset();
}

// One pass of work with the writer held: flushes what is due and updates the
// schedule of another process's commit.
Status sync_pass(Instance& instance) {
  bool own_commit;
  {
    auto d = instance.deferred.lock();
    own_commit = d->commit.has_value();
  }
  if (own_commit) return instance.flush_deferred();

  TAMSOR_ASSIGN_OR_RETURN(PublishedState state, instance.read_published());
  if (!state.not_durable) {
    instance.deferred.lock()->scheduled_due.reset();
    return {};
  }
  const CommitRecord* record = state.published();
  if (record == nullptr) return fail(Error::internal("the published slot is empty"));
  const Deadline due = deferred_due_time(record->oldest_not_durable_micros, instance.deferred_delay());
  if (due && mono_now() >= *due) return instance.flush_deferred();
  auto d = instance.deferred.lock();
  d->scheduled_due = d->commit ? Deadline() : due;
  return {};
}

// Waits before a pass is tried again after running out of memory.
constexpr Duration kMemoryRetry = 50ms;

void sync_thread_loop(const BackgroundRef& ref, const std::shared_ptr<Parker>& parker) {
  // A pass that runs out of memory is tried again shortly: the deferred
  // commit stays this thread's to make durable, and the thread holds the
  // instance only weakly meanwhile.
  run_background_loop(*parker, [&]() -> bool {
    BackgroundHold instance = ref.lock();
    if (!instance) return false;
    Deadline due;
    {
      auto d = instance->deferred.lock();
      due = d->commit ? d->commit->due : d->scheduled_due;
      if (!due) {
        if (d->sync_thread == parker) d->sync_thread.reset();
        return false;
      }
    }
    if (mono_now() < *due) {
      instance.reset();  // the thread never keeps the instance alive
      parker->park_until(due);
      return true;
    }
    // The writer is held through the hold, for this one pass: a close that
    // lets go of the last handle meanwhile counts the hold, and waits for the
    // teardown this thread then runs.
    Result<Status> done = instance.with_writer(kWriterWait, sync_pass);
    if (!done && done.error().is<err::Busy>()) return true;
    const Error* failed = !done ? &done.error() : (!*done ? &done->error() : nullptr);
    if (failed != nullptr && failed->is_out_of_memory()) {
      instance.reset();
      parker->park_for(kMemoryRetry);
      return true;
    }
    if (failed != nullptr) {
      // A failed flush has failed the instance, and every later call of it
      // reports SYNC_FAILED; any other error left the commit as it was, for
      // the next commit, sync or close to make durable.
      end_sync_thread(*instance, parker);
      return false;
    }
    return true;
  });
}

}  // namespace

bool Instance::start_sync_thread(DeferredState& state) {
  if (state.sync_thread) return true;
  const Deadline due = state.commit ? state.commit->due : state.scheduled_due;
  if (!due) return true;  // nothing due: no thread is needed
  // Out of memory before the thread could start counts as a start refused:
  // the caller makes the commit durable itself, and the next deferred commit
  // tries again.
  return run_to_end_or_out_of_memory([&] {
           auto parker = std::make_shared<Parker>();
           BackgroundRef ref(weak_from_this(), release_watch_);
           if (spawn_detached_thread("tamsor-sync", [ref, parker] { sync_thread_loop(ref, parker); })) {
             state.sync_thread = std::move(parker);
           }
         }) &&
         state.sync_thread != nullptr;
}

}  // namespace tamsor
