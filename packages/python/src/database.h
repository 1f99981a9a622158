// NativeDatabase: a handle of one open database until it is closed. Its
// methods clone the handle's references under the handle's mutex, attached,
// and run the engine on the clones detached, so calls on one handle run side
// by side; only close takes the Database out.
#pragma once

#include <Python.h>

#include <mutex>
#include <optional>

#include "cells.h"
#include "handle_lock.h"
#include "database/database.h"
#include "native_object.h"
#include "ref.h"

namespace tamsor::py {

using NativeDatabaseData = LockedHandle<Database>;

ObjectCell& native_database_class();

// A new NativeDatabase holding the database (NativeDatabase::create_object).
PyResult<PyRef> create_native_database(Database database);

}  // namespace tamsor::py
