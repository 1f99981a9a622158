#include "values.h"

#include <new>

#include "arguments.h"
#include "call.h"
#include "errors.h"

namespace tamsor::py {
namespace {

// Not iterable by the interpreter's own test, without calling anything: an
// iterable whose __iter__ fails is a failure of that __iter__, not a refusal.
bool is_iterable(PyObject* object) { return Py_TYPE(object)->tp_iter != nullptr || PySequence_Check(object); }

// Calls `f` with the bytes of a bytes-like object. A bytearray is read inside
// its critical section, so a resize by another thread happens wholly before
// or wholly after the copy; anything else goes through bytes(object). With
// `wipe`, a temporary bytes object that only this call holds is overwritten
// before it is released. `f` may throw std::bad_alloc.
template <typename F>
PyResult<void> visit_bytes(PyObject* object, bool wipe, F&& f) {
  if (PyBytes_Check(object)) {
    f(ByteView(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object)),
               static_cast<size_t>(PyBytes_GET_SIZE(object))));
    return {};
  }
  if (PyByteArray_Check(object)) {
    bool copied = true;
    Py_BEGIN_CRITICAL_SECTION(object);
    try {
      f(ByteView(reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(object)),
                 static_cast<size_t>(PyByteArray_GET_SIZE(object))));
    } catch (const std::bad_alloc&) {
      copied = false;  // not thrown across the critical section
    }
    Py_END_CRITICAL_SECTION();
    if (!copied) {
      PyErr_NoMemory();
      return raised();
    }
    return {};
  }
  PY_ASSIGN_OR_RETURN(PyRef copy, checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), object)));
  char* data = PyBytes_AS_STRING(copy.get());
  const auto size = static_cast<size_t>(PyBytes_GET_SIZE(copy.get()));
  f(ByteView(reinterpret_cast<const uint8_t*>(data), size));
  if (wipe && PyBytes_CheckExact(copy.get()) && Py_REFCNT(copy.get()) == 1) wipe_bytes(data, size);
  return {};
}

PyResult<Value> string_value(PyObject* text) {
  PY_ASSIGN_OR_RETURN(std::string_view view, borrow_string(text));
  return Value::string(std::string(view));
}

PyResult<Value> bytes_value(PyObject* object) {
  PY_ASSIGN_OR_RETURN(ByteString bytes, bytes_from_py(object));
  return Value::bytes(std::move(bytes));
}

}  // namespace

bool is_bytes_like(PyObject* object) {
  // memoryview cannot be subclassed, so its check is exact.
  return PyBytes_Check(object) || PyByteArray_Check(object) || PyMemoryView_Check(object);
}

namespace {

// The __name__ of a type, or `stand_in` when it cannot be read.
PyResult<std::string> type_name_or(PyTypeObject* type, std::string_view stand_in) {
  PyResult<std::string> name = type_name(type);
  if (name || !drop_replaceable_exception()) return name;
  return std::string(stand_in);
}

}  // namespace

std::unexpected<Raised> refuse_unstorable(PyObject* object) {
  PY_ASSIGN_OR_RETURN(std::string phrase, type_phrase(Py_TYPE(object)));
  return invalid_argument("Tamsor cannot store " + phrase);
}

PyResult<std::string> display_str(PyObject* text) {
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  if (encoded == nullptr) {
    if (!drop_replaceable_exception()) return raised();
    return type_phrase(Py_TYPE(text));
  }
  std::string out(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return out;
}

PyResult<std::string> display_text(PyObject* object) {
  PyObject* text = PyObject_Str(object);
  if (text == nullptr) {
    if (!drop_replaceable_exception()) return raised();
    return type_phrase(Py_TYPE(object));
  }
  PyRef owned = PyRef::steal(text);
  return display_str(text);
}

PyResult<std::string> type_phrase(PyTypeObject* type) {
  PY_ASSIGN_OR_RETURN(std::string name, type_name_or(type, "value"));
  return "a " + name;
}

PyResult<std::string> class_display_name(PyObject* cls) {
  if (!PyType_Check(cls)) return std::string("object");
  return type_name_or(reinterpret_cast<PyTypeObject*>(cls), "object");
}

PyResult<std::optional<int64_t>> int64_from_py(PyObject* integer) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow != 0) return std::optional<int64_t>();
  if (value == -1 && PyErr_Occurred()) return raised();
  return std::optional<int64_t>(static_cast<int64_t>(value));
}

PyResult<std::string> beyond_int_message(PyObject* integer) {
  PY_ASSIGN_OR_RETURN(std::string text, display_text(integer));
  return text + " is beyond a 64-bit int";
}

PyResult<Value> value_from_py(PyObject* object) {
  if (object == Py_None) return Value::null();
  if (PyBool_Check(object)) return Value::boolean(object == Py_True);
  if (PyLong_Check(object)) {
    PY_ASSIGN_OR_RETURN(std::optional<int64_t> value, int64_from_py(object));
    if (!value) {
      PY_ASSIGN_OR_RETURN(std::string message, beyond_int_message(object));
      return invalid_argument(message);
    }
    return Value::integer(*value);
  }
  if (PyFloat_CheckExact(object)) return Value::floating(PyFloat_AS_DOUBLE(object));
  if (PyFloat_Check(object)) {
    PY_ASSIGN_OR_RETURN(PyRef number, checked(PyNumber_Float(object)));
    return Value::floating(PyFloat_AsDouble(number.get()));
  }
  if (PyUnicode_Check(object)) return string_value(object);
  if (is_bytes_like(object)) return bytes_value(object);
  if (PyList_Check(object) || PyTuple_Check(object)) {
    RecursionGuard guard;
    PY_TRY(guard.enter(" while converting a list"));
    PY_ASSIGN_OR_RETURN(PyRef iterator, checked(PyObject_GetIter(object)));
    return list_from_py_iter(iterator.get());
  }
  return refuse_unstorable(object);
}

PyResult<Value> list_from_py_iter(PyObject* iterator) {
  ValueList items;
  for (;;) {
    PY_ASSIGN_OR_RETURN(PyRef item, next_item(iterator));
    if (!item) break;
    PY_ASSIGN_OR_RETURN(Value value, value_from_py(item.get()));
    items.push_back(std::move(value));
  }
  return Value::list(std::move(items));
}

PyResult<ByteString> bytes_from_py(PyObject* object) {
  ByteString out;
  PY_TRY(visit_bytes(object, false, [&](ByteView bytes) { out.assign(bytes.begin(), bytes.end()); }));
  return out;
}

PyResult<SecretBytes> secret_bytes_from_py(PyObject* object) {
  SecretBytes out;
  PY_TRY(visit_bytes(object, true, [&](ByteView bytes) { out = SecretBytes(bytes); }));
  return out;
}

PyResult<Value> key_from_py(PyObject* object) {
  // Only the kinds a key can be are converted; for everything else the
  // refusal is the answer, whatever converting it would have done. A key
  // that fails its conversion (a str with a lone surrogate, a released
  // memoryview) is refused the same way, its error dropped.
  PyResult<Value> key = raised();
  if (PyLong_Check(object) && !PyBool_Check(object)) {
    PY_ASSIGN_OR_RETURN(std::optional<int64_t> value, int64_from_py(object));
    if (value) return Value::integer(*value);
    // An int is a key's kind: one past 64 bits is refused for its size, as
    // every other int the module takes is, not as another kind.
    PY_ASSIGN_OR_RETURN(std::string message, beyond_int_message(object));
    return invalid_argument(message);
  } else if (PyUnicode_Check(object)) {
    key = string_value(object);
  } else if (is_bytes_like(object)) {
    key = bytes_value(object);
  }
  if (key) return key;
  if (PyErr_Occurred() && !drop_replaceable_exception()) return raised();
  PY_ASSIGN_OR_RETURN(std::string phrase, type_phrase(Py_TYPE(object)));
  return invalid_argument("a primary key is an int, a str or bytes, not " + phrase);
}

PyResult<Value> value_from_py_by_kind(const FieldKind& kind, PyObject* object) {
  if (object == Py_None) return Value::null();
  switch (kind.tag) {
    case FieldKindTag::Float:
      if (PyLong_CheckExact(object)) {
        const double value = PyLong_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return raised();
        return Value::floating(value);
      }
      return value_from_py(object);
    case FieldKindTag::List: {
      if (PyUnicode_Check(object) || is_bytes_like(object) || !is_iterable(object)) {
        PY_ASSIGN_OR_RETURN(std::string phrase, type_phrase(Py_TYPE(object)));
        return invalid_argument("a list field holds a list, not " + phrase);
      }
      RecursionGuard guard;
      PY_TRY(guard.enter(" while converting a list field"));
      PY_ASSIGN_OR_RETURN(PyRef iterator, checked(PyObject_GetIter(object)));
      ValueList items;
      for (;;) {
        PY_ASSIGN_OR_RETURN(PyRef item, next_item(iterator.get()));
        if (!item) break;
        PY_ASSIGN_OR_RETURN(Value value, value_from_py_by_kind(*kind.element, item.get()));
        items.push_back(std::move(value));
      }
      return Value::list(std::move(items));
    }
    case FieldKindTag::Layout: {
      PY_ASSIGN_OR_RETURN(ObjectEntries entries, object_from_py(layout_data(kind.layout.get()), object));
      return Value::object(std::move(entries));
    }
    case FieldKindTag::Bool:
    case FieldKindTag::Int:
    case FieldKindTag::Str:
    case FieldKindTag::Bytes:
    case FieldKindTag::Key:
      // A Key field takes the linked object's primary key; the engine checks
      // its type against the linked collection's key.
      return value_from_py(object);
  }
  return value_from_py(object);
}

PyResult<void> check_instance(PyObject* cls, PyObject* object) {
  const int is_instance = PyObject_IsInstance(object, cls);
  if (is_instance < 0) return raised();
  if (is_instance == 1) return {};
  PY_ASSIGN_OR_RETURN(std::string class_name, class_display_name(cls));
  PY_ASSIGN_OR_RETURN(std::string phrase, type_phrase(Py_TYPE(object)));
  return invalid_argument("expected a " + class_name + ", not " + phrase);
}

PyResult<ObjectEntries> object_from_py(const LayoutData& layout, PyObject* object) {
  PY_TRY(check_instance(layout.cls.get(), object));
  // Every attribute is read and converted in layout order (reads may run the
  // class's code, and the first failure is the one raised); the entries then
  // go in the order of their names, each name once, from its first field.
  std::vector<Value> values(layout.fields.size());
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    const LayoutField& field = layout.fields[i];
    PY_ASSIGN_OR_RETURN(PyRef attribute, checked(PyObject_GetAttr(object, field.attribute_name.get())));
    PY_ASSIGN_OR_RETURN(values[i], value_from_py_by_kind(field.kind, attribute.get()));
  }
  ObjectEntries entries;
  entries.reserve(layout.name_order.size());
  for (size_t position : layout.name_order) {
    if (values[position].is_null()) continue;
    const std::string_view name = layout.fields[position].stored_name;
    entries.push_back(ObjectEntry{EntryName(name), std::move(values[position])});
  }
  return entries;
}

PyResult<PyRef> value_to_py(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return PyRef::borrow(Py_None);
    case ValueKind::Bool: return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case ValueKind::Int: return checked(PyLong_FromInt64(value.as_int()));
    case ValueKind::Float: return checked(PyFloat_FromDouble(value.as_float()));
    case ValueKind::String: {
      const std::string& text = value.as_string();
      return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case ValueKind::Bytes: {
      const ByteString& bytes = value.as_bytes();
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size())));
    }
    case ValueKind::List: {
      PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
      for (const Value& item : value.as_list()) {
        PY_ASSIGN_OR_RETURN(PyRef converted, value_to_py(item));
        if (PyList_Append(list.get(), converted.get()) < 0) return raised();
      }
      return list;
    }
    case ValueKind::Object: return object_to_dict(value.as_object());
  }
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> object_to_dict(const ObjectEntries& entries) {
  PY_ASSIGN_OR_RETURN(PyRef dict, checked(PyDict_New()));
  for (const ObjectEntry& entry : entries) {
    const std::string_view name = entry.name.view();
    PY_ASSIGN_OR_RETURN(PyRef key,
                        checked(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr)));
    PY_ASSIGN_OR_RETURN(PyRef item, value_to_py(entry.value));
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return raised();
  }
  return dict;
}

}  // namespace tamsor::py
