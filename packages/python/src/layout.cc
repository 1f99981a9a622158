#include "layout.h"

#include <algorithm>
#include <atomic>
#include <format>
#include <numeric>

#include "arguments.h"
#include "call.h"
#include "errors.h"
#include "format/object/record.h"
#include "format/object/value.h"
#include "values.h"

namespace tamsor::py {
namespace {

// Serials are unique among the layouts of the process: the engine caches
// its bindings by them.
std::atomic<uint64_t> g_next_serial{1};

// A record nests no deeper than this, so neither may a layout: deeper ones
// could never be stored or read, and the ones inside would be released one
// within the other, deeper than the stack.
constexpr size_t kMaxLayoutDepth = kMaxRecordDepth;

std::unexpected<Raised> refuse_depth() {
  return invalid_argument(std::format("a layout nests more than {} levels deep", kMaxLayoutDepth));
}

struct RawField {
  std::string attribute;
  std::string stored;
  PyRef kind;
};

// The `fields` argument, extracted whole before anything is made of it.
PyResult<std::vector<RawField>> extract_fields(PyObject* fields) {
  std::vector<RawField> out;
  PY_TRY(for_each_in_sequence(fields, [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> parts, extract_tuple(item, 3));
    PY_ASSIGN_OR_RETURN(std::string attribute, extract_string(parts[0]));
    PY_ASSIGN_OR_RETURN(std::string stored, extract_string(parts[1]));
    out.push_back(RawField{std::move(attribute), std::move(stored), PyRef::borrow(parts[2])});
    return {};
  }));
  return out;
}

// How many levels a value of the kind nests below its field.
size_t kind_depth(const FieldKind& kind) {
  switch (kind.tag) {
    case FieldKindTag::List: return 1 + kind_depth(*kind.element);
    case FieldKindTag::Layout: return layout_data(kind.layout.get()).depth;
    default: return 0;
  }
}

// A field's kind: a name, ("list", kind) or a Layout. `levels` is how many
// levels of lists and layouts may still nest.
PyResult<FieldKind> parse_field_kind(PyObject* k, size_t levels) {
  if (is_layout(k)) {
    FieldKind kind{FieldKindTag::Layout, nullptr, PyRef::borrow(k)};
    if (layout_data(k).depth > levels) return refuse_depth();
    return kind;
  }
  if (PyTuple_Check(k) && PyTuple_GET_SIZE(k) == 2) {
    PY_ASSIGN_OR_RETURN(std::string_view first, borrow_string(PyTuple_GET_ITEM(k, 0)));
    if (first == "list") {
      if (levels == 0) return refuse_depth();
      PY_ASSIGN_OR_RETURN(FieldKind element, parse_field_kind(PyTuple_GET_ITEM(k, 1), levels - 1));
      return FieldKind{FieldKindTag::List, std::make_unique<FieldKind>(std::move(element)), PyRef()};
    }
  } else if (PyUnicode_Check(k)) {
    PyResult<std::string_view> name = borrow_string(k);
    if (!name) {
      // A str that is no UTF-8 (a lone surrogate) names no kind either.
      if (!drop_replaceable_exception()) return raised();
      PY_ASSIGN_OR_RETURN(std::string text, display_str(k));
      return invalid_argument(std::format("an unknown kind of field: {}", text));
    }
    static constexpr std::pair<std::string_view, FieldKindTag> kNames[] = {
        {"bool", FieldKindTag::Bool}, {"int", FieldKindTag::Int},     {"float", FieldKindTag::Float},
        {"str", FieldKindTag::Str},   {"bytes", FieldKindTag::Bytes}, {"key", FieldKindTag::Key},
    };
    for (const auto& [text, tag] : kNames) {
      if (*name == text) return FieldKind{tag, nullptr, PyRef()};
    }
    return invalid_argument(std::format("an unknown kind of field: {}", *name));
  }
  return invalid_argument("a field's kind is a name, a list of a kind or a layout");
}

PyResult<PyRef> layout_new(PyTypeObject* type, const ArgumentSlots& args) {
  PyObject* cls = args[0];
  if (!PyType_Check(cls)) return noted(wrong_type(cls, "type"), "class");
  PY_ASSIGN_OR_RETURN(std::vector<RawField> raw, noted(extract_fields(args[1]), "fields"));

  LayoutData layout;
  layout.cls = PyRef::borrow(cls);
  layout.fields.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    RawField& r = raw[i];
    layout.attribute_index.insert_or_assign(r.attribute, i);
    PyObject* attribute =
        PyUnicode_FromStringAndSize(r.attribute.data(), static_cast<Py_ssize_t>(r.attribute.size()));
    if (attribute == nullptr) return raised();
    PyUnicode_InternInPlace(&attribute);
    PyRef attribute_name = PyRef::steal(attribute);
    PY_ASSIGN_OR_RETURN(FieldKind kind, parse_field_kind(r.kind.get(), kMaxLayoutDepth - 1));
    layout.depth = std::max(layout.depth, 1 + kind_depth(kind));
    layout.fields.push_back(LayoutField{std::move(kind), std::move(r.stored), std::move(attribute_name)});
  }

  layout.shape.fields.reserve(layout.fields.size());
  for (const LayoutField& field : layout.fields) {
    LayoutShapeField shape_field{field.stored_name, nullptr};
    // A list of a layout has no shape of its own: no collection holds one.
    if (field.kind.tag == FieldKindTag::Layout)
      shape_field.nested = layout_data(field.kind.layout.get()).nested_shape;
    layout.shape.fields.push_back(std::move(shape_field));
  }
  layout.nested_shape = std::make_shared<const std::vector<LayoutShapeField>>(layout.shape.fields);
  layout.all_scalar =
      !layout.fields.empty() && std::all_of(layout.fields.begin(), layout.fields.end(), [](const LayoutField& f) {
        return static_cast<uint8_t>(f.kind.tag) < static_cast<uint8_t>(FieldKindTag::Key);
      });
  // The stable sort keeps fields of one stored name in layout order, so the
  // first of them is the one kept: the field the engine's binding takes for
  // that name, which is also the one a read fills.
  layout.name_order.resize(layout.fields.size());
  std::iota(layout.name_order.begin(), layout.name_order.end(), size_t{0});
  std::stable_sort(layout.name_order.begin(), layout.name_order.end(), [&](size_t a, size_t b) {
    return compare_names(layout.fields[a].stored_name, layout.fields[b].stored_name) < 0;
  });
  const auto later = std::unique(layout.name_order.begin(), layout.name_order.end(), [&](size_t a, size_t b) {
    return layout.fields[a].stored_name == layout.fields[b].stored_name;
  });
  layout.name_order.erase(later, layout.name_order.end());
  layout.shape.serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  return new_native_object(type, std::move(layout));
}

constexpr Parameter kLayoutParameters[] = {{"class"}, {"fields"}};
constexpr Signature kLayoutNew{"Layout.__new__()", kLayoutParameters};

PyType_Slot kLayoutSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(call_constructor<kLayoutNew, layout_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native_object<LayoutData>)},
    {Py_tp_doc, const_cast<char*>("Layout(class, fields)\n--\n\n"
                                  "A Python class as a collection's objects or an embedded object: its\n"
                                  "fields, in the order the class declares them.")},
    {0, nullptr},
};

PyType_Spec kLayoutSpec = {
    "tamsor._native.Layout", native_object_size<LayoutData>(), 0, native_class_flags(true), kLayoutSlots,
};

PyResult<PyRef> make_layout_class() { return class_from_spec(&kLayoutSpec); }

ObjectCell g_layout_class(make_layout_class);

}  // namespace

ObjectCell& layout_class() { return g_layout_class; }

PyResult<PyObject*> extract_layout_arg(PyObject* object) {
  if (is_layout(object)) return object;
  return noted(wrong_type(object, "Layout"), "layout");
}

}  // namespace tamsor::py
