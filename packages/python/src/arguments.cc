/*
 * Turns the arguments of a Python call into C++ values, in two stages. First extract_arguments
 * sorts positional and keyword arguments into one slot per parameter and refuses calls that don't
 * fit the signature; then the extract functions convert single objects. Failures travel as a
 * Raised result while the Python exception itself stays set in the interpreter, so a caller must
 * pass the failure on or clear the exception. Views and spans handed out borrow from the Python
 * object and are valid only while it lives.
 */
#include "arguments.h"

#include <string>

#include "cells.h"

namespace tamsor::py {
namespace {

// Parameters that may be given by position come first.
size_t positional_count(const Signature& s) {
  // Stops at the first keyword-only parameter, so a positional one listed after it would not be
  // counted.
  size_t n = 0;
  while (n < s.parameters.size() && !s.parameters[n].keyword_only) ++n;
  return n;
}

// Words the refusal as a range when some positional parameters are optional. With three positional
// parameters, one of them required, and four arguments given, it reads "takes from 1 to 3
// positional arguments but 4 were given".
std::unexpected<Raised> too_many_positional(const Signature& s, Py_ssize_t given) {
  const auto most = static_cast<Py_ssize_t>(positional_count(s));
  Py_ssize_t least = 0;
  for (Py_ssize_t i = 0; i < most; ++i) least += s.parameters[static_cast<size_t>(i)].required ? 1 : 0;
  const char* verb = given == 1 ? "was" : "were";
  if (least < most) {
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given", s.callable, least,
                 most, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", s.callable, most, given,
                 verb);
  }
  return raised();
}

// Puts the value of one keyword argument into its parameter's slot.
PyResult<void> assign_keyword(const Signature& s, Py_ssize_t nargs, PyObject* name, PyObject* value,
                              ArgumentSlots& slots) {
  for (size_t i = 0; i < s.parameters.size(); ++i) {
    if (!PyUnicode_EqualToUTF8(name, s.parameters[i].name)) continue;
    // The first nargs parameters were already filled by position. For parameters a and b called as
    // (1, a=2), nargs is 1 and a has index 0, so the keyword is a second value for a.
    if (static_cast<Py_ssize_t>(i) < nargs) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", s.callable, name);
      return raised();
    }
    slots[i] = value;
    return {};
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", s.callable, name);
  return raised();
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "and", the earlier ones with a comma; a single name gets
    // neither.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Counts None as absent where the default is None and refuses what is
// missing: first the parameters that could have come by position, then the
// keyword-only ones.
PyResult<void> finish_arguments(const Signature& s, ArgumentSlots& slots) {
  std::vector<const char*> missing_positional;
  std::vector<const char*> missing_keyword;
  for (size_t i = 0; i < s.parameters.size(); ++i) {
    const Parameter& p = s.parameters[i];
    // This has to come before the check for missing arguments, so that a None counted as absent is
    // also refused where the parameter is required.
    if (slots[i] == Py_None && p.none_is_absent) slots[i] = nullptr;
    if (slots[i] == nullptr && p.required) (p.keyword_only ? missing_keyword : missing_positional).push_back(p.name);
  }
  // Only the first non-empty group is reported: a call lacking both kinds hears about the
  // positional ones alone.
  for (const auto* missing : {&missing_positional, &missing_keyword}) {
    if (missing->empty()) continue;
    PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", s.callable, missing->size(),
                 missing == &missing_positional ? "positional" : "keyword",
                 missing->size() == 1 ? "argument" : "arguments", quoted_list(*missing).c_str());
    return raised();
  }
  return {};
}

}  // namespace

// The vectorcall form: args holds the nargs positional values followed by the keyword values, in
// the order of the names in kwnames. nargs must be the plain count, without the vectorcall offset
// flag. Slots for parameters not given must be null on entry, as that is how finish_arguments
// finds them.
PyResult<void> extract_arguments(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 ArgumentSlots& slots) {
  if (nargs > static_cast<Py_ssize_t>(positional_count(s))) return too_many_positional(s, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
      PY_TRY(assign_keyword(s, nargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], slots));
    }
  }
  return finish_arguments(s, slots);
}

// The tuple-and-dict form of the call, with the same checks in the same order as the vectorcall
// form. kwargs may be null when there are no keywords.
PyResult<void> extract_arguments(const Signature& s, PyObject* args, PyObject* kwargs, ArgumentSlots& slots) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(positional_count(s))) return too_many_positional(s, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    // The dict is the call's own, made for this call; no other thread has it.
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      PY_TRY(assign_keyword(s, nargs, name, value, slots));
    }
  }
  return finish_arguments(s, slots);
}

// Adds the parameter's name to the exception now set, so call it right after a conversion failed.
// With no exception set it does nothing.
void add_argument_note(const char* parameter) {
  // Takes the exception out of the interpreter, because Python code such as add_note must not be
  // called while one is pending. From here this function owns the reference and has to give it
  // back or release it.
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) return;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", parameter);
  PyObject* done = note == nullptr ? nullptr : PyObject_CallMethod(exception, "add_note", "O", note);
  Py_XDECREF(done);
  Py_XDECREF(note);
  if (done == nullptr && !drop_replaceable_exception()) {
    // An interrupt or a memory error met while the note was added goes on
    // in the exception's place, with the exception as its context.
    PyObject* interrupt = PyErr_GetRaisedException();
    PyObject* context = PyException_GetContext(interrupt);
    if (context == nullptr) {
      PyException_SetContext(interrupt, exception);  // takes the reference
    } else {
      // The interrupt already has a context, which is left as it is, so the original exception is
      // released here.
      Py_DECREF(context);
      Py_DECREF(exception);
    }
    PyErr_SetRaisedException(interrupt);
    return;
  }
  // Any other failure to add the note leaves the exception without it.
  PyErr_SetRaisedException(exception);
}

// Returns a copy, since the Python string the view points into is released when this function
// ends.
PyResult<std::string> type_name(PyTypeObject* type) {
  PY_ASSIGN_OR_RETURN(PyRef name, checked(PyType_GetName(type)));
  PY_ASSIGN_OR_RETURN(std::string_view text, borrow_string(name.get()));
  return std::string(text);
}

std::unexpected<Raised> wrong_type(PyObject* object, std::string_view expected) {
  // The view need not end in a null byte, which the %s format relies on.
  const std::string expected_text(expected);
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected_text.c_str());
    return raised();
  }
  PyResult<std::string> name = type_name(Py_TYPE(object));
  if (!name) return raised();
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name->c_str(), expected_text.c_str());
  return raised();
}

// The view points into the UTF-8 form that the str object caches, so no copy is made. A str
// holding a lone surrogate has no such form and fails with Python's encoding error.
PyResult<std::string_view> borrow_string(PyObject* object) {
  if (!PyUnicode_Check(object)) return wrong_type(object, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return raised();
  return std::string_view(text, static_cast<size_t>(size));
}

PyResult<std::string> extract_string(PyObject* object) {
  PY_ASSIGN_OR_RETURN(std::string_view text, borrow_string(object));
  return std::string(text);
}

// Accepts True, False and NumPy's boolean scalar, and nothing else: 1 or an empty list is refused,
// not tested for truth.
PyResult<bool> extract_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  // NumPy's boolean scalar is no bool subclass; it converts through its own
  // __bool__.
  PyTypeObject* type = Py_TYPE(object);
  PY_ASSIGN_OR_RETURN(PyRef module, checked(PyType_GetModuleName(type)));
  if (PyUnicode_Check(module.get()) && PyUnicode_EqualToUTF8(module.get(), "numpy")) {
    PY_ASSIGN_OR_RETURN(std::string name, type_name(type));
    if (name == "bool_" || name == "bool") {
      auto convert = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
      if (convert == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", name.c_str());
        return raised();
      }
      const int truth = convert(object);
      if (truth < 0) return raised();
      return truth == 1;
    }
  }
  return wrong_type(object, "bool");
}

PyResult<int64_t> extract_i64(PyObject* object) {
  const long long value = PyLong_AsLongLong(object);  // through __index__
  // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
  if (value == -1 && PyErr_Occurred()) return raised();
  return static_cast<int64_t>(value);
}

PyResult<uint64_t> extract_u64(PyObject* object) {
  // PyLong_AsUnsignedLongLong takes only a real int, so other objects go through __index__ first.
  PY_ASSIGN_OR_RETURN(PyRef index, checked(PyNumber_Index(object)));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised();
  return static_cast<uint64_t>(value);
}

// Reads through a signed 64-bit value, so nothing above 2^63 - 1 gets through, whatever max is. An
// int outside the signed range fails earlier, with Python's own overflow message.
PyResult<uint64_t> extract_bounded(PyObject* object, uint64_t max) {
  PY_ASSIGN_OR_RETURN(int64_t value, extract_i64(object));
  if (value < 0 || static_cast<uint64_t>(value) > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return raised();
  }
  return static_cast<uint64_t>(value);
}

PyResult<uint64_t> extract_in_range(PyObject* object, uint64_t max) {
  PY_ASSIGN_OR_RETURN(PyRef index, checked(PyNumber_Index(object)));
  // Read with its sign and size checked rather than converted, so that a
  // negative int and one past 64 bits get the same refusal as one past `max`.
  uint64_t value = 0;
  // The result is the number of bytes the int needs: 2^64 - 1 needs 8 and passes the size check,
  // 2^64 needs 9 and is refused. The unsigned-buffer flag keeps values from 2^63 upwards from
  // asking for a ninth byte for the sign.
  const Py_ssize_t needed = PyLong_AsNativeBytes(
      index.get(), &value, sizeof value,
      Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
  if (needed < 0) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return raised();  // not the refusal of a negative
    PyErr_Clear();
  }
  if (needed < 0 || static_cast<size_t>(needed) > sizeof value || value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return raised();
  }
  return value;
}

PyResult<std::span<PyObject* const>> extract_any_tuple(PyObject* object) {
  if (!PyTuple_Check(object)) return wrong_type(object, "tuple");
  // Points straight at the tuple's own items, without taking references to them.
  return std::span<PyObject* const>(PySequence_Fast_ITEMS(object), static_cast<size_t>(PyTuple_GET_SIZE(object)));
}

PyResult<std::span<PyObject* const>> extract_tuple(PyObject* object, Py_ssize_t length) {
  PY_ASSIGN_OR_RETURN(std::span<PyObject* const> items, extract_any_tuple(object));
  if (static_cast<Py_ssize_t>(items.size()) != length) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", length,
                 static_cast<Py_ssize_t>(items.size()));
    return raised();
  }
  return items;
}

PyResult<PyRef> sequence_iterator(PyObject* object) {
  // A str is itself a sequence, so without this check "abc" would pass as a list of "a", "b" and
  // "c".
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return raised();
  }
  // The quick check comes first and the isinstance test against the Sequence class runs only when
  // it fails. A set fails both and is refused, although it could be iterated.
  if (!PySequence_Check(object)) {
    PY_ASSIGN_OR_RETURN(PyObject * sequence, sequence_abc());
    const int is_sequence = PyObject_IsInstance(object, sequence);
    if (is_sequence < 0) return raised();
    if (is_sequence == 0) return wrong_type(object, "Sequence");
  }
  return checked(PyObject_GetIter(object));
}

// An empty PyRef means the iterator is exhausted. PyIter_Next returns null for the end and for an
// error alike, so the pending exception decides.
PyResult<PyRef> next_item(PyObject* iterator) {
  PyObject* item = PyIter_Next(iterator);
  if (item == nullptr && PyErr_Occurred()) return raised();
  return PyRef::steal(item);
}

// Stops at the first item that is not a str and returns its error; the strings gathered so far are
// dropped.
PyResult<std::vector<std::string>> extract_string_list(PyObject* object) {
  std::vector<std::string> out;
  PY_TRY(for_each_in_sequence(object, [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(std::string text, extract_string(item));
    out.push_back(std::move(text));
    return {};
  }));
  return out;
}

}  // namespace tamsor::py
