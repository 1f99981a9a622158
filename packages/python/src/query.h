// NativeQuery and the module functions that make one: parse_query, from
// query text, and compile_query, from filter tuples, sort keys, an offset and
// a limit. Neither touches a database; a NativeQuery is immutable and may be
// used by any thread.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "cells.h"
#include "format/object/value.h"
#include "native_object.h"
#include "query/query.h"
#include "ref.h"

namespace tamsor::py {

struct NativeQueryData {
  QuerySource source;
  // The values of the parameters of one run; always absent in a NativeQuery.
  std::optional<std::vector<Value>> parameters;
};

ObjectCell& native_query_class();

// A new NativeQuery holding the query (NativeQuery::create_object).
PyResult<PyRef> create_native_query(QuerySource source);

inline bool is_native_query(PyObject* object) { return is_instance_of_cell(object, native_query_class()); }
inline const NativeQueryData& native_query_data(PyObject* query) { return native_data<NativeQueryData>(query); }

// The `query` argument of find, find_one and count: the object itself when
// it is a NativeQuery, else the TypeError naming NativeQuery, noted with
// `query`.
PyResult<PyObject*> extract_query_arg(PyObject* object);

extern PyMethodDef kCompileQueryDef;
extern PyMethodDef kParseQueryDef;

}  // namespace tamsor::py
