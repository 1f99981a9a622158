// The instances of the module's classes: the Python object header followed by
// one C++ value that the instance owns, made when the instance is allocated
// and destroyed when it is deallocated.
//
// The classes are heap types made from slot tables, kept in process-wide
// cells (cells.h): none can be subclassed, their instances have no __dict__
// and no weak references and take no part in cyclic garbage collection.
#pragma once

#include <Python.h>

#include <memory>
#include <new>
#include <utility>

#include "call.h"
#include "cells.h"
#include "ref.h"

namespace tamsor::py {

template <typename Data>
struct NativeObject {
  PyObject_HEAD Data data;
};

template <typename Data>
Data& native_data(PyObject* object) {
  return reinterpret_cast<NativeObject<Data>*>(object)->data;
}

// Allocates an instance of `type` through its allocation slot and moves
// `data` into it. When the allocation fails, `data` is dropped here.
template <typename Data>
PyResult<PyRef> new_native_object(PyTypeObject* type, Data&& data) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return raised();
  new (&reinterpret_cast<NativeObject<Data>*>(object)->data) Data(std::forward<Data>(data));
  return PyRef::steal(object);
}

// tp_dealloc: drops what the instance holds, frees it through its class's
// free slot (object's) and drops the instance's reference to its class.
template <typename Data>
void dealloc_native_object(PyObject* self) {
  CallScope scope;
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<NativeObject<Data>*>(self)->data);
  type->tp_free(self);
  Py_DECREF(type);
}

// The basic size of a class whose instances hold a Data.
template <typename Data>
constexpr int native_object_size() {
  return static_cast<int>(sizeof(NativeObject<Data>));
}

// The flags of every class of the module: not a base type, no GC, not
// immutable; `instantiable` false forbids calling the class from Python.
constexpr unsigned long native_class_flags(bool instantiable) {
  return Py_TPFLAGS_DEFAULT | (instantiable ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
}

// Makes a class from its slots and flags: what a class cell is filled with.
inline PyResult<PyRef> class_from_spec(PyType_Spec* spec) { return checked(PyType_FromSpec(spec)); }

// Whether `object` is an instance of the class kept in `cell` (the classes
// cannot be subclassed, so the test is one of identity).
inline bool is_instance_of_cell(PyObject* object, const ObjectCell& cell) {
  PyObject* type = cell.peek();
  return type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(object)) == type;
}

}  // namespace tamsor::py
