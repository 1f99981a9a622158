// NativeSchema: a declared schema carried from Python to `open`. The
// constructor reads nested tuples into the engine's declaration types and
// converts the declared defaults; whether the declaration makes sense is
// checked when a file is opened with it.
#pragma once

#include <Python.h>

#include "cells.h"
#include "native_object.h"
#include "schema/schema_decl.h"

namespace tamsor::py {

ObjectCell& native_schema_class();

inline bool is_native_schema(PyObject* object) { return is_instance_of_cell(object, native_schema_class()); }
// The declaration a NativeSchema holds (the object must be one).
inline const SchemaDecl& native_schema_decl(PyObject* schema) { return native_data<SchemaDecl>(schema); }

}  // namespace tamsor::py
