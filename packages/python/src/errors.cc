#include "errors.h"

#include <format>
#include <string>

#include "arguments.h"
#include "cells.h"

namespace tamsor::py {
namespace {

PyResult<PyRef> lookup_error_type() {
  PY_ASSIGN_OR_RETURN(PyRef found, checked(PyImport_ImportModuleAttrString("tamsor._errors", "TamsorError")));
  if (!PyType_Check(found.get())) return wrong_type(found.get(), "type");
  // Raising with a class that is no exception class fails inside the
  // interpreter; refuse it here with a message that says what is wrong.
  if (!PyExceptionClass_Check(found.get())) {
    PY_ASSIGN_OR_RETURN(std::string name, type_name(reinterpret_cast<PyTypeObject*>(found.get())));
    PyErr_Format(PyExc_TypeError, "'%s' is not a subclass of 'BaseException'", name.c_str());
    return raised();
  }
  return found;
}

ObjectCell g_error_type(lookup_error_type);

// Engine texts are UTF-8, but a path may hold any bytes: those that are not
// UTF-8 show as U+FFFD rather than fail the raise.
PyResult<PyRef> message_text(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace

PyResult<PyObject*> import_error_type() { return g_error_type.get(); }

std::unexpected<Raised> py_error(std::string_view code, std::string_view message) {
  PyResult<PyObject*> type = import_error_type();
  if (!type) return raised();
  PyResult<PyRef> code_text = message_text(code);
  if (!code_text) return raised();
  PyResult<PyRef> message_str = message_text(message);
  if (!message_str) return raised();
  PyResult<PyRef> args = checked(PyTuple_Pack(2, code_text->get(), message_str->get()));
  if (!args) return raised();
  // A tuple value becomes the arguments: TamsorError(code, message).
  PyErr_SetObject(*type, args->get());
  return raised();
}

std::unexpected<Raised> error_to_py(const Error& error) {
  if (error.is_out_of_memory()) {
    PyErr_NoMemory();
    return raised();
  }
  return py_error(error.code_string(), error.text());
}

Error corrupted_object_error(std::string_view collection, std::string_view path, std::string_view text) {
  return Error::corrupted(std::string(path), std::format("an object of `{}`: {}", collection, text));
}

}  // namespace tamsor::py
