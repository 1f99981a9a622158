// Start-up of the extension module tamsor._native.
//
// The module is written for the free-threaded interpreter: it declares that it
// needs no global interpreter lock, detaches around every engine call and
// guards its shared state with locks of its own. Its class objects and the
// Python objects it looks up live in process-wide cells, so it refuses to be
// loaded into a second interpreter rather than hand one interpreter's objects
// to another.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module.h"

namespace tamsor::py {
namespace {

PyObject* engine_version(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kEngineVersion);
}

PyMethodDef kEngineVersionDef = {
    "engine_version", engine_version, METH_NOARGS,
    PyDoc_STR("engine_version()\n--\n\nThe version of the Tamsor engine.")};

int module_exec(PyObject* module) {
  if (add_function(module, &kEngineVersionDef) < 0) return -1;
  PyObject* version = PyLong_FromLong(kFileFormatVersion);
  if (version == nullptr) return -1;
  int rc = add_attribute(module, "FORMAT_VERSION", version);
  Py_DECREF(version);
  return rc;
}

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

int add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(module, name, value) < 0) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text == nullptr ? -1 : PyList_Append(all, text);
  Py_XDECREF(text);
  Py_DECREF(all);
  return rc;
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* fn = PyCMethod_New(def, module, name, nullptr);
  Py_DECREF(name);
  if (fn == nullptr) return -1;
  int rc = add_attribute(module, def->ml_name, fn);
  Py_DECREF(fn);
  return rc;
}

}  // namespace tamsor::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&tamsor::py::kModuleDef); }
