// The attributes of the extension module tamsor._native.
//
// The module is written for the free-threaded interpreter: it declares that it
// needs no global interpreter lock, detaches around every engine call and
// guards its shared state with locks of its own. Importing it makes only its
// functions, constants and classes; the Python objects it needs from elsewhere
// are looked up on first use.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module.h"

#include "call.h"
#include "cells.h"
#include "common/allocation_failure.h"
#include "database.h"
#include "layout.h"
#include "open_arguments.h"
#include "param.h"
#include "query.h"
#include "salvage.h"
#include "schema.h"
#include "transaction.h"

namespace tamsor::py {
namespace {

PyResult<PyRef> engine_version(PyObject* /*module*/) { return checked(PyUnicode_FromString(kEngineVersion)); }

PyMethodDef kEngineVersionDef = {"engine_version", as_method(call_without_arguments<engine_version>), METH_NOARGS,
                                 PyDoc_STR("engine_version()\n--\n\nThe version of the engine inside the package.")};

int add_class(PyObject* module, const char* name, ObjectCell& cell) {
  PyResult<PyObject*> cls = cell.get();
  if (!cls) return -1;
  return add_attribute(module, name, *cls);
}

int add_int(PyObject* module, const char* name, long value) {
  PyObject* number = PyLong_FromLong(value);
  if (number == nullptr) return -1;
  const int rc = add_attribute(module, name, number);
  Py_DECREF(number);
  return rc;
}

}  // namespace

int module_exec(PyObject* module) {
  CallScope scope;
  // The importing thread, usually the program's main thread, is made ready
  // to carry an allocation failure while memory is still there: its first
  // one would otherwise make the C library allocate the thread's exception
  // state, and end the process when it cannot.
  (void)prepare_thread_for_failures();
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'module'", Py_TYPE(module)->tp_name);
    return -1;
  }
  if (add_function(module, &kEngineVersionDef) < 0) return -1;
  if (add_int(module, "FORMAT_VERSION", kFileFormatVersion) < 0) return -1;
  if (add_class(module, "Layout", layout_class()) < 0) return -1;
  if (add_class(module, "NativeSchema", native_schema_class()) < 0) return -1;
  if (add_class(module, "Param", param_class()) < 0) return -1;
  if (add_class(module, "NativeQuery", native_query_class()) < 0) return -1;
  if (add_function(module, &kCompileQueryDef) < 0) return -1;
  if (add_function(module, &kParseQueryDef) < 0) return -1;
  if (add_class(module, "NativeDatabase", native_database_class()) < 0) return -1;
  if (add_function(module, &kOpenDef) < 0) return -1;
  if (add_function(module, &kSalvageDef) < 0) return -1;
  if (add_class(module, "NativeTransaction", native_transaction_class()) < 0) return -1;
  return 0;
}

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
