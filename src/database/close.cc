// Closing a database handle.
#include "database/database.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace tamsor {
namespace {

// Whether the instance's teardown has run since the caller let go of its
// reference: at once when that was the last one; after a wait while only
// background threads hold it, since they let go within moments. False while
// anything else (another handle, a transaction, a snapshot) keeps it.
bool teardown_ran(const std::weak_ptr<Instance>& instance, const std::weak_ptr<const TeardownToken>& token,
                  const ReleaseWatch& watch) {
  while (!token.expired()) {
    if (uint64_t(instance.use_count()) > watch.background_holds.load(std::memory_order_acquire)) return false;
    sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

Status Database::close(Database database) {
  Status synced = database.instance->sync();
  // A forked child's copy is never torn down (nor flushed): nothing to wait for.
  const bool ours = database.instance->in_creating_process();
  const std::shared_ptr<ReleaseWatch> watch = database.instance->release_watch();
  const std::weak_ptr<Instance> weak = database.instance;
  const std::weak_ptr<const TeardownToken> token = database.instance->teardown_token();
  // The instance goes first: its teardown, when this was the last
  // reference, must not wait on the schema.
  database.instance.reset();
  database.schema.reset();
  // When this was the last handle, the file is closed when close returns,
  // even if the keeper or the sync thread held it for a moment and so runs
  // the teardown itself: a salvage or an open that follows must not find it.
  if (!ours || !teardown_ran(weak, token, *watch)) return synced;
  // A sync that failed without failing the instance wrote nothing (a read of
  // the header that failed, a writer not had in time), and the teardown
  // flushed the deferred commit once more: the caller, who keeps no handle
  // to retry with, is told what that came to. The commit is durable now, or
  // the flush's outcome is unknown; any other failure of the teardown's
  // flush wrote nothing either, and the first error stands.
  if (!synced && synced.error().code() != ErrorCode::SyncFailed) {
    std::optional<Status> flushed = watch->teardown_flush.copy();
    if (flushed && (*flushed || flushed->error().code() == ErrorCode::SyncFailed)) return std::move(*flushed);
  }
  return synced;
}

}  // namespace tamsor
