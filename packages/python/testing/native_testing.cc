// _native_testing: the module tamsor._native with hooks for its tests.
//
// It is built from the same sources as tamsor._native and has every attribute
// of it (its own copies of the classes), plus functions that reach what the
// public surface cannot yet: the contents of a NativeQuery, a NativeSchema and
// a Layout, record decoding against a hand-made binding, the value
// conversions, engine errors and the call road's failure handling. It is
// never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.h"
#include "call.h"
#include "database/open_file.h"
#include "format/header.h"
#include "storage/db_file.h"
#include "errors.h"
#include "layout.h"
#include "module.h"
#include "query.h"
#include "query/operator.h"
#include "record_decoding.h"
#include "schema.h"
#include "values.h"

namespace tamsor::py {
namespace {

// The length goes along with the pointer, so the text needs no terminating NUL and may hold one
// inside. Bytes that are not valid UTF-8 make the call fail with a Python exception.
PyResult<PyRef> str_to_py(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<PyRef> path_to_py(const FieldPath& path) {
  PY_ASSIGN_OR_RETURN(PyRef tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(path.size()))));
  // PyTuple_SET_ITEM takes over the reference, hence release(). If a later name fails, the
  // half-filled tuple is freed with its remaining slots still null, which a tuple's deallocation
  // allows.
  for (size_t i = 0; i < path.size(); ++i) {
    PY_ASSIGN_OR_RETURN(PyRef name, str_to_py(path[i]));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return tuple;
}

// Builds a new reference from Py_BuildValue, stealing the "N" arguments.
template <typename... A>
PyResult<PyRef> build(const char* format, A... args) {
  // The arguments pass through C varargs, where nothing converts them to what the format expects.
  // Callers therefore cast: "K" reads an unsigned long long and "s#" a Py_ssize_t length. "O" adds
  // a reference of its own and leaves the caller's alone.
  return checked(Py_BuildValue(format, args...));
}

PyResult<PyRef> operand_to_py(const TestOperand& operand) {
  // Parameter 2 gives ("$", 2), while a literal gives just its Python value.
  if (operand.is_parameter()) return build("(sK)", "$", static_cast<unsigned long long>(operand.parameter()));
  return value_to_py(operand.literal());
}

// One template serves both kinds of test node: Filter::Test and Filter::ParamTest differ here only
// in the element type of their operands.
template <typename Operands>
PyResult<PyRef> test_to_py(Operator op, const FieldPath& path, const Operands& operands) {
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const auto& operand : operands) {
    PyResult<PyRef> item;
    // The loop variable is a const reference, so decay_t has to strip that before the comparison
    // with Value can hold. Each instantiation compiles just one of the two branches.
    if constexpr (std::is_same_v<std::decay_t<decltype(operand)>, Value>) {
      item = value_to_py(operand);
    } else {
      item = operand_to_py(operand);
    }
    // The test of item comes first, so a failed conversion is never dereferenced. PyList_Append
    // adds its own reference, and item drops the first one at the end of the round.
    if (!item || PyList_Append(list.get(), item->get()) < 0) return raised();
  }
  PY_ASSIGN_OR_RETURN(PyRef op_name, str_to_py(operator_name(op)));
  PY_ASSIGN_OR_RETURN(PyRef path_tuple, path_to_py(path));
  // All three parts stay owned by a PyRef until this call, so a failure while making one of them
  // frees the others. release() then passes each to an "N".
  return build("(NNN)", op_name.release(), path_tuple.release(), list.release());
}

// Declared ahead because children_to_py and filter_to_py call each other, one level of the filter
// tree at a time.
PyResult<PyRef> filter_to_py(const Filter& filter);

PyResult<PyRef> children_to_py(const char* word, const std::vector<Filter>& children) {
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const Filter& child : children) {
    PY_ASSIGN_OR_RETURN(PyRef item, filter_to_py(child));
    if (PyList_Append(list.get(), item.get()) < 0) return raised();
  }
  // The children keep their order, and a node without children still gives a list: ("and", []).
  return build("(sN)", word, list.release());
}

// ("and", [...]), ("or", [...]), ("not", child), or (operator, path, operands)
// with a parameter shown as ("$", n).
PyResult<PyRef> filter_to_py(const Filter& filter) {
  if (const auto* node = filter.as<Filter::And>()) return children_to_py("and", node->children);
  if (const auto* node = filter.as<Filter::Or>()) return children_to_py("or", node->children);
  if (const auto* node = filter.as<Filter::Not>()) {
    // A negation has exactly one child, so it stands directly in the pair, without the list that
    // "and" and "or" have.
    PY_ASSIGN_OR_RETURN(PyRef child, filter_to_py(*node->child));
    return build("(sN)", "not", child.release());
  }
  if (const auto* node = filter.as<Filter::Test>()) return test_to_py(node->op, node->path, node->operands);
  // Whatever is left is taken to be a ParamTest without a null check. A new node kind needs its
  // own branch above this line, or node is null in the next one.
  const auto* node = filter.as<Filter::ParamTest>();
  return test_to_py(node->op, node->path, node->operands);
}

// (filter or None, [(path, descending)], offset, limit or None, prepared).
PyResult<PyRef> query_form(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(PyObject * object, extract_query_arg(args[0]));
  const NativeQueryData& data = native_query_data(object);
  const Query& query = data.source.query();
  // None goes into a PyRef so that both outcomes, filter or no filter, can be passed by release()
  // to the same "N" below. The limit is handled the same way.
  PyRef filter = PyRef::borrow(Py_None);
  if (query.filter) {
    PY_ASSIGN_OR_RETURN(filter, filter_to_py(*query.filter));
  }
  PY_ASSIGN_OR_RETURN(PyRef sort, checked(PyList_New(0)));
  for (const SortKey& key : query.sort_keys) {
    PY_ASSIGN_OR_RETURN(PyRef path, path_to_py(key.path));
    // Py_True and Py_False are borrowed here, so they go through "O", while the freshly made path
    // goes through "N". A descending key on a.b gives (("a", "b"), True).
    PY_ASSIGN_OR_RETURN(PyRef item, build("(NO)", path.release(), key.descending ? Py_True : Py_False));
    if (PyList_Append(sort.get(), item.get()) < 0) return raised();
  }
  PyRef limit = PyRef::borrow(Py_None);
  // Tests for presence, not for the number: a limit of 0 shows as 0, and just a missing one shows
  // as None.
  if (query.limit) {
    PY_ASSIGN_OR_RETURN(limit, checked(PyLong_FromUInt64(*query.limit)));
  }
  return build("(NNKNO)", filter.release(), sort.release(), static_cast<unsigned long long>(query.offset),
               limit.release(), data.source.is_prepared() ? Py_True : Py_False);
}

// Declared ahead because object types hold fields and fields hold types, so the two functions
// recurse into each other.
PyResult<PyRef> type_decl_to_py(const FieldTypeDecl& type);

// (name, type, optional, default) with the default a 1-tuple, or () when absent.
PyResult<PyRef> field_decls_to_py(const std::vector<FieldDecl>& fields) {
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const FieldDecl& field : fields) {
    PY_ASSIGN_OR_RETURN(PyRef type, type_decl_to_py(field.type));
    // The tuple around the default tells two cases apart: a default that is itself null gives
    // (None,), and a field without a default keeps this empty tuple.
    PY_ASSIGN_OR_RETURN(PyRef default_value, checked(PyTuple_New(0)));
    if (field.default_value) {
      PY_ASSIGN_OR_RETURN(PyRef value, value_to_py(*field.default_value));
      PY_ASSIGN_OR_RETURN(default_value, build("(N)", value.release()));
    }
    PY_ASSIGN_OR_RETURN(
        PyRef item, build("(s#NON)", field.name.data(), static_cast<Py_ssize_t>(field.name.size()), type.release(),
                          field.optional ? Py_True : Py_False, default_value.release()));
    if (PyList_Append(list.get(), item.get()) < 0) return raised();
  }
  return list;
}

PyResult<PyRef> type_decl_to_py(const FieldTypeDecl& type) {
  using Kind = FieldTypeDecl::Kind;
  // Types nest from the outside in: a list of lists of int gives ("list", ("list", "int")). The
  // switch has no default, and the "?" after it is reached just for a kind that has no case here.
  switch (type.kind()) {
    case Kind::Bool: return str_to_py("bool");
    case Kind::Int: return str_to_py("int");
    case Kind::Float: return str_to_py("float");
    case Kind::String: return str_to_py("string");
    case Kind::Bytes: return str_to_py("bytes");
    case Kind::Link:
      return build("(ss#)", "link", type.target().data(), static_cast<Py_ssize_t>(type.target().size()));
    case Kind::List: {
      PY_ASSIGN_OR_RETURN(PyRef element, type_decl_to_py(type.element()));
      return build("(sN)", "list", element.release());
    }
    case Kind::Object: {
      PY_ASSIGN_OR_RETURN(PyRef fields, field_decls_to_py(type.fields()));
      return build("(sN)", "object", fields.release());
    }
  }
  return str_to_py("?");
}

// (version, [(name, primary key or None, fields, [(field, unique)])]).
PyResult<PyRef> schema_form(PyObject* /*module*/, const ArgumentSlots& args) {
  // The type is checked before native_schema_decl reads the object as a schema. The reference it
  // returns is used only while the caller's argument keeps that object alive.
  if (!is_native_schema(args[0])) return wrong_type(args[0], "NativeSchema");
  const SchemaDecl& schema = native_schema_decl(args[0]);
  PY_ASSIGN_OR_RETURN(PyRef collections, checked(PyList_New(0)));
  for (const CollectionDecl& collection : schema.collections) {
    PY_ASSIGN_OR_RETURN(PyRef fields, field_decls_to_py(collection.fields));
    PY_ASSIGN_OR_RETURN(PyRef indexes, checked(PyList_New(0)));
    for (const IndexDecl& index : collection.indexes) {
      PY_ASSIGN_OR_RETURN(PyRef item, build("(s#O)", index.field.data(), static_cast<Py_ssize_t>(index.field.size()),
                                            index.unique ? Py_True : Py_False));
      if (PyList_Append(indexes.get(), item.get()) < 0) return raised();
    }
    // Stays None for a collection that declares no primary key.
    PyRef key = PyRef::borrow(Py_None);
    if (collection.primary_key) {
      PY_ASSIGN_OR_RETURN(key, str_to_py(*collection.primary_key));
    }
    // The "N" arguments follow the order of the tuple, key, fields, indexes, and not the order in
    // which they were made above.
    PY_ASSIGN_OR_RETURN(PyRef item,
                        build("(s#NNN)", collection.name.data(), static_cast<Py_ssize_t>(collection.name.size()),
                              key.release(), fields.release(), indexes.release()));
    if (PyList_Append(collections.get(), item.get()) < 0) return raised();
  }
  return build("(KN)", static_cast<unsigned long long>(schema.version), collections.release());
}

PyResult<PyRef> kind_to_py(const FieldKind& kind) {
  // Indexed by the numeric value of the tag, so the scalar tags must be numbered 0 to 5 in this
  // order. A new scalar tag needs its name here, or the default case reads past the end of the
  // array.
  static constexpr const char* kNames[] = {"bool", "int", "float", "str", "bytes", "key"};
  switch (kind.tag) {
    case FieldKindTag::List: {
      PY_ASSIGN_OR_RETURN(PyRef element, kind_to_py(*kind.element));
      return build("(sN)", "list", element.release());
    }
    // A nested layout is given as the Layout object itself, under a new reference. The recursion
    // ends here, and a test can pass that object to layout_form in turn.
    case FieldKindTag::Layout: return kind.layout.clone();
    default: return str_to_py(kNames[static_cast<size_t>(kind.tag)]);
  }
}

PyResult<PyRef> shape_to_py(const std::vector<LayoutShapeField>& fields) {
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const LayoutShapeField& field : fields) {
    // None marks a field without a nested shape. A field "a" that nests a plain field "b" comes
    // out as ("a", [("b", None)]).
    PyRef nested = PyRef::borrow(Py_None);
    if (field.nested) {
      PY_ASSIGN_OR_RETURN(nested, shape_to_py(*field.nested));
    }
    PY_ASSIGN_OR_RETURN(
        PyRef item, build("(s#N)", field.name.data(), static_cast<Py_ssize_t>(field.name.size()), nested.release()));
    if (PyList_Append(list.get(), item.get()) < 0) return raised();
  }
  return list;
}

// (class, serial, all_scalar, [(attribute, stored, kind)], shape, {attribute: position}).
PyResult<PyRef> layout_form(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[0]));
  const LayoutData& data = layout_data(layout);
  PY_ASSIGN_OR_RETURN(PyRef fields, checked(PyList_New(0)));
  for (const LayoutField& field : data.fields) {
    // A List kind shows its element, such as ("list", "int"), as kind_to_py recurses into it.
    PY_ASSIGN_OR_RETURN(PyRef kind, kind_to_py(field.kind));
    PY_ASSIGN_OR_RETURN(PyRef item, build("(Os#N)", field.attribute_name.get(), field.stored_name.data(),
                                          static_cast<Py_ssize_t>(field.stored_name.size()), kind.release()));
    if (PyList_Append(fields.get(), item.get()) < 0) return raised();
  }
  PY_ASSIGN_OR_RETURN(PyRef shape, shape_to_py(data.shape.fields));
  PY_ASSIGN_OR_RETURN(PyRef index, checked(PyDict_New()));
  for (const auto& [name, position] : data.attribute_index) {
    PY_ASSIGN_OR_RETURN(PyRef value, checked(PyLong_FromSize_t(position)));
    // PyDict_SetItemString adds its own reference to the value, so the PyRef keeps and drops the
    // first one. It reads the name up to its NUL, which c_str() supplies.
    if (PyDict_SetItemString(index.get(), name.c_str(), value.get()) < 0) return raised();
  }
  // The class belongs to the layout, so "O" takes a further reference to it. The three containers
  // are new and are handed over by "N".
  return build("(OKONNN)", data.cls.get(), static_cast<unsigned long long>(data.serial()),
               data.all_scalar ? Py_True : Py_False, fields.release(), shape.release(), index.release());
}

// A plan from Python: a sequence of (field_id, position, default record
// value as bytes or None, optional, nested plan or None).
PyResult<std::shared_ptr<const std::vector<FieldPlan>>> plan_from_py(PyObject* object) {
  // Filled through a pointer to a mutable vector and returned as a pointer to a const one, so
  // holders of the finished plan can share it without changing it.
  auto plan = std::make_shared<std::vector<FieldPlan>>();
  PY_TRY(for_each_in_sequence(object, [&](PyObject* item) -> PyResult<void> {
    // The parts are a view into item and are used only within this call. Their order is fixed:
    // field id, value position, default, optional, nested plan.
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> parts, extract_tuple(item, 5));
    FieldPlan entry;
    PY_ASSIGN_OR_RETURN(entry.field_id, extract_u64(parts[0]));
    PY_ASSIGN_OR_RETURN(entry.value_position, extract_u64(parts[1]));
    // For None the entry keeps the default_value that FieldPlan starts with. Bytes are taken as an
    // encoded record value and are not interpreted here.
    if (parts[2] != Py_None) {
      PY_ASSIGN_OR_RETURN(entry.default_value, bytes_from_py(parts[2]));
    }
    PY_ASSIGN_OR_RETURN(entry.optional, extract_bool(parts[3]));
    if (parts[4] != Py_None) {
      // A nested plan has the same form as the outer one and is read by the same function, one
      // call per level.
      PY_ASSIGN_OR_RETURN(entry.nested_plan, plan_from_py(parts[4]));
    }
    plan->push_back(std::move(entry));
    return {};
  }));
  return plan;
}

// decode(layout, plan, records, collection, path): an instance per record,
// all decoded through one list of slots.
PyResult<PyRef> decode(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[0]));
  LayoutBinding binding;
  // Arguments are read before any record is decoded: the plan, the two strings, then the records.
  // When several are bad, the first in that order decides the exception.
  PY_ASSIGN_OR_RETURN(binding.field_plan, plan_from_py(args[1]));
  PY_ASSIGN_OR_RETURN(std::string collection, extract_string(args[3]));
  PY_ASSIGN_OR_RETURN(std::string path, extract_string(args[4]));
  binding.collection_name = std::make_shared<const std::string>(std::move(collection));
  binding.path = std::make_shared<const std::string>(std::move(path));
  // Every record is copied out of Python before the first instance is made. An item that is not
  // bytes-like therefore fails the call before any decoding, and later changes to the sequence
  // have no effect.
  std::vector<ByteString> records;
  PY_TRY(for_each_in_sequence(args[2], [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(ByteString record, bytes_from_py(item));
    records.push_back(std::move(record));
    return {};
  }));
  PY_ASSIGN_OR_RETURN(PyRef out, checked(PyList_New(0)));
  std::vector<PyRef> slots;
  for (const ByteString& record : records) {
    // The result keeps the order of the records. One failing record fails the whole call, and the
    // instances made so far are released with the list.
    PY_ASSIGN_OR_RETURN(PyRef instance, instance_from_record(layout, binding, record, slots));
    if (PyList_Append(out.get(), instance.get()) < 0) return raised();
  }
  return out;
}

// The entries object_from_py makes of an object, as a dict by stored name.
PyResult<PyRef> to_value(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(PyObject * layout, extract_layout_arg(args[0]));
  PY_ASSIGN_OR_RETURN(ObjectEntries entries, object_from_py(layout_data(layout), args[1]));
  return object_to_dict(entries);
}

PyResult<PyRef> value_round_trip(PyObject* /*module*/, const ArgumentSlots& args) {
  // What comes back shows what the engine's value keeps: a tuple returns as a list and a bytearray
  // as bytes.
  PY_ASSIGN_OR_RETURN(Value value, value_from_py(args[0]));
  return value_to_py(value);
}

PyResult<PyRef> key_round_trip(PyObject* /*module*/, const ArgumentSlots& args) {
  // Uses the stricter key conversion, so None, a float or a list raises here although
  // value_round_trip accepts it.
  PY_ASSIGN_OR_RETURN(Value value, key_from_py(args[0]));
  return value_to_py(value);
}

PyResult<PyRef> secret_bytes(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(SecretBytes secret, secret_bytes_from_py(args[0]));
  // The view points into secret, which has to stay alive until the bytes are copied. The copy is
  // an ordinary Python bytes object, separate from the holder.
  const ByteView bytes = secret.view();
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

// Raises one engine Error of each variant, by position, with sample fields.
PyResult<PyRef> raise_engine_error(PyObject* /*module*/, const ArgumentSlots& args) {
  // The upper bound is inclusive, so the largest accepted position is the last index of the array,
  // and the lookup at the end stays inside it.
  PY_ASSIGN_OR_RETURN(uint64_t position, extract_bounded(args[0], kErrorVariantCount - 1));
  const std::string path = "/data/x.db";
  // The position is an index into this list: 0 raises the I/O error and 17 the internal error.
  // Tests depend on the order, so a new variant has to take the place they expect. The whole array
  // is built on each call.
  const Error errors[kErrorVariantCount] = {
      Error::io_errno(path, 5),
      Error::not_found(path),
      Error::not_a_database(path),
      Error::unsupported_format_version(path, 9, 6),
      Error::corrupted(path, "page 3: a bad tag"),
      Error::invalid_argument("a message"),
      Error::closed(),
      Error::busy(path),
      Error::sync_failed(path),
      Error::key_required(path),
      Error::wrong_key(path),
      Error::unsupported_file_system(path),
      Error::schema_mismatch("a mismatch"),
      Error::schema_too_new(3, 2),
      Error::duplicate_key("a duplicate"),
      Error::invalid_query("a query"),
      Error::migration_failed("a step"),
      Error::internal("a bug"),
  };
  return error_to_py(errors[position]);
}

PyResult<PyRef> raise_corrupted_object(PyObject* /*module*/, const ArgumentSlots& /*args*/) {
  return error_to_py(corrupted_object_error("users", "/data/x.db", "a record ends early"));
}

PyResult<PyRef> fail_inside(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string_view how, extract_string(args[0]));
  // Leaves by a C++ exception instead of a failed PyResult, so that it reaches
  // call_with_arguments, which wraps this body. Any text but "memory" takes the logic_error.
  if (how == "memory") throw std::bad_alloc();
  throw std::logic_error("a broken invariant");
}

// arguments(a, b=None, *, c, d=None): what each parameter was given, with
// None for what was not.
PyResult<PyRef> arguments(PyObject* /*module*/, const ArgumentSlots& args) {
  PyObject* shown[4];
  // A parameter that was not given has a null slot, which "O" would not accept. An explicit None
  // and a missing argument therefore look the same. The 4 matches the length of
  // kArgumentsParameters.
  for (size_t i = 0; i < 4; ++i) shown[i] = args[i] != nullptr ? args[i] : Py_None;
  return build("(OOOO)", shown[0], shown[1], shown[2], shown[3]);
}

// A gate for the writes that make a deferred commit durable: once closed, the
// durable selector byte (no not-durable bit) written to a file opened while
// the gate was installed stops after its write, before its call returns,
// until the gate opens. Only the sync thread and a close's flush write that
// byte once a file's only commits since are deferred.
struct SelectorGate {
  // Guards closed and holding. Both are changed under it, and changed is notified so that waiters
  // on either flag look again.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  // True while a writer is stopped at the closed gate, which is what selector_write_held waits
  // for.
  bool holding = false;
};

// Forwards every call to the real file calls. Only pwrite adds anything, and only after the real
// write has been made.
class GatedCalls final : public FileCalls {
 public:
  GatedCalls(int fd, std::shared_ptr<SelectorGate> gate) : calls_(fd), gate_(std::move(gate)) {}
  ssize_t pread(void* buf, size_t len, uint64_t offset) override { return calls_.pread(buf, len, offset); }
  ssize_t pwrite(const void* buf, size_t len, uint64_t offset) override {
    const ssize_t written = calls_.pwrite(buf, len, offset);
    // The length is tested before the buffer is read. The mask picks the bit of value 4: a byte of
    // 1 has it clear and goes to the gate, while a byte of 5 has it set and returns at once.
    if (offset == kSelectorOffset && len == 1 && (*static_cast<const uint8_t*>(buf) & 4) == 0) {
      std::unique_lock lock(gate_->mutex);
      // With the gate open this stores false and the wait below ends immediately. With it closed,
      // the notification tells selector_write_held that a write has arrived.
      gate_->holding = gate_->closed;
      gate_->changed.notify_all();
      // Waiting gives up the mutex, which lets set_gate take it and open the gate. The predicate
      // covers spurious wakeups. There is no timeout, so a closed gate holds this thread until it
      // is opened.
      gate_->changed.wait(lock, [&] { return !gate_->closed; });
      gate_->holding = false;
    }
    return written;
  }
  // Not gated: a vectored write passes even when the gate is closed.
  ssize_t pwritev(const struct iovec* iov, int count, uint64_t offset) override {
    return calls_.pwritev(iov, count, offset);
  }
  int fdatasync() override { return calls_.fdatasync(); }
  int ftruncate(uint64_t length) override { return calls_.ftruncate(length); }
  int64_t size() override { return calls_.size(); }
  int fd() const override { return calls_.fd(); }

 private:
  PosixFileCalls calls_;
  // Shared, so an open file can still use its gate after g_gate has let go of it.
  std::shared_ptr<SelectorGate> gate_;
};

// Guards the pointer g_gate, not the state of the gate, which has its own mutex. The two are never
// held together here, so there is no lock order to keep.
std::mutex g_gate_mutex;
std::shared_ptr<SelectorGate> g_gate;

std::shared_ptr<SelectorGate> current_gate() {
  // Returns a copy of the pointer, which keeps the gate alive after the lock is gone even if
  // another thread clears g_gate. The copy is null when no gate is installed.
  std::lock_guard lock(g_gate_mutex);
  return g_gate;
}

// Takes the pointer by value on purpose of lifetime: it may be the last reference, and the
// parameter outlives the lock_guard, so the mutex is unlocked before the gate can be destroyed.
void set_gate(std::shared_ptr<SelectorGate> gate, bool closed) {
  std::lock_guard lock(gate->mutex);
  gate->closed = closed;
  gate->changed.notify_all();
}

// gate_selector_writes(): files opened from now on pass their durable
// selector writes through a new gate, open.
PyResult<PyRef> gate_selector_writes(PyObject* /*module*/, const ArgumentSlots& /*args*/) {
  // Each call makes a new gate. Files opened under an earlier one stay tied to it, and the other
  // functions then reach just the newest, so open the current gate before installing another.
  auto gate = std::make_shared<SelectorGate>();
  {
    std::lock_guard lock(g_gate_mutex);
    g_gate = gate;
  }
  // The callback holds its own reference to the gate and gives it to each file opened later. Files
  // already open keep their calls as they are.
  set_opened_file_calls_for_testing([gate](int fd) { return std::make_unique<GatedCalls>(fd, gate); });
  return PyRef::borrow(Py_None);
}

// close_selector_gate(): the gate holds every durable selector write from now.
PyResult<PyRef> close_selector_gate(PyObject* /*module*/, const ArgumentSlots& /*args*/) {
  // Does nothing when no gate is installed. It does not wait for a write to arrive;
  // selector_write_held does that.
  if (std::shared_ptr<SelectorGate> gate = current_gate()) set_gate(std::move(gate), true);
  return PyRef::borrow(Py_None);
}

// selector_write_held(seconds): whether a write waits at the gate within
// that time.
PyResult<PyRef> selector_write_held(PyObject* /*module*/, const ArgumentSlots& args) {
  const double seconds = PyFloat_AsDouble(args[0]);
  // -1.0 is both the error result and a possible number, so the exception decides. A real -1.0
  // goes on and makes the wait below return at once.
  if (seconds == -1.0 && PyErr_Occurred()) return raised();
  std::shared_ptr<SelectorGate> gate = current_gate();
  bool holding = false;
  if (gate) {
    // Lets other Python threads run during the wait, so no Python object may be touched in this
    // block. It is declared before the lock and so ends after it: the mutex is free again before
    // this thread reattaches.
    Detached detached;
    std::unique_lock lock(gate->mutex);
    // Returns true at once if a write is already held, and otherwise the state of holding when the
    // time runs out. Without a gate the wait is skipped and the answer is False.
    holding = gate->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return gate->holding; });
  }
  return checked(PyBool_FromLong(holding ? 1 : 0));
}

// open_selector_gate(): lets the writes pass, and opens files without a gate.
PyResult<PyRef> open_selector_gate(PyObject* /*module*/, const ArgumentSlots& /*args*/) {
  // Comes first, so that files opened from here on get no gate while the current one is being
  // retired.
  set_opened_file_calls_for_testing(nullptr);
  std::shared_ptr<SelectorGate> gate;
  {
    std::lock_guard lock(g_gate_mutex);
    // Moving empties g_gate, after which close_selector_gate can no longer reach this gate. It has
    // to be opened below, since a writer still waiting at it would otherwise never be released.
    gate = std::move(g_gate);
  }
  if (gate) set_gate(std::move(gate), false);
  return PyRef::borrow(Py_None);
}

constexpr Parameter kOneObject[] = {{"object"}};
constexpr Parameter kTwoObjects[] = {{"layout"}, {"object"}};
constexpr Parameter kDecodeParameters[] = {{"layout"}, {"plan"}, {"records"}, {"collection"}, {"path"}};
// Mirrors arguments(a, b=None, *, c, d=None). The first flag is false for b and d, which may be
// left out, the second is true for c and d, which follow the star, and the third is true for the
// two that default to None.
constexpr Parameter kArgumentsParameters[] = {
    {"a"}, {"b", false, false, true}, {"c", true, true, false}, {"d", false, true, true}};
constexpr Signature kQueryForm{"query_form()", kOneObject};
constexpr Signature kSchemaForm{"schema_form()", kOneObject};
constexpr Signature kLayoutForm{"layout_form()", kOneObject};
constexpr Signature kDecode{"decode()", kDecodeParameters};
constexpr Signature kToValue{"to_value()", kTwoObjects};
constexpr Signature kValue{"value()", kOneObject};
constexpr Signature kKey{"key()", kOneObject};
constexpr Signature kSecret{"secret()", kOneObject};
constexpr Signature kEngineError{"raise_engine_error()", kOneObject};
constexpr Signature kCorruptedObject{"raise_corrupted_object()", {}};
constexpr Signature kFailInside{"fail_inside()", kOneObject};
constexpr Signature kArguments{"arguments()", kArgumentsParameters};
constexpr Parameter kSecondsParameters[] = {{"seconds"}};
constexpr Signature kGateSelectorWrites{"gate_selector_writes()", {}};
constexpr Signature kCloseSelectorGate{"close_selector_gate()", {}};
constexpr Signature kSelectorWriteHeld{"selector_write_held()", kSecondsParameters};
constexpr Signature kOpenSelectorGate{"open_selector_gate()", {}};

// Each entry gets its own instantiation of call_with_arguments, with signature and body fixed at
// compile time. The flags tell CPython to pass an argument array and keyword names, and they must
// match the C signature of that instantiation.
#define TESTING_FUNCTION(name, signature, body) \
  PyMethodDef { name, as_method(call_with_arguments<signature, body>), METH_FASTCALL | METH_KEYWORDS, nullptr }

// CPython keeps a pointer to each definition, so the table needs static storage. It has no null
// entry at the end because testing_exec walks it as an array.
PyMethodDef kTestingFunctions[] = {
    TESTING_FUNCTION("query_form", kQueryForm, query_form),
    TESTING_FUNCTION("schema_form", kSchemaForm, schema_form),
    TESTING_FUNCTION("layout_form", kLayoutForm, layout_form),
    TESTING_FUNCTION("decode", kDecode, decode),
    TESTING_FUNCTION("to_value", kToValue, to_value),
    TESTING_FUNCTION("value", kValue, value_round_trip),
    TESTING_FUNCTION("key", kKey, key_round_trip),
    TESTING_FUNCTION("secret", kSecret, secret_bytes),
    TESTING_FUNCTION("raise_engine_error", kEngineError, raise_engine_error),
    TESTING_FUNCTION("raise_corrupted_object", kCorruptedObject, raise_corrupted_object),
    TESTING_FUNCTION("fail_inside", kFailInside, fail_inside),
    TESTING_FUNCTION("arguments", kArguments, arguments),
    TESTING_FUNCTION("gate_selector_writes", kGateSelectorWrites, gate_selector_writes),
    TESTING_FUNCTION("close_selector_gate", kCloseSelectorGate, close_selector_gate),
    TESTING_FUNCTION("selector_write_held", kSelectorWriteHeld, selector_write_held),
    TESTING_FUNCTION("open_selector_gate", kOpenSelectorGate, open_selector_gate),
};

int testing_exec(PyObject* module) {
  // Fills the module with everything tamsor._native has before the test functions are added.
  // Failure is reported as -1, which makes the import fail.
  if (module_exec(module) < 0) return -1;
  // Bound by reference so that &def is the address of the table entry. The address of a loop copy
  // would dangle once the loop is over.
  for (PyMethodDef& def : kTestingFunctions) {
    if (add_function(module, &def) < 0) return -1;
  }
  return 0;
}

// The module declares that it runs without the GIL, so its globals need locks of their own, as
// g_gate has. The null entry ends the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(testing_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The method table is null because testing_exec adds the functions. A state size of 0 means no
// per-module state and is valid for initialization through slots, where a negative size is not.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_native_testing", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tamsor::py

// The name must be PyInit_ followed by the module name, and the leading underscore of
// _native_testing gives the double one. This only hands over the definition; CPython creates the
// module and then runs testing_exec.
PyMODINIT_FUNC PyInit__native_testing(void) { return PyModuleDef_Init(&tamsor::py::kModuleDef); }
