// Closing a database handle.
#include "database/database.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "common/allocation_failure.h"
#include "common/clock.h"

namespace tamsor {
namespace {

// A close's hold on the deadline of the teardown its release may bring
// about (ReleaseWatch::closing).
class ClosingRelease {
 public:
  ClosingRelease(ReleaseWatch& watch, const Deadline& deadline) : watch_(watch) {
    auto closing = watch_.closing.lock();
    if (closing->closes++ == 0) {
      closing->latest = deadline;
    } else if (closing->latest && deadline) {
      closing->latest = std::max(*closing->latest, *deadline);
    } else {
      closing->latest.reset();  // one of them waits without end
    }
  }
  ClosingRelease(const ClosingRelease&) = delete;
  ClosingRelease& operator=(const ClosingRelease&) = delete;
  ~ClosingRelease() {
    if (!kept_) return;
    auto closing = watch_.closing.lock();
    if (--closing->closes == 0) closing->latest.reset();
  }

  // The teardown still to come is this close's: it keeps the deadline.
  void leave_to_teardown() { kept_ = false; }

 private:
  ReleaseWatch& watch_;
  bool kept_ = true;
};

enum class Release { TornDown, KeptElsewhere, LeftToABackgroundThread };

// Whether something other than the background threads holds the instance:
// more references than background holds that may have been live while the
// references were counted.
bool kept_elsewhere(const std::weak_ptr<Instance>& instance, const ReleaseWatch& watch) {
  const uint64_t ended = watch.holds_ended.load(std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const auto references = uint64_t(instance.use_count());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t begun = watch.holds_begun.load(std::memory_order_seq_cst);
  return references > begun - ended;
}

// What became of the instance once the caller let go of its reference: torn
// down, at once when that was the last one, after a wait while only
// background threads hold it, since they let go within moments; kept while
// anything else (another handle, a transaction, a snapshot) holds it. A
// background thread may itself be waiting for the writer (the sync thread,
// for up to a second): at `give_up` the wait ends without the teardown.
Release await_teardown(const std::weak_ptr<Instance>& instance, const std::weak_ptr<const TeardownToken>& token,
                       const ReleaseWatch& watch, const Deadline& give_up) {
  while (!token.expired()) {
    if (kept_elsewhere(instance, watch)) return Release::KeptElsewhere;
    if (give_up && mono_now() >= *give_up) return Release::LeftToABackgroundThread;
    sleep_for(std::chrono::milliseconds(1));
  }
  return Release::TornDown;
}

}  // namespace

Status Database::close(Database database) {
  // One deadline for every wait of the close: its own flush's wait for the
  // writer, and the wait of the teardown that its release brings about.
  const Deadline deadline = deadline_after(database.instance->busy_timeout());
  // A flush that runs out of memory is this close's outcome; the handle's
  // references go all the same, and the release is waited for as always.
  Status synced = contain_allocation_failure([&] { return database.instance->sync_until(deadline); });
  if (!database.instance->in_creating_process()) {
    // A forked child's copy is never torn down (nor flushed): nothing to wait
    // for, and no mutex of the instance to take, since a parent thread may
    // have held it at the fork.
    database.instance.reset();
    database.schema.reset();
    return synced;
  }
  const std::shared_ptr<ReleaseWatch> watch = database.instance->release_watch();
  const std::weak_ptr<Instance> weak = database.instance;
  const std::weak_ptr<const TeardownToken> token = database.instance->teardown_token();
  ClosingRelease release(*watch, deadline);
  // The instance goes first: its teardown, when this was the last
  // reference, must not wait on the schema.
  database.instance.reset();
  database.schema.reset();
  // When this was the last handle, the file is closed when close returns,
  // even if the keeper or the sync thread held it for a moment and so runs
  // the teardown itself: a salvage or an open that follows must not find it.
  // Only a close that found the writer held elsewhere stops waiting at its
  // deadline; the teardown then makes one more attempt, no longer wait.
  const bool busy = !synced && synced.error().code() == ErrorCode::Busy;
  const Release released = await_teardown(weak, token, *watch, busy ? deadline : Deadline());
  if (released == Release::LeftToABackgroundThread) release.leave_to_teardown();
  if (released != Release::TornDown) return synced;
  // A sync that failed without failing the instance wrote nothing (a read of
  // the header that failed, a writer not had in time), and the teardown
  // flushed the deferred commit once more: the caller, who keeps no handle
  // to retry with, is told what that came to. The commit is durable now, or
  // the flush's outcome is unknown; any other failure of the teardown's
  // flush wrote nothing either, and the first error stands.
  if (!synced && synced.error().code() != ErrorCode::SyncFailed) {
    std::optional<Status> flushed;
    if (!run_to_end_or_out_of_memory([&] { flushed = watch->teardown_flush.copy(); })) return synced;
    if (flushed && (*flushed || flushed->error().code() == ErrorCode::SyncFailed)) return std::move(*flushed);
  }
  return synced;
}

}  // namespace tamsor
