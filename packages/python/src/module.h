// Shared pieces of the extension module's start-up.
#pragma once

#include <Python.h>

namespace tamsor::py {

inline constexpr const char* kEngineVersion = TAMSOR_VERSION;
inline constexpr long kFileFormatVersion = 6;

// Sets a module attribute and appends its name to the module's __all__.
int add_attribute(PyObject* module, const char* name, PyObject* value);
// Adds a built-in function bound to the module.
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace tamsor::py
