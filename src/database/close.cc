// Closing a database handle.
#include "database/database.h"

#include <memory>
#include <optional>
#include <utility>

namespace tamsor {

Status Database::close(Database database) {
  Status synced = database.instance->sync();
  // A sync that failed without failing the instance wrote nothing (a read of
  // the header that failed, a writer not had in time). Releasing the instance
  // may still run its teardown, which flushes the deferred commit once more:
  // the caller, who keeps no handle to retry with, is told what that came to.
  std::shared_ptr<TeardownFlush> teardown;
  if (!synced && synced.error().code() != ErrorCode::SyncFailed) teardown = database.instance->teardown_flush();
  // The instance goes first: its teardown, when this was the last
  // reference, must not wait on the schema.
  database.instance.reset();
  database.schema.reset();
  if (teardown) {
    std::optional<Status> flushed = teardown->copy();
    // Durable now, or a flush whose outcome is unknown; any other failure of
    // the teardown's flush wrote nothing either, and the first error stands.
    if (flushed && (*flushed || flushed->error().code() == ErrorCode::SyncFailed)) return std::move(*flushed);
  }
  return synced;
}

}  // namespace tamsor
