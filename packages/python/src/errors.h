// Errors as Python sees them. Every engine Error, and every argument value the
// module itself refuses, is raised as TamsorError(code, message), the class
// that tamsor._errors defines; this is the one place that raises it.
#pragma once

#include <Python.h>

#include <string_view>

#include "common/error.h"
#include "ref.h"

namespace tamsor::py {

// The module's own refusals use these codes.
inline constexpr std::string_view kClosedCode = "CLOSED";
inline constexpr std::string_view kInvalidQueryCode = "INVALID_QUERY";
inline constexpr std::string_view kInvalidArgumentCode = "INVALID_ARGUMENT";

// Raises an engine Error: the code of its variant and its text. When
// TamsorError cannot be had, the failure of that lookup is raised instead.
std::unexpected<Raised> error_to_py(const Error& error);

// Raises TamsorError(code, message) for one of the module's own refusals.
std::unexpected<Raised> py_error(std::string_view code, std::string_view message);

// Raises INVALID_ARGUMENT with the message.
inline std::unexpected<Raised> invalid_argument(std::string_view message) {
  return py_error(kInvalidArgumentCode, message);
}

// The class TamsorError of tamsor._errors, looked up on first use and kept
// for the life of the process (borrowed).
PyResult<PyObject*> import_error_type();

// A stored object of `collection` in the file at `path` that cannot become
// an instance: Error::Corrupted with "an object of `{}`: {}".
Error corrupted_object_error(std::string_view collection, std::string_view path, std::string_view text);

}  // namespace tamsor::py
