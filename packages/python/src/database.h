// NativeDatabase: a handle of one open database until it is closed. Its
// methods clone the handle's references under the handle's mutex, attached,
// and run the engine on the clones detached, so calls on one handle run side
// by side; only close takes the Database out.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "cells.h"
#include "handle_lock.h"
#include "common/process_identity.h"
#include "database/database.h"
#include "native_object.h"
#include "ref.h"

namespace tamsor::py {

// The handle's Database until a close takes it out, and that close's state:
// a close() that finds another one of this handle running waits for it and
// reports what it reports, as every close that overlaps another must.
struct NativeDatabaseData : LockedHandle<Database> {
  explicit NativeDatabaseData(Database database) : LockedHandle(std::move(database)) {}
  NativeDatabaseData(NativeDatabaseData&& other) noexcept
      : LockedHandle(std::move(other)), created_by(other.created_by) {}

  // Whether this is a forked child's copy of the handle: the state of a close
  // it inherits belongs to a thread that the child does not have.
  bool in_forked_child() const { return this_process() != created_by; }

  bool closing = false;           // guarded by lock: a close is running
  std::optional<Status> outcome;  // guarded by lock: what the close that ran gave
  std::condition_variable close_ended;
  ProcessIdentity created_by = this_process();  // the process that made the handle
};

ObjectCell& native_database_class();

// A new NativeDatabase holding the database (NativeDatabase::create_object).
PyResult<PyRef> create_native_database(Database database);

}  // namespace tamsor::py
