#include "call.h"

#include <atomic>
#include <vector>

#include "cells.h"

namespace tamsor::py {
namespace {

// How many calls of the module the thread is inside, attached; 0 while it is
// detached (Detached keeps the count aside).
thread_local int t_call_depth = 0;

// References dropped by threads that were detached at the time. The queue is
// emptied by the next call into the module, on whichever thread.
PyMutex g_released_mutex;
std::vector<PyObject*>* g_released = nullptr;  // guarded by g_released_mutex
std::atomic<bool> g_released_pending{false};

void drop_released() {
  std::vector<PyObject*> batch;
  PyMutex_Lock(&g_released_mutex);
  if (g_released != nullptr) batch.swap(*g_released);
  g_released_pending.store(false, std::memory_order_relaxed);
  PyMutex_Unlock(&g_released_mutex);
  for (PyObject* object : batch) Py_DECREF(object);
}

PyResult<PyRef> make_internal_failure_class() {
  return checked(PyErr_NewExceptionWithDoc("tamsor._native.InternalFailure",
                                           "A broken invariant inside Tamsor's module, which is a bug in Tamsor.",
                                           PyExc_BaseException, nullptr));
}

ObjectCell g_internal_failure_class(make_internal_failure_class);

}  // namespace

CallScope::CallScope() {
  ++t_call_depth;
  if (g_released_pending.load(std::memory_order_acquire)) drop_released();
}

CallScope::~CallScope() { --t_call_depth; }

Detached::Detached() : state_(PyEval_SaveThread()), depth_(std::exchange(t_call_depth, 0)) {}

Detached::~Detached() {
  PyEval_RestoreThread(state_);
  t_call_depth = depth_;
}

void release_ref(PyObject* object) {
  // Attached threads drop the reference at once; a detached thread must not
  // touch the object's count, so it leaves the reference to the next call.
  if (PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(object);
    return;
  }
  PyMutex_Lock(&g_released_mutex);
  // Where memory runs out the reference is kept for good: better than the
  // mutex left held for every later call, or the process ended from the
  // destructor that came here.
  (void)run_to_end_or_out_of_memory([&] {
    if (g_released == nullptr) g_released = new std::vector<PyObject*>();
    g_released->push_back(object);
    g_released_pending.store(true, std::memory_order_release);
  });
  PyMutex_Unlock(&g_released_mutex);
}

bool drop_replaceable_exception() {
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) return true;
  const bool goes_on = !PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
                       PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError));
  if (goes_on) {
    PyErr_SetRaisedException(exception);
    return false;
  }
  Py_DECREF(exception);
  return true;
}

void raise_internal_failure(const char* what) {
  // The class may have to be made, which must not run with an exception
  // set; one left by the broken code is replaced by the failure's own.
  PyObject* pending = PyErr_GetRaisedException();
  Py_XDECREF(pending);
  PyResult<PyObject*> type = g_internal_failure_class.get();
  if (!type) return;  // the failure to make the class is the exception
  PyErr_SetString(*type, what);
}

}  // namespace tamsor::py
