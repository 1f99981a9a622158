// Param: a query parameter in the filter tuples of compile_query, whose value
// each run of the prepared query supplies. An immutable value object: equal
// indexes make equal, equally hashed Params.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "cells.h"
#include "native_object.h"

namespace tamsor::py {

struct ParamData {
  uint32_t index = 0;
};

ObjectCell& param_class();

// The index of a Param; none for any other object.
inline std::optional<uint32_t> param_index(PyObject* object) {
  if (!is_instance_of_cell(object, param_class())) return std::nullopt;
  return native_data<ParamData>(object).index;
}

}  // namespace tamsor::py
