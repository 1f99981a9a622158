// Arguments of the module's functions and methods: matching what a call
// passed to the parameters, and extracting each argument as the C++ value a
// body works with.
//
// Extraction failures are Python's own exceptions (TypeError, ValueError,
// OverflowError, or whatever the object's own methods raised). A body extracts
// each argument through `noted`, which adds the note "while processing '{}'"
// naming the parameter; the module's refusals (TamsorError) carry no note.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ref.h"

namespace tamsor::py {

struct Parameter {
  const char* name;
  bool required = true;
  // Only by keyword (every parameter after the first of `open`, ...).
  bool keyword_only = false;
  // The default is None, so an argument given as None counts as not given.
  bool none_is_absent = false;
};

struct Signature {
  // How messages name the callable: "open()", "NativeTransaction.commit()".
  const char* callable;
  std::span<const Parameter> parameters;
};

inline constexpr size_t kMaxParameters = 12;

// The arguments of one call, one slot per parameter in order: a borrowed
// reference, or null when the argument was not given.
using ArgumentSlots = std::array<PyObject*, kMaxParameters>;

// Matches a vector call's arguments (the positional ones, then the values of
// the keyword names in `kwnames`) to the parameters.
PyResult<void> extract_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, ArgumentSlots& slots);
// The same for a constructor's argument tuple and keyword dict (may be null).
PyResult<void> extract_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, ArgumentSlots& slots);

// Adds the note "while processing '{}'" to the exception set on the thread;
// when adding it fails, the exception stays as it was, unless the failure
// is one that goes on unchanged (drop_replaceable_exception), which then
// takes its place.
void add_argument_note(const char* parameter);

template <typename T>
PyResult<T> noted(PyResult<T> result, const char* parameter) {
  if (!result) add_argument_note(parameter);
  return result;
}
inline std::unexpected<Raised> noted(std::unexpected<Raised> failure, const char* parameter) {
  add_argument_note(parameter);
  return failure;
}

// TypeError "'{}' object is not an instance of '{}'" (the object's type name,
// then `expected`), or "'None' is not an instance of '{}'" for None.
std::unexpected<Raised> wrong_type(PyObject* object, std::string_view expected);

// The __name__ of a type, or the interpreter's failure to read it.
PyResult<std::string> type_name(PyTypeObject* type);

// ---- Extraction of one argument -----------------------------------------

// A str (or an instance of a subclass) as its UTF-8 text.
PyResult<std::string> extract_string(PyObject* object);
// The same, borrowed: valid as long as the str lives.
PyResult<std::string_view> borrow_string(PyObject* object);
// A bool, or NumPy's boolean scalar through its __bool__.
PyResult<bool> extract_bool(PyObject* object);
// An integer through the index conversion, as a signed 64-bit number; the
// interpreter's OverflowError when it does not fit.
PyResult<int64_t> extract_i64(PyObject* object);
// An integer through the index conversion, as an unsigned 64-bit number.
PyResult<uint64_t> extract_u64(PyObject* object);
// An integer through the index conversion, as a signed 64-bit number, from 0
// to `max`: inside the signed range but outside that, OverflowError "out of
// range integral type conversion attempted"; beyond the signed range, the
// interpreter's own OverflowError.
PyResult<uint64_t> extract_bounded(PyObject* object, uint64_t max);
// An integer through the index conversion, from 0 to `max` (at most 2^64 - 1):
// any int outside that range, however large, is OverflowError "out of range
// integral type conversion attempted".
PyResult<uint64_t> extract_in_range(PyObject* object, uint64_t max);
// The items of a tuple (or an instance of a subclass) of exactly `length`
// items: ValueError "expected tuple of length {}, but got tuple of length {}"
// for another length. Borrowed from the tuple.
PyResult<std::span<PyObject* const>> extract_tuple(PyObject* object, Py_ssize_t length);
// The items of a tuple (or an instance of a subclass) of any length.
PyResult<std::span<PyObject* const>> extract_any_tuple(PyObject* object);

// Calls `each(item)` (a borrowed item; each returns PyResult<void>) for the
// items of a sequence, in iteration order. A str is refused with TypeError
// "Can't extract `str` to `Vec`"; an object that neither the interpreter's
// sequence check nor collections.abc.Sequence accepts, with the TypeError
// naming Sequence.
template <typename Each>
PyResult<void> for_each_in_sequence(PyObject* object, Each&& each);

// A sequence of str, each as its UTF-8 text.
PyResult<std::vector<std::string>> extract_string_list(PyObject* object);

// ---- Implementation of the template --------------------------------------

PyResult<PyRef> sequence_iterator(PyObject* object);
// The next item of an iterator; a null reference at the end.
PyResult<PyRef> next_item(PyObject* iterator);

template <typename Each>
PyResult<void> for_each_in_sequence(PyObject* object, Each&& each) {
  PY_ASSIGN_OR_RETURN(PyRef iterator, sequence_iterator(object));
  for (;;) {
    PY_ASSIGN_OR_RETURN(PyRef item, next_item(iterator.get()));
    if (!item) return {};
    PY_TRY(each(item.get()));
  }
}

}  // namespace tamsor::py
