// Conversion between Python objects and the engine's values, both ways.
//
// Everything here runs attached to the interpreter. A failure is either one
// of the module's refusals (TamsorError INVALID_ARGUMENT) or the Python
// exception that a conversion met, passed on unchanged: only the cases named
// below become refusals.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/secret.h"
#include "format/object/value.h"
#include "layout.h"
#include "ref.h"

namespace tamsor::py {

// A plain value: None, bool, int (64-bit), float, str, bytes-like, or a list
// or tuple of those. An int beyond 64 bits is refused with "{} is beyond a
// 64-bit int", anything else with "Tamsor cannot store {}". A bool is never
// an int; no Python object becomes an Object value here.
PyResult<Value> value_from_py(PyObject* object);

// The refusal of an object of no type Tamsor stores: "Tamsor cannot store {}"
// with type_phrase of its type.
std::unexpected<Raised> refuse_unstorable(PyObject* object);

// The value of an int (or an instance of a subclass), or none when it does not
// fit in 64 bits.
PyResult<std::optional<int64_t>> int64_from_py(PyObject* integer);
// "{} is beyond a 64-bit int" with display_text of the int.
PyResult<std::string> beyond_int_message(PyObject* integer);

// The texts of objects in the module's refusals. Each is made by a call back
// into Python that may fail: an exception that drop_replaceable_exception
// lets go gives way to a stand-in, and an interrupt or a memory error is the
// result instead. Call them with no exception set.
//
// str() of an object: a lone surrogate shows as its backslash escape, and an
// object whose str() fails shows as type_phrase of its type.
PyResult<std::string> display_text(PyObject* object);
// UTF-8 of a str, a lone surrogate shown as its backslash escape.
PyResult<std::string> display_str(PyObject* text);
// "a {}" with the type's __name__, or "a value" when the name cannot be read.
PyResult<std::string> type_phrase(PyTypeObject* type);
// The __name__ of a class, or "object" when `cls` is no type or its name
// cannot be read.
PyResult<std::string> class_display_name(PyObject* cls);

// The items of an iterator as a List value, each by value_from_py.
PyResult<Value> list_from_py_iter(PyObject* iterator);

// bytes or a subclass, bytearray or a subclass, or a memoryview.
bool is_bytes_like(PyObject* object);

// The bytes of bytes, a bytearray (copied under the bytearray's critical
// section), or anything else through bytes(object).
PyResult<ByteString> bytes_from_py(PyObject* object);

// The same for a key or a password: the bytes go straight into a holder
// that wipes them, and a temporary bytes object made on the way is wiped
// before it is released.
PyResult<SecretBytes> secret_bytes_from_py(PyObject* object);

// A primary key: an Int, String or Bytes value; everything else is refused
// with "a primary key is an int, a str or bytes, not {}".
PyResult<Value> key_from_py(PyObject* object);

// A field's value by the field's kind: None is Null; an int under a Float
// kind becomes a float; a List kind takes any iterable but a string or
// bytes-like object; a Layout kind makes an Object value.
PyResult<Value> value_from_py_by_kind(const FieldKind& kind, PyObject* object);

// Checks isinstance(object, cls); false is refused with "expected a {}, not {}".
PyResult<void> check_instance(PyObject* cls, PyObject* object);

// An application object read attribute by attribute through its layout: the
// entries of an Object value, by stored name. A field whose attribute is None
// is left out; of two fields with one stored name, the first gives the entry.
PyResult<ObjectEntries> object_from_py(const LayoutData& layout, PyObject* object);

// A new Python object for a value: None, bool, int, float, str, bytes, list,
// or a dict for an Object.
PyResult<PyRef> value_to_py(const Value& value);
// A new dict of an Object value's entries, in their (name) order.
PyResult<PyRef> object_to_dict(const ObjectEntries& entries);

}  // namespace tamsor::py
