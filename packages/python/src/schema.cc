/*
 * Builds a SchemaDecl from the version and the nested tuples given to NativeSchema, in two passes.
 * The first copies names, modes and flags out of the tuples and keeps types and defaults as Python
 * objects; the second parses each type, converts a default where the mode calls for one, and
 * collects the primary key and indexes. Parsing is recursive: an object type reads its own fields
 * and sends them back through push_field. A failure at any point returns before a NativeSchema
 * exists.
 */
#include "schema.h"

#include <format>
#include <string>
#include <vector>

#include "arguments.h"
#include "call.h"
#include "errors.h"
#include "values.h"

namespace tamsor::py {
namespace {

// A field tuple (name, mode, type, default, indexed, unique) as extracted.
struct RawField {
  std::string name;
  std::string mode;
  PyRef type;
  PyRef default_value;
  bool indexed = false;
  bool unique = false;
};

struct RawCollection {
  std::string name;
  std::vector<RawField> fields;
};

// Checks shape only: six items, with strings and bools in their places. The mode may be any string
// here, and the type is not looked at until push_field.
PyResult<std::vector<RawField>> extract_raw_fields(PyObject* fields) {
  std::vector<RawField> out;
  PY_TRY(for_each_in_sequence(fields, [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> parts, extract_tuple(item, 6));
    RawField raw;
    PY_ASSIGN_OR_RETURN(raw.name, extract_string(parts[0]));
    PY_ASSIGN_OR_RETURN(raw.mode, extract_string(parts[1]));
    raw.type = PyRef::borrow(parts[2]);
    raw.default_value = PyRef::borrow(parts[3]);
    PY_ASSIGN_OR_RETURN(raw.indexed, extract_bool(parts[4]));
    PY_ASSIGN_OR_RETURN(raw.unique, extract_bool(parts[5]));
    out.push_back(std::move(raw));
    return {};
  }));
  return out;
}

// Reads the whole argument before any type is parsed, so a malformed tuple in the last collection
// is reported ahead of an unknown type name in the first. The fields inside an object type are
// read later, by object_type.
PyResult<std::vector<RawCollection>> extract_collections(PyObject* collections) {
  std::vector<RawCollection> out;
  PY_TRY(for_each_in_sequence(collections, [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> parts, extract_tuple(item, 2));
    RawCollection raw;
    PY_ASSIGN_OR_RETURN(raw.name, extract_string(parts[0]));
    PY_ASSIGN_OR_RETURN(raw.fields, extract_raw_fields(parts[1]));
    out.push_back(std::move(raw));
    return {};
  }));
  return out;
}

void push_required_field(std::vector<FieldDecl>& fields, FieldTypeDecl type, std::string name) {
  fields.push_back(FieldDecl{std::move(type), std::move(name), std::nullopt, false});
}

void push_optional_field(std::vector<FieldDecl>& fields, FieldTypeDecl type, std::string name) {
  fields.push_back(FieldDecl{std::move(type), std::move(name), std::nullopt, true});
}

void push_field_with_default(std::vector<FieldDecl>& fields, FieldTypeDecl type, std::string name, Value value) {
  fields.push_back(FieldDecl{std::move(type), std::move(name), std::move(value), false});
}

// A declared default: an int for a float field is a float, and so is each
// int of a list of floats; everything else converts as a plain value.
PyResult<Value> default_from_py(PyObject* d, const FieldTypeDecl& type) {
  // The exact check keeps bool out, which is a subclass of int: 3 becomes 3.0, while True falls
  // through and stays a boolean.
  if (type.kind() == FieldTypeDecl::Kind::Float && PyLong_CheckExact(d)) {
    const double value = PyLong_AsDouble(d);
    // -1.0 is also what a valid -1 converts to, so only the pending exception tells failure; an
    // int too large for a double ends here.
    if (value == -1.0 && PyErr_Occurred()) return raised();
    return Value::floating(value);
  }
  // Each item goes through this function again with the element type, so [1, 2.5] becomes [1.0,
  // 2.5]. Whatever can be iterated is accepted.
  if (type.kind() == FieldTypeDecl::Kind::List && type.element().kind() == FieldTypeDecl::Kind::Float) {
    PY_ASSIGN_OR_RETURN(PyRef iterator, checked(PyObject_GetIter(d)));
    ValueList items;
    for (;;) {
      PY_ASSIGN_OR_RETURN(PyRef item, next_item(iterator.get()));
      if (!item) break;
      PY_ASSIGN_OR_RETURN(Value value, default_from_py(item.get(), type.element()));
      items.push_back(std::move(value));
    }
    return Value::list(std::move(items));
  }
  return value_from_py(d);
}

// Declared early because the calls form a cycle: parse_field_type calls object_type, which calls
// push_field, which calls parse_field_type.
PyResult<FieldTypeDecl> parse_field_type(PyObject* t);

// One field of a collection (`in_collection`) or of an embedded object,
// where the mode "key" means nothing and takes the default like any other.
PyResult<void> push_field(std::vector<FieldDecl>& fields, RawField& raw, bool in_collection) {
  PY_ASSIGN_OR_RETURN(FieldTypeDecl type, parse_field_type(raw.type.get()));
  // Modes are not validated: a string the first two branches do not match counts as a field with a
  // default. Those two branches ignore default_value. The name is moved out of raw, so a caller
  // that needs it afterwards must copy it first.
  if (raw.mode == "required" || (in_collection && raw.mode == "key")) {
    push_required_field(fields, std::move(type), std::move(raw.name));
  } else if (raw.mode == "optional") {
    push_optional_field(fields, std::move(type), std::move(raw.name));
  } else {
    PY_ASSIGN_OR_RETURN(Value value, default_from_py(raw.default_value.get(), type));
    push_field_with_default(fields, std::move(type), std::move(raw.name), std::move(value));
  }
  return {};
}

PyResult<FieldTypeDecl> object_type(PyObject* fields) {
  PY_ASSIGN_OR_RETURN(std::vector<RawField> raw, extract_raw_fields(fields));
  std::vector<FieldDecl> decls;
  decls.reserve(raw.size());
  for (RawField& field : raw) PY_TRY(push_field(decls, field, false));
  return FieldTypeDecl::object(std::move(decls));
}

// A str names a scalar; a tuple is a kind and its detail. For ("list", ("link", "users")) the
// first call sees list and recurses on the inner tuple, which gives a link to users, and then
// wraps that in a list type.
PyResult<FieldTypeDecl> parse_field_type(PyObject* t) {
  using Kind = FieldTypeDecl::Kind;
  if (PyUnicode_Check(t)) {
    PyResult<std::string_view> read = borrow_string(t);
    if (!read) {
      // A str that is no UTF-8 (a lone surrogate) names no type either.
      if (!drop_replaceable_exception()) return raised();
      PY_ASSIGN_OR_RETURN(std::string text, display_str(t));
      return invalid_argument(std::format("an unknown field type: {}", text));
    }
    const std::string_view name = *read;
    static constexpr std::pair<std::string_view, Kind> kNames[] = {
        {"bool", Kind::Bool},     {"int", Kind::Int},     {"float", Kind::Float},
        {"string", Kind::String}, {"bytes", Kind::Bytes},
    };
    for (const auto& [text, kind] : kNames) {
      if (name == text) return FieldTypeDecl::scalar(kind);
    }
    return invalid_argument(std::format("an unknown field type: {}", name));
  }
  if (!PyTuple_Check(t)) return wrong_type(t, "tuple");
  PyObject* first = PyTuple_GetItem(t, 0);  // IndexError when the tuple is empty
  if (first == nullptr) return raised();
  if (!PyUnicode_Check(first)) return wrong_type(first, "str");
  PyResult<std::string_view> read = borrow_string(first);
  if (!read) {
    if (!drop_replaceable_exception()) return raised();
    PY_ASSIGN_OR_RETURN(std::string text, display_str(first));
    return invalid_argument(std::format("an unknown field type: {}", text));
  }
  const std::string_view name = *read;
  // The kind is checked before the second item is fetched, so ("map",) is an unknown type and
  // ("list",) an IndexError.
  if (name != "object" && name != "link" && name != "list") {
    return invalid_argument(std::format("an unknown field type: {}", name));
  }
  PyObject* second = PyTuple_GetItem(t, 1);
  if (second == nullptr) return raised();
  // Held until this call returns, so it counts both ways of nesting, lists and objects, and too
  // deep a type becomes an error instead of exhausting the C stack.
  RecursionGuard guard;
  PY_TRY(guard.enter(" while reading a field type"));
  if (name == "object") return object_type(second);
  if (name == "link") {
    PY_ASSIGN_OR_RETURN(std::string target, extract_string(second));
    return FieldTypeDecl::link(std::move(target));
  }
  PY_ASSIGN_OR_RETURN(FieldTypeDecl element, parse_field_type(second));
  return FieldTypeDecl::list(std::move(element));
}

PyResult<PyRef> native_schema_new(PyTypeObject* type, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(uint64_t version, noted(extract_u64(args[0]), "version"));
  PY_ASSIGN_OR_RETURN(std::vector<RawCollection> raw, noted(extract_collections(args[1]), "collections"));

  SchemaDecl schema;
  schema.version = version;
  schema.collections.reserve(raw.size());
  for (RawCollection& raw_collection : raw) {
    CollectionDecl collection;
    collection.name = std::move(raw_collection.name);
    collection.fields.reserve(raw_collection.fields.size());
    for (RawField& field : raw_collection.fields) {
      // A later "key" field takes the primary key from an earlier one.
      if (field.mode == "key") collection.primary_key = field.name;
      // The flags and the name are saved first because push_field moves the name out of field.
      const bool unique = field.unique;
      const bool indexed = field.indexed;
      std::string name = field.name;
      PY_TRY(push_field(collection.fields, field, true));
      // One index per field at most: unique alone is enough to create it, and both flags together
      // give a single unique index.
      if (unique || indexed) collection.indexes.push_back(IndexDecl{std::move(name), unique});
    }
    schema.collections.push_back(std::move(collection));
  }
  return new_native_object(type, std::move(schema));
}

// The order here is the order of the slots native_schema_new reads: args[0] is version and args[1]
// is collections.
constexpr Parameter kNativeSchemaParameters[] = {{"version"}, {"collections"}};
constexpr Signature kNativeSchemaNew{"NativeSchema.__new__()", kNativeSchemaParameters};

PyType_Slot kNativeSchemaSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(call_constructor<kNativeSchemaNew, native_schema_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native_object<SchemaDecl>)},
    {Py_tp_doc, const_cast<char*>("NativeSchema(version, collections)\n--\n\nA schema, ready to open a file with.")},
    {0, nullptr},
};

PyType_Spec kNativeSchemaSpec = {
    "tamsor._native.NativeSchema", native_object_size<SchemaDecl>(), 0, native_class_flags(true), kNativeSchemaSlots,
};

PyResult<PyRef> make_native_schema_class() { return class_from_spec(&kNativeSchemaSpec); }

ObjectCell g_native_schema_class(make_native_schema_class);

}  // namespace

ObjectCell& native_schema_class() { return g_native_schema_class; }

}  // namespace tamsor::py
