#include "cells.h"

#include "call.h"

namespace tamsor::py {

PyResult<PyObject*> ObjectCell::fill_slow() {
  const std::thread::id me = std::this_thread::get_id();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (PyObject* o = value_.load(std::memory_order_acquire)) return o;
      if (!filling_) {
        filling_ = true;
        filler_ = me;
        break;
      }
      if (filler_ == me) {
        // The fill itself needs the object it is making (an import that
        // calls back into the module): waiting would never end.
        lock.unlock();
        PyErr_SetString(PyExc_RuntimeError, "an object of Tamsor's module was needed while it was being made");
        return raised();
      }
    }
    // Another thread fills the cell: wait for it detached, then look again.
    Detached detached;
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [this] { return !filling_; });
  }

  PyResult<PyRef> made = fill_();
  std::lock_guard lock(mutex_);
  filling_ = false;
  filled_.notify_all();
  if (!made) return raised();
  PyObject* object = made->release();  // kept until the process ends
  value_.store(object, std::memory_order_release);
  return object;
}

namespace {

PyResult<PyRef> import_sequence_abc() {
  return checked(PyImport_ImportModuleAttrString("collections.abc", "Sequence"));
}

PyResult<PyRef> import_object_new() { return checked(PyImport_ImportModuleAttrString("builtins", "object")); }

PyResult<PyRef> lookup_object_new() {
  PY_ASSIGN_OR_RETURN(PyRef object_class, import_object_new());
  return checked(PyObject_GetAttrString(object_class.get(), "__new__"));
}

PyResult<PyRef> intern_dict_name() { return checked(PyUnicode_InternFromString("__dict__")); }

ObjectCell g_sequence_abc(import_sequence_abc);
ObjectCell g_object_new(lookup_object_new);
ObjectCell g_dict_attribute_name(intern_dict_name);

}  // namespace

PyResult<PyObject*> sequence_abc() { return g_sequence_abc.get(); }
PyResult<PyObject*> object_new() { return g_object_new.get(); }
PyResult<PyObject*> dict_attribute_name() { return g_dict_attribute_name.get(); }

}  // namespace tamsor::py
