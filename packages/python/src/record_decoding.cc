#include "record_decoding.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

#include "arguments.h"
#include "cells.h"
#include "errors.h"
#include "format/object/record.h"
#include "format/object/typed_decode.h"
#include "format/object/utf8.h"
#include "layout.h"

namespace tamsor::py {
namespace {

constexpr CodecMessage kNoEmbeddedObject = "an embedded object is read from a field that holds none";
constexpr CodecMessage kLinkKeyOfOtherType = "a link holds a key of another type";

using Plan = std::vector<FieldPlan>;

// Every message names the top-level collection and the file, however deep
// the value it concerns.
struct DecodeContext {
  std::string_view collection;
  std::string_view path;

  RecordErrorSink sink() const { return RecordErrorSink{this, &make_error}; }
  std::unexpected<Raised> damaged(CodecMessage message) const { return error_to_py(make_error(this, message)); }

  static Error make_error(const void* context, CodecMessage message) {
    const auto* c = static_cast<const DecodeContext*>(context);
    return corrupted_object_error(c->collection, c->path, message);
  }
};

template <typename T>
PyResult<T> engine_result(Result<T> result) {
  if (!result) return error_to_py(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The end of the tagged value at `offset`, without building it.
PyResult<size_t> value_end(const DecodeContext& ctx, ByteView bytes, size_t offset) {
  CodecResult<size_t> end = record_value_end(bytes, offset);
  if (!end) return ctx.damaged(end.error());
  return *end;
}

// The interpreter's decoder checks the text as it decodes; the engine's own
// check runs only when it refuses, to tell damage from text that is valid
// UTF-8 but that Python does not take (whose error goes on unchanged).
PyResult<PyRef> text_to_py(const DecodeContext& ctx, ByteView text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(text.data()), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded != nullptr) return PyRef::steal(decoded);
  if (!is_valid_utf8(text)) {
    if (!drop_replaceable_exception()) return raised();
    return ctx.damaged(kRecordStringNotUtf8);
  }
  return raised();
}

PyResult<PyRef> bytes_to_py(ByteView bytes) {
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<PyRef> new_instance(const LayoutData& layout, std::vector<PyRef>& slots);
PyResult<void> read_record_fields(const LayoutData& layout, const Plan& plan, RecordFieldReader& reader,
                                  std::vector<PyRef>& slots, const DecodeContext& ctx);
PyResult<PyRef> field_value_to_py(const FieldKind& kind, ByteView value, const DecodeContext& ctx,
                                  const Plan* nested);

// A link that holds no key, or a bool or a float, names no object that could
// be stored: a refusal of the value, not damage to the file.
std::unexpected<Raised> refuse_link_key() { return invalid_argument(kLinkKeyOfOtherType); }

// The primary key a link holds: an int, a str or bytes.
PyResult<PyRef> link_key_to_py(const DecodeContext& ctx, ByteView key) {
  if (key.empty()) return refuse_link_key();
  const std::optional<RecordValue::Kind> kind = record_tag_kind(key[0]);
  if (!kind) return ctx.damaged(kRecordOtherType);
  switch (*kind) {
    case RecordValue::Kind::Int: {
      PY_ASSIGN_OR_RETURN(int64_t number, engine_result(read_int_field(key, ctx.sink())));
      return checked(PyLong_FromInt64(number));
    }
    case RecordValue::Kind::String: {
      PY_ASSIGN_OR_RETURN(ByteView text, engine_result(read_string_field(key, ctx.sink())));
      return text_to_py(ctx, text);
    }
    case RecordValue::Kind::Bytes: {
      PY_ASSIGN_OR_RETURN(ByteView bytes, engine_result(read_bytes_field(key, ctx.sink())));
      return bytes_to_py(bytes);
    }
    case RecordValue::Kind::Float:
      // A float cut short is damage before it is a refusal.
      PY_TRY(engine_result(read_float_field(key, ctx.sink())));
      return refuse_link_key();
    case RecordValue::Kind::Bool: return refuse_link_key();
    default: return ctx.damaged(kRecordOtherType);
  }
}

PyResult<PyRef> list_to_py(const FieldKind& element, ByteView value, const DecodeContext& ctx) {
  PY_ASSIGN_OR_RETURN(RecordListHead head, engine_result(read_list_field(value, ctx.sink())));
  const auto n = static_cast<size_t>(head.count);
  // Locate every element first, so that the list's bytes are walked once.
  // Short lists, the common case, keep their ends on the stack.
  constexpr size_t kEndsOnStack = 16;
  std::array<size_t, kEndsOnStack> stack_ends;
  std::vector<size_t> heap_ends;
  size_t* ends = stack_ends.data();
  if (n > kEndsOnStack) {
    heap_ends.resize(n);
    ends = heap_ends.data();
  }
  size_t offset = head.first;
  for (size_t i = 0; i < n; ++i) {
    PY_ASSIGN_OR_RETURN(offset, value_end(ctx, value, offset));
    ends[i] = offset;
  }
  // The list is made at its final length and filled in place; a failure
  // releases it with the items set so far (the rest are still empty).
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(static_cast<Py_ssize_t>(n))));
  size_t start = head.first;
  for (size_t i = 0; i < n; ++i) {
    PY_ASSIGN_OR_RETURN(PyRef item, field_value_to_py(element, value.subspan(start, ends[i] - start), ctx, nullptr));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    start = ends[i];
  }
  return list;
}

PyResult<PyRef> embedded_to_py(const FieldKind& kind, ByteView value, const DecodeContext& ctx, const Plan* nested) {
  // Only an embedded-object field of the collection has a plan of its own;
  // a collection holds no list of embedded objects.
  if (nested == nullptr) return ctx.damaged(kNoEmbeddedObject);
  PY_ASSIGN_OR_RETURN(ByteView record, engine_result(read_object_field(value, ctx.sink())));
  PY_ASSIGN_OR_RETURN(RecordFieldReader reader, engine_result(begin_record_read(record, ctx.sink())));
  const LayoutData& layout = layout_data(kind.layout.get());
  std::vector<PyRef> slots;
  PY_TRY(read_record_fields(layout, *nested, reader, slots, ctx));
  return new_instance(layout, slots);
}

// One value by the layout field's kind. An empty slice is an absent field.
PyResult<PyRef> field_value_to_py(const FieldKind& kind, ByteView value, const DecodeContext& ctx,
                                  const Plan* nested) {
  if (value.empty()) return PyRef::borrow(Py_None);
  switch (kind.tag) {
    case FieldKindTag::Bool: {
      PY_ASSIGN_OR_RETURN(bool b, engine_result(read_bool_field(value, ctx.sink())));
      return PyRef::borrow(b ? Py_True : Py_False);
    }
    case FieldKindTag::Int: {
      PY_ASSIGN_OR_RETURN(int64_t number, engine_result(read_int_field(value, ctx.sink())));
      return checked(PyLong_FromInt64(number));
    }
    case FieldKindTag::Float: {
      PY_ASSIGN_OR_RETURN(double number, engine_result(read_float_field(value, ctx.sink())));
      return checked(PyFloat_FromDouble(number));
    }
    case FieldKindTag::Str: {
      PY_ASSIGN_OR_RETURN(ByteView text, engine_result(read_string_field(value, ctx.sink())));
      return text_to_py(ctx, text);
    }
    case FieldKindTag::Bytes: {
      PY_ASSIGN_OR_RETURN(ByteView bytes, engine_result(read_bytes_field(value, ctx.sink())));
      return bytes_to_py(bytes);
    }
    case FieldKindTag::Key: {
      PY_ASSIGN_OR_RETURN(ByteView key, engine_result(read_link_field(value, ctx.sink())));
      return link_key_to_py(ctx, key);
    }
    case FieldKindTag::List: return list_to_py(*kind.element, value, ctx);
    case FieldKindTag::Layout: return embedded_to_py(kind, value, ctx, nested);
  }
  return ctx.damaged(kRecordOtherType);
}

// Walks the record's fields against the plan, in ascending field id order,
// and puts each plan field's value into the slot of its layout field.
PyResult<void> read_record_fields(const LayoutData& layout, const Plan& plan, RecordFieldReader& reader,
                                  std::vector<PyRef>& slots, const DecodeContext& ctx) {
  slots.clear();
  slots.resize(layout.fields.size());
  bool pending = false;  // a field id has been read and its value not

  auto read_next_id = [&]() -> PyResult<bool> {
    PY_ASSIGN_OR_RETURN(pending, engine_result(read_next_field_id(reader)));
    return pending;
  };
  auto skip_pending = [&]() -> PyResult<void> {
    PY_TRY(engine_result(read_field_value(reader)));
    pending = false;
    return {};
  };

  for (const FieldPlan& entry : plan) {
    ByteView value;
    bool found = false;
    for (;;) {
      if (!pending) {
        PY_ASSIGN_OR_RETURN(bool more, read_next_id());
        if (!more) break;
      }
      // A field below the entry's is not the collection's any more.
      if (reader.field_id < entry.field_id) {
        PY_TRY(skip_pending());
        continue;
      }
      if (reader.field_id == entry.field_id) {
        PY_ASSIGN_OR_RETURN(value, engine_result(read_field_value(reader)));
        pending = false;
        found = true;
      }
      break;
    }
    if (!found) {
      if (entry.default_value) {
        value = ByteView(*entry.default_value);
      } else if (!entry.optional) {
        return ctx.damaged(kRecordLacksRequired);
      }
    }
    if (entry.value_position >= layout.fields.size()) {
      return error_to_py(Error::internal("a layout's binding names a field the layout does not have"));
    }
    const auto position = static_cast<size_t>(entry.value_position);
    PY_ASSIGN_OR_RETURN(slots[position],
                        field_value_to_py(layout.fields[position].kind, value, ctx, entry.nested_plan.get()));
  }
  // The fields after the last entry's are read only to check the record.
  if (pending) PY_TRY(skip_pending());
  for (;;) {
    PY_ASSIGN_OR_RETURN(bool more, read_next_id());
    if (!more) break;
    PY_TRY(skip_pending());
  }
  return engine_result(end_record_read(reader));
}

// An instance made by object.__new__, with the slots in its __dict__ under
// the layout's attribute names, in layout order.
PyResult<PyRef> new_instance(const LayoutData& layout, std::vector<PyRef>& slots) {
  PY_ASSIGN_OR_RETURN(PyObject * make, object_new());
  PY_ASSIGN_OR_RETURN(PyRef instance, checked(PyObject_CallOneArg(make, layout.cls.get())));
  PY_ASSIGN_OR_RETURN(PyObject * dict_name, dict_attribute_name());
  PY_ASSIGN_OR_RETURN(PyRef dict, checked(PyObject_GetAttr(instance.get(), dict_name)));
  if (!PyDict_Check(dict.get())) return wrong_type(dict.get(), "dict");
  const size_t count = std::min(layout.fields.size(), slots.size());
  for (size_t i = 0; i < count; ++i) {
    PyRef value = slots[i] ? std::move(slots[i]) : PyRef::borrow(Py_None);
    if (PyDict_SetItem(dict.get(), layout.fields[i].attribute_name.get(), value.get()) < 0) return raised();
  }
  return instance;
}

}  // namespace

PyResult<PyRef> instance_from_record(PyObject* layout, const LayoutBinding& binding, ByteView record,
                                     std::vector<PyRef>& slots) {
  const DecodeContext ctx{binding.collection_name ? std::string_view(*binding.collection_name) : std::string_view(),
                          binding.path ? std::string_view(*binding.path) : std::string_view()};
  const Plan no_fields;
  const Plan& plan = binding.field_plan ? *binding.field_plan : no_fields;
  const LayoutData& data = layout_data(layout);
  PY_ASSIGN_OR_RETURN(RecordFieldReader reader, engine_result(begin_record_read(record, ctx.sink())));
  PY_TRY(read_record_fields(data, plan, reader, slots, ctx));
  return new_instance(data, slots);
}

}  // namespace tamsor::py
