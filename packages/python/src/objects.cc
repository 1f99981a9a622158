// The object methods of NativeTransaction: get, find and find_one, which
// decode stored records straight into instances, and insert, put, their
// batch forms, update and delete. Python objects are read and converted
// attached, before the handle is locked; the engine work runs detached with
// the handle's mutex held.
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "call.h"
#include "errors.h"
#include "layout.h"
#include "query/find.h"
#include "record_decoding.h"
#include "schema/bind_layout.h"
#include "schema/object_insert.h"
#include "schema/object_reads.h"
#include "schema/object_store.h"
#include "schema/object_update.h"
#include "schema/opened_schema.h"
#include "transaction.h"
#include "values.h"

namespace tamsor::py {
namespace {

constexpr std::string_view kReadDoesNotWrite = "a read transaction does not write";

// What a read leaves for the decoding: the records and the binding of the
// layout to their collection.
struct FoundRecords {
  RecordList records;
  std::shared_ptr<const LayoutBinding> binding;
};

PyResult<PyRef> decode_one(PyObject* layout, const FoundRecords& found) {
  if (found.records.size() == 0) return PyRef::borrow(Py_None);
  std::vector<PyRef> slots;
  return instance_from_record(layout, *found.binding, found.records.record(0), slots);
}

PyResult<PyRef> decode_all(PyObject* layout, const FoundRecords& found) {
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  std::vector<PyRef> slots;
  for (size_t i = 0; i < found.records.size(); ++i) {
    PY_ASSIGN_OR_RETURN(PyRef instance, instance_from_record(layout, *found.binding, found.records.record(i), slots));
    if (PyList_Append(list.get(), instance.get()) < 0) return raised();
  }
  return list;
}

// The write transaction of a write or migration handle; a read transaction
// does not write.
Result<WriteTxn*> writer_of(Transaction& transaction) {
  if (auto* write = std::get_if<std::unique_ptr<WriteTxn>>(&transaction)) return write->get();
  if (auto* hold = std::get_if<MigrationHold>(&transaction)) return &hold->migration->txn();
  return fail(Error::invalid_argument(std::string(kReadDoesNotWrite)));
}

// ---- Reads -------------------------------------------------------------------

PyResult<PyRef> find_common(PyObject* self, const ArgumentSlots& args, bool first_only) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[1]));
  PY_ASSIGN_OR_RETURN(BoundQuery bound, bound_query_arguments(args[2], args[3], first_only));
  const LayoutShape& shape = layout_data(layout).shape;
  Result<FoundRecords> found = guarded(self, [&](Transaction& t) -> Result<FoundRecords> {
    return on_store(t, [&](auto& txn) -> Result<FoundRecords> {
      TAMSOR_ASSIGN_OR_RETURN(CollectionRef ref, find_collection(txn, collection));
      FoundRecords out;
      TAMSOR_TRY(find_objects(txn, *ref.schema, ref.position, bound, out.records));
      TAMSOR_ASSIGN_OR_RETURN(out.binding, bind_layout(txn, *ref.schema, ref.position, shape));
      return out;
    });
  });
  if (!found) return error_to_py(found.error());
  return first_only ? decode_one(layout, *found) : decode_all(layout, *found);
}

// ---- The insert and put core -------------------------------------------------

// The typed route's values of a batch, and the Python objects and copies
// whose bytes they borrow.
struct FlatBatch {
  std::vector<FlatValue> values;
  std::vector<PyRef> attributes;
  std::deque<ByteString> copies;
};

enum class Fit { Fits, Abandon };

// One attribute as a flat value for a field of `tag`: whether it fits (the
// first that does not sends the batch down the general route), or a
// conversion failure.
PyResult<Fit> flat_value(PyObject* value, FieldKindTag tag, FlatBatch& batch) {
  if (value == Py_None) {
    batch.values.push_back(FlatValue::null());
    return Fit::Fits;
  }
  if (PyBool_Check(value)) {
    if (tag != FieldKindTag::Bool) return Fit::Abandon;
    batch.values.push_back(FlatValue::boolean(value == Py_True));
    return Fit::Fits;
  }
  if (PyLong_Check(value)) {
    if (PyLong_CheckExact(value) && tag == FieldKindTag::Float) {
      const double number = PyLong_AsDouble(value);
      if (number == -1.0 && PyErr_Occurred()) return raised();
      batch.values.push_back(FlatValue::floating(number));
      return Fit::Fits;
    }
    PY_ASSIGN_OR_RETURN(std::optional<int64_t> number, int64_from_py(value));
    if (!number) {
      PY_ASSIGN_OR_RETURN(std::string message, beyond_int_message(value));
      return invalid_argument(message);
    }
    if (tag != FieldKindTag::Int) return Fit::Abandon;
    batch.values.push_back(FlatValue::integer(*number));
    return Fit::Fits;
  }
  if (PyFloat_Check(value)) {
    // A subclass converts through its own float(), which may raise: the
    // general route does that.
    if (tag != FieldKindTag::Float || !PyFloat_CheckExact(value)) return Fit::Abandon;
    batch.values.push_back(FlatValue::floating(PyFloat_AS_DOUBLE(value)));
    return Fit::Fits;
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return raised();
    if (tag != FieldKindTag::Str) return Fit::Abandon;
    batch.values.push_back(FlatValue::string(std::string_view(text, size_t(size))));
    return Fit::Fits;
  }
  if (PyBytes_Check(value)) {
    if (tag != FieldKindTag::Bytes) return Fit::Abandon;
    batch.values.push_back(FlatValue::bytes_of(
        ByteView(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value)), size_t(PyBytes_GET_SIZE(value)))));
    return Fit::Fits;
  }
  if (PyByteArray_Check(value) || PyMemoryView_Check(value)) {
    PY_ASSIGN_OR_RETURN(ByteString copy, bytes_from_py(value));
    if (tag != FieldKindTag::Bytes) return Fit::Abandon;
    batch.copies.push_back(std::move(copy));
    batch.values.push_back(FlatValue::bytes_of(batch.copies.back()));
    return Fit::Fits;
  }
  if (PyList_Check(value) || PyTuple_Check(value)) return Fit::Abandon;
  return refuse_unstorable(value);
}

// The typed route: every attribute of every object read first, then each
// converted and checked against its field. None when a value sends the
// batch down the general route.
PyResult<std::optional<FlatBatch>> typed_batch(const LayoutData& layout, const std::vector<PyRef>& objects) {
  FlatBatch batch;
  batch.attributes.reserve(objects.size() * layout.fields.size());
  for (const PyRef& object : objects) {
    PY_TRY(check_instance(layout.cls.get(), object.get()));
    for (const LayoutField& field : layout.fields) {
      PY_ASSIGN_OR_RETURN(PyRef attribute, checked(PyObject_GetAttr(object.get(), field.attribute_name.get())));
      batch.attributes.push_back(std::move(attribute));
    }
  }
  batch.values.reserve(batch.attributes.size());
  const size_t per_object = layout.fields.size();
  for (size_t i = 0; i < batch.attributes.size(); ++i) {
    PY_ASSIGN_OR_RETURN(Fit fit,
                        flat_value(batch.attributes[i].get(), layout.fields[i % per_object].kind.tag, batch));
    if (fit == Fit::Abandon) return std::optional<FlatBatch>();
  }
  return std::optional<FlatBatch>(std::move(batch));
}

// Converts the batch, then stores it in one guarded call; the keys in order.
PyResult<std::vector<Value>> store_batch(PyObject* self, const std::string& collection, PyObject* layout_object,
                                         const std::vector<PyRef>& objects, StoreMode mode) {
  const LayoutData& layout = layout_data(layout_object);
  std::optional<FlatBatch> flat;
  std::vector<ObjectEntries> general;
  if (objects.empty()) {
    flat.emplace();
  } else {
    if (layout.all_scalar) {
      PY_ASSIGN_OR_RETURN(flat, typed_batch(layout, objects));
    }
    if (!flat) {
      general.reserve(objects.size());
      for (const PyRef& object : objects) {
        PY_ASSIGN_OR_RETURN(ObjectEntries entries, object_from_py(layout, object.get()));
        general.push_back(std::move(entries));
      }
    }
  }
  Result<std::vector<Value>> keys = guarded(self, [&](Transaction& t) -> Result<std::vector<Value>> {
    TAMSOR_ASSIGN_OR_RETURN(WriteTxn * txn, writer_of(t));
    if (flat) return insert_objects(*txn, collection, layout.shape, flat->values, layout.fields.size(), mode);
    return store_object_values(*txn, collection, layout.shape, std::move(general), mode);
  });
  if (!keys) return error_to_py(keys.error());
  return std::move(*keys);
}

PyResult<PyRef> store_one(PyObject* self, const ArgumentSlots& args, StoreMode mode) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[1]));
  std::vector<PyRef> objects;
  objects.push_back(PyRef::borrow(args[2]));
  PY_ASSIGN_OR_RETURN(std::vector<Value> keys, store_batch(self, collection, layout, objects, mode));
  return value_to_py(keys.at(0));
}

PyResult<PyRef> store_many(PyObject* self, const ArgumentSlots& args, StoreMode mode) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[1]));
  PyObject* iterator = PyObject_GetIter(args[2]);
  if (iterator == nullptr) {
    // Only "not iterable" is a refusal; an __iter__ that fails, an interrupt
    // or a memory error goes on as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return raised();
    PyErr_Clear();
    PY_ASSIGN_OR_RETURN(std::string text, display_text(args[2]));
    return invalid_argument("a batch is an iterable of objects, not " + text);
  }
  PyRef owned_iterator = PyRef::steal(iterator);
  std::vector<PyRef> objects;
  objects.reserve(4);
  for (;;) {
    PY_ASSIGN_OR_RETURN(PyRef item, next_item(iterator));
    if (!item) break;
    objects.push_back(std::move(item));
  }
  PY_ASSIGN_OR_RETURN(std::vector<Value> keys, store_batch(self, collection, layout, objects, mode));
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const Value& key : keys) {
    PY_ASSIGN_OR_RETURN(PyRef item, value_to_py(key));
    if (PyList_Append(list.get(), item.get()) < 0) return raised();
  }
  return list;
}

// ---- update ------------------------------------------------------------------

// Reads one item of a dict under its critical section, at `position`.
struct DictItem {
  PyRef key;
  PyRef value;
};

PyResult<std::optional<DictItem>> next_dict_item(PyObject* dict, Py_ssize_t& position, Py_ssize_t start_size,
                                                 Py_ssize_t& seen) {
  std::optional<DictItem> item;
  bool changed_size = false;
  bool changed_keys = false;
  Py_BEGIN_CRITICAL_SECTION(dict);
  if (PyDict_GET_SIZE(dict) != start_size) {
    changed_size = true;
  } else {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(dict, &position, &key, &value)) {
      if (++seen > start_size) {
        changed_keys = true;
      } else {
        item = DictItem{PyRef::borrow(key), PyRef::borrow(value)};
      }
    }
  }
  Py_END_CRITICAL_SECTION();
  // The texts of Python's own iteration of a dict that changes under it,
  // raised as the module's internal failure: the changes were read from a
  // dict that no longer holds them.
  if (changed_size) {
    raise_internal_failure("dictionary changed size during iteration");
    return raised();
  }
  if (changed_keys) {
    raise_internal_failure("dictionary keys changed during iteration");
    return raised();
  }
  return item;
}

PyResult<std::vector<FieldChange>> changes_from_py(const LayoutData& layout, PyObject* dict) {
  std::vector<FieldChange> changes;
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
  for (;;) {
    PY_ASSIGN_OR_RETURN(std::optional<DictItem> item, next_dict_item(dict, position, start_size, seen));
    if (!item) return changes;
    PY_ASSIGN_OR_RETURN(std::string name, extract_string(item->key.get()));
    auto found = layout.attribute_index.find(name);
    if (found == layout.attribute_index.end()) {
      PY_ASSIGN_OR_RETURN(std::string class_name, class_display_name(layout.cls.get()));
      return invalid_argument(class_name + " has no field " + name);
    }
    const LayoutField& field = layout.fields[found->second];
    // Of two attributes that name one stored field, the first is stored and
    // the later only read back: a change through the later one would store
    // a value (converted by its kind, an embedded object by its nested
    // layout) that no store of the class would.
    const size_t stored = layout.stored_position(found->second);
    if (stored != found->second) {
      PY_ASSIGN_OR_RETURN(std::string class_name, class_display_name(layout.cls.get()));
      PY_ASSIGN_OR_RETURN(std::string first, extract_string(layout.fields[stored].attribute_name.get()));
      return invalid_argument(class_name + " stores its field `" + field.stored_name + "` from " + first +
                              ", not from " + name);
    }
    PY_ASSIGN_OR_RETURN(Value value, value_from_py_by_kind(field.kind, item->value.get()));
    bool replaced = false;
    for (FieldChange& change : changes) {
      if (change.first == field.stored_name) {
        change.second = std::move(value);
        replaced = true;
        break;
      }
    }
    if (!replaced) changes.emplace_back(field.stored_name, std::move(value));
  }
}

}  // namespace

PyResult<PyRef> transaction_get(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[1]));
  PY_ASSIGN_OR_RETURN(Value key, key_from_py(args[2]));
  const LayoutShape& shape = layout_data(layout).shape;
  Result<FoundRecords> found = guarded(self, [&](Transaction& t) -> Result<FoundRecords> {
    return on_store(t, [&](auto& txn) -> Result<FoundRecords> {
      TAMSOR_ASSIGN_OR_RETURN(CollectionRef ref, find_collection(txn, collection));
      RecordSink sink;
      TAMSOR_TRY(get_by_primary_key(txn, ref.collection(), ref.names().record_tree, key, sink));
      FoundRecords out;
      out.records.bytes = std::move(sink.bytes);
      out.records.ends = std::move(sink.ends);
      TAMSOR_ASSIGN_OR_RETURN(out.binding, bind_layout(txn, *ref.schema, ref.position, shape));
      return out;
    });
  });
  if (!found) return error_to_py(found.error());
  return decode_one(layout, *found);
}

PyResult<PyRef> transaction_find(PyObject* self, const ArgumentSlots& args) { return find_common(self, args, false); }

PyResult<PyRef> transaction_find_one(PyObject* self, const ArgumentSlots& args) {
  return find_common(self, args, true);
}

PyResult<PyRef> transaction_insert(PyObject* self, const ArgumentSlots& args) {
  return store_one(self, args, StoreMode::Insert);
}

PyResult<PyRef> transaction_put(PyObject* self, const ArgumentSlots& args) {
  return store_one(self, args, StoreMode::Put);
}

PyResult<PyRef> transaction_insert_many(PyObject* self, const ArgumentSlots& args) {
  return store_many(self, args, StoreMode::Insert);
}

PyResult<PyRef> transaction_put_many(PyObject* self, const ArgumentSlots& args) {
  return store_many(self, args, StoreMode::Put);
}

PyResult<PyRef> transaction_update(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[1]));
  PY_ASSIGN_OR_RETURN(Value key, key_from_py(args[2]));
  if (!PyDict_Check(args[3])) return noted(wrong_type(args[3], "dict"), "changes");
  PY_ASSIGN_OR_RETURN(std::vector<FieldChange> changes, changes_from_py(layout_data(layout), args[3]));
  Result<bool> existed = guarded(self, [&](Transaction& t) -> Result<bool> {
    TAMSOR_ASSIGN_OR_RETURN(WriteTxn * txn, writer_of(t));
    return update_object(*txn, collection, layout_data(layout).shape, key, std::move(changes));
  });
  if (!existed) return error_to_py(existed.error());
  return PyRef::borrow(*existed ? Py_True : Py_False);
}

PyResult<PyRef> transaction_delete(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  PY_ASSIGN_OR_RETURN(Value key, key_from_py(args[1]));
  Result<bool> existed = guarded(self, [&](Transaction& t) -> Result<bool> {
    TAMSOR_ASSIGN_OR_RETURN(WriteTxn * txn, writer_of(t));
    return delete_object_by_key(*txn, collection, key);
  });
  if (!existed) return error_to_py(existed.error());
  return PyRef::borrow(*existed ? Py_True : Py_False);
}

}  // namespace tamsor::py
