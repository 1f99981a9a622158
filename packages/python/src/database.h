// NativeDatabase: a handle of one open database until it is closed. Its
// methods clone the handle's references under the handle's mutex, attached,
// and run the engine on the clones detached, so calls on one handle run side
// by side; only close takes the Database out.
#pragma once

#include <Python.h>

#include <mutex>
#include <optional>

#include "cells.h"
#include "database/database.h"
#include "native_object.h"
#include "ref.h"

namespace tamsor::py {

struct NativeDatabaseData {
  explicit NativeDatabaseData(Database opened) : database(std::move(opened)) {}
  NativeDatabaseData(NativeDatabaseData&& other) noexcept : database(std::move(other.database)) {}

  std::mutex lock;
  std::optional<Database> database;  // guarded by lock; absent once closed
};

ObjectCell& native_database_class();

// A new NativeDatabase holding the database (NativeDatabase::create_object).
PyResult<PyRef> create_native_database(Database database);

}  // namespace tamsor::py
