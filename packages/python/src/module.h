// Start-up of the extension module: the attributes every module object gets.
#pragma once

#include <Python.h>

namespace tamsor::py {

inline constexpr const char* kEngineVersion = TAMSOR_VERSION;
inline constexpr long kFileFormatVersion = 6;

// The execution slot: adds the module's functions, constants and classes, in
// their order, each also named in __all__. 0 when all were added; -1 with the
// exception set at the first that could not be (what came before stays).
int module_exec(PyObject* module);

// Sets a module attribute and appends its name to the module's __all__.
int add_attribute(PyObject* module, const char* name, PyObject* value);
// Adds a built-in function bound to the module.
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace tamsor::py
