// The road of every call into the module.
//
// Each function, method, getter and constructor is entered through one of the
// entry routines below. An entry routine counts the call on the calling
// thread, drops the Python references that threads queued while they were
// detached, matches the arguments to the parameters, runs the body and turns
// its result into what the interpreter expects: a new reference, or null with
// the exception set. A C++ exception that escapes a body is a broken
// invariant of the module: it reaches Python as an exception that derives
// directly from BaseException, so that handlers of Exception do not swallow
// it; an allocation failure becomes MemoryError.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "arguments.h"
#include "common/allocation_failure.h"
#include "ref.h"

namespace tamsor::py {

// Marks the calling thread as inside a call of the module, attached to the
// interpreter, for the scope's lifetime. Entry routines and deallocations
// open one.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Detaches the calling thread from the interpreter for the scope's lifetime,
// so that other threads run Python code (and the free-threaded interpreter
// can stop the world) while this one works or waits. Nothing Python may be
// touched inside, not even a reference count.
class Detached {
 public:
  Detached();
  ~Detached();
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
  int depth_;
};

// Runs engine work with the thread detached and gives its result, which must
// hold nothing Python. Work that returns a Result is where the engine is
// entered: an allocation that fails inside it comes back as the engine's
// out-of-memory error (raised as MemoryError), after the unwinding let go of
// whatever the work held.
template <typename Work>
auto run_detached(Work&& work) {
  // Each thread is made ready to carry an allocation failure at its first
  // call, while memory is usually still there: its first failure would
  // otherwise make the C library allocate the thread's exception state, and
  // end the process when it cannot.
  thread_local bool ready_for_failures = prepare_thread_for_failures();
  (void)ready_for_failures;
  Detached detached;
  if constexpr (IsResult<decltype(work())>::value) {
    return contain_allocation_failure(work);
  } else {
    return work();
  }
}

// A depth of nested conversions, counted against the interpreter's recursion
// limit, so that a list that holds itself raises RecursionError rather than
// overflowing the stack.
class RecursionGuard {
 public:
  RecursionGuard() = default;
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  PyResult<void> enter(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) return raised();
    entered_ = true;
    return {};
  }

 private:
  bool entered_ = false;
};

// Sets the exception for a broken invariant: the module's InternalFailure,
// a direct subclass of BaseException, with `what` as its message.
void raise_internal_failure(const char* what);

// Runs a body that gives a new reference or Raised and returns what the
// interpreter expects; catches whatever C++ exception escapes it.
template <typename Body>
PyObject* finish_call(Body&& body) {
  try {
    PyResult<PyRef> result = body();
    if (result) return result->release();
    if (!PyErr_Occurred()) raise_internal_failure("a call failed without setting an exception");
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("an exception of an unknown type");
  }
  return nullptr;
}

using MethodBody = PyResult<PyRef> (*)(PyObject* self, const ArgumentSlots& args);
using NoArgumentsBody = PyResult<PyRef> (*)(PyObject* self);
using ConstructorBody = PyResult<PyRef> (*)(PyTypeObject* type, const ArgumentSlots& args);

// METH_FASTCALL | METH_KEYWORDS: a function or method with arguments. The
// interpreter hands such a method the plain count of positional arguments
// (it strips the vectorcall offset flag before the call), so `nargs` is used
// as it comes.
template <const Signature& S, MethodBody Body>
PyObject* call_with_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallScope scope;
  return finish_call([&]() -> PyResult<PyRef> {
    ArgumentSlots slots{};
    PY_TRY(extract_arguments(S, args, nargs, kwnames, slots));
    return Body(self, slots);
  });
}

// METH_NOARGS: a function or method without arguments.
template <NoArgumentsBody Body>
PyObject* call_without_arguments(PyObject* self, PyObject* /*unused*/) {
  CallScope scope;
  return finish_call([&] { return Body(self); });
}

// tp_new: a constructor, from the argument tuple and keyword dict.
template <const Signature& S, ConstructorBody Body>
PyObject* call_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  CallScope scope;
  return finish_call([&]() -> PyResult<PyRef> {
    ArgumentSlots slots{};
    PY_TRY(extract_arguments(S, args, kwargs, slots));
    return Body(type, slots);
  });
}

// A getter of a getset table.
template <NoArgumentsBody Body>
PyObject* call_getter(PyObject* self, void* /*closure*/) {
  CallScope scope;
  return finish_call([&] { return Body(self); });
}

// What a PyMethodDef holds for an entry routine of another shape.
template <typename F>
PyCFunction as_method(F* entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace tamsor::py
