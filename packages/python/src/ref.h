// Owned Python references and the results of the module's fallible routines.
//
// A routine of the module that can fail returns PyResult<T>: its value, or
// Raised, which says that the Python exception to raise is already set on the
// calling thread (a TamsorError, or whatever the interpreter raised). Nothing
// in the module throws a Python failure as a C++ exception.
#pragma once

#include <Python.h>

#include <expected>
#include <utility>

namespace tamsor::py {

// The Python exception is set on the calling thread.
struct Raised {};

template <typename T>
using PyResult = std::expected<T, Raised>;

inline std::unexpected<Raised> raised() { return std::unexpected<Raised>(Raised{}); }

// Drops the exception set on the calling thread, when the caller has
// something to put in its place (a refusal, a stand-in text), and says
// whether it did. An exception that is no Exception (KeyboardInterrupt,
// SystemExit) and MemoryError say nothing of the object at hand: they stay
// set, to go on unchanged, and the answer is false. Every place that
// replaces an exception of a call back into Python asks this first.
bool drop_replaceable_exception();

// Drops a reference: at once when the thread is attached to the interpreter,
// else queued until the next call into the module (call.cc).
void release_ref(PyObject* object);

// One strong reference, dropped when the holder goes.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null stays null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  // Another reference to the same object.
  PyRef clone() const { return borrow(object_); }
  void reset() {
    if (PyObject* o = std::exchange(object_, nullptr)) release_ref(o);
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference from a C API call that returns null with an exception set.
inline PyResult<PyRef> checked(PyObject* new_reference) {
  if (new_reference == nullptr) return raised();
  return PyRef::steal(new_reference);
}

}  // namespace tamsor::py

// Evaluates EXPR (a PyResult) and returns from the enclosing function when
// it failed; the exception stays set.
#define PY_TRY(expr)                            \
  do {                                          \
    if (!(expr)) return ::tamsor::py::raised(); \
  } while (0)

#define PY_CONCAT_INNER(a, b) a##b
#define PY_CONCAT(a, b) PY_CONCAT_INNER(a, b)
// Declares LHS from the value of EXPR, or returns from the enclosing function.
#define PY_ASSIGN_OR_RETURN(lhs, expr) PY_ASSIGN_OR_RETURN_IMPL(PY_CONCAT(py_result_, __LINE__), lhs, expr)
#define PY_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp) return ::tamsor::py::raised();       \
  lhs = std::move(*tmp)
