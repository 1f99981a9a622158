// The module definition of tamsor._native and its one exported symbol.
//
// The module's class objects and the Python objects it looks up live in
// process-wide cells, so it refuses to be loaded into a second interpreter
// rather than hand one interpreter's objects to another.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module.h"

namespace tamsor::py {
namespace {

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_native",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods: the execution slot adds the functions
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tamsor::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&tamsor::py::kModuleDef); }
