// Process-wide cells: Python objects the module makes or looks up once and
// keeps until the process ends (its class objects, TamsorError,
// collections.abc.Sequence, object.__new__, the name "__dict__").
//
// Each cell is filled on first use by the thread that needs it, attached to
// the interpreter; a thread that finds another filling it waits detached, so
// that the filler (which may import and run Python code) is never blocked by
// it. A failed fill leaves the cell empty and the next use tries again.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ref.h"

namespace tamsor::py {

class ObjectCell {
 public:
  using Fill = PyResult<PyRef> (*)();

  explicit ObjectCell(Fill fill) : fill_(fill) {}

  // The kept object (a borrowed reference that lives as long as the process),
  // or the failure of filling the cell.
  PyResult<PyObject*> get() {
    if (PyObject* o = value_.load(std::memory_order_acquire)) return o;
    return fill_slow();
  }
  // The kept object, or null when the cell is still empty.
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  PyResult<PyObject*> fill_slow();

  Fill fill_;
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::condition_variable filled_;
  bool filling_ = false;
  std::thread::id filler_;
};

// collections.abc.Sequence.
PyResult<PyObject*> sequence_abc();
// object.__new__, which makes an instance of a class without running the
// class's own __new__ or its initialiser.
PyResult<PyObject*> object_new();
// The interned str "__dict__", so that reading an instance's __dict__ does
// not make and hash a new name each time.
PyResult<PyObject*> dict_attribute_name();

}  // namespace tamsor::py
