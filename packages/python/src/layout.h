// Layout: an application class as the objects of a collection, or as an
// embedded object: its fields in the order the class declares them, each with
// the attribute the class uses, the name the collection stores and the kind
// of value it holds. A Layout never changes once made, so any number of
// threads read it at once.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cells.h"
#include "native_object.h"
#include "ref.h"
#include "schema/layout_binding.h"

namespace tamsor::py {

// The tags are fixed: conversions test them, and tags below Key are the
// scalar kinds.
enum class FieldKindTag : uint8_t { Bool = 0, Int = 1, Float = 2, Str = 3, Bytes = 4, Key = 5, List = 6, Layout = 7 };

struct FieldKind {
  FieldKindTag tag = FieldKindTag::Bool;
  // List: the element's kind.
  std::unique_ptr<FieldKind> element;
  // Layout: the nested Layout object (an embedded object).
  PyRef layout;
};

struct LayoutField {
  FieldKind kind;
  // The collection field's name in the engine.
  std::string stored_name;
  // The attribute of the application's objects: an interned str.
  PyRef attribute_name;
};

struct LayoutData {
  // The application class; instances are checked against it and made from it.
  PyRef cls;
  std::vector<LayoutField> fields;
  // What the engine binds to a collection: the serial and the stored names,
  // with the shapes of nested layouts.
  LayoutShape shape;
  // The shape's fields again, shared, for the layouts that nest this one.
  std::shared_ptr<const std::vector<LayoutShapeField>> nested_shape;
  // Attribute name to field position; a later field with the same
  // attribute takes the entry.
  std::unordered_map<std::string, size_t> attribute_index;
  // At least one field, and every field Bool, Int, Float, Str or Bytes.
  bool all_scalar = false;
  // For each stored name, the position of the first field that names it, in
  // the order of the names (the order of an engine object's entries). Of two
  // fields with one stored name the first is stored, as the engine's binding
  // of the layout takes it; the later one is read but not kept.
  std::vector<size_t> name_order;
  // How many levels of embedded objects and lists the layout spans: 1 for
  // scalar fields only.
  size_t depth = 1;

  uint64_t serial() const { return shape.serial; }
  // The field whose value is stored for the stored name of the field at
  // `position`: the first that names it.
  size_t stored_position(size_t position) const {
    for (size_t i = 0; i < position; ++i)
      if (fields[i].stored_name == fields[position].stored_name) return i;
    return position;
  }
};

ObjectCell& layout_class();

inline bool is_layout(PyObject* object) { return is_instance_of_cell(object, layout_class()); }
// The contents of a Layout object (the object must be one).
inline const LayoutData& layout_data(PyObject* layout) { return native_data<LayoutData>(layout); }

// The `layout` argument of the transaction methods: the object itself when
// it is a Layout, else the TypeError naming Layout, noted with `layout`.
PyResult<PyObject*> extract_layout_arg(PyObject* object);

}  // namespace tamsor::py
