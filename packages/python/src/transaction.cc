/*
 * Implements methods and getters of a transaction handle, the tables that bind them to the Python
 * class, and the binding of a query to its parameters. Calls that leave the transaction in place
 * go through guarded; commit, finish and end move it out of the handle first, after which later
 * calls find the handle ended. Engine results come back holding no Python objects and become
 * values or exceptions once the thread is attached again. Migration calls pass through
 * migration_of, except finish, which needs the whole hold.
 */
#include "transaction.h"

#include <optional>
#include <utility>
#include <vector>

#include "arguments.h"
#include "call.h"
#include "database.h"
#include "errors.h"
#include "handle_lock.h"
#include "query.h"
#include "query/bound_query.h"
#include "query/find.h"
#include "schema/opened_schema.h"
#include "values.h"

namespace tamsor::py {
namespace {

constexpr std::string_view kNotMigration = "the transaction is not a migration's";

PyResult<PyRef> none() { return PyRef::borrow(Py_None); }

PyResult<PyRef> from_status(const Status& status) {
  if (!status) return error_to_py(status.error());
  return none();
}

// The handle's transaction, taken out under its mutex (detached).
std::optional<Transaction> take_out(NativeTransactionData& data) {
  // Another call can hold this mutex for its whole engine work, so waiting here attached would
  // stall the interpreter's other threads.
  std::lock_guard<std::mutex> lock(data.lock);
  return data.take();
}

// Takes the transaction out of the handle, which has ended from then on
// (NativeTransaction::take_open); only commit and finish use it.
PyResult<Transaction> take_open(PyObject* self) {
  // Moving the transaction out first means that two threads calling commit cannot both reach it:
  // the second finds the handle empty. The transaction is not put back if the engine then refuses,
  // so the handle stays ended after a failed commit.
  NativeTransactionData& data = data_of_transaction(self);
  std::optional<Transaction> taken = run_detached([&] { return take_out(data); });
  if (!taken) return py_error(kClosedCode, "the transaction has ended");
  return std::move(*taken);
}

// The migration of a transaction, or the refusal of another kind.
Result<MigrationTxn*> migration_of(Transaction& transaction) {
  // The pointer belongs to the hold inside the transaction, so it is good only within the guarded
  // call that got it.
  if (auto* hold = std::get_if<MigrationHold>(&transaction)) return hold->migration.get();
  return fail(Error::invalid_argument(std::string(kNotMigration)));
}

// ---- Getters -------------------------------------------------------------

PyResult<PyRef> is_open(PyObject* self) {
  NativeTransactionData& data = data_of_transaction(self);
  // Another thread may be taking the transaction out, so held is read under the mutex. This can
  // wait for a running engine call, but not for a commit, which has emptied the handle before it
  // starts its work and reads as not open.
  std::unique_lock<std::mutex> lock = lock_attached(data.lock);
  return PyRef::borrow(data.held ? Py_True : Py_False);
}

PyResult<PyRef> u64_to_py(const Result<uint64_t>& value) {
  if (!value) return error_to_py(value.error());
  return checked(PyLong_FromUnsignedLongLong(*value));
}

// This getter can raise: on a read or write transaction with the kNotMigration message, and on an
// ended handle with the engine's Closed error. The version getter behaves the same.
PyResult<PyRef> previous_version(PyObject* self) {
  return u64_to_py(guarded(self, [](Transaction& t) -> Result<uint64_t> {
    TAMSOR_ASSIGN_OR_RETURN(MigrationTxn * migration, migration_of(t));
    return migration->previous_version();
  }));
}

PyResult<PyRef> version(PyObject* self) {
  return u64_to_py(guarded(self, [](Transaction& t) -> Result<uint64_t> {
    TAMSOR_ASSIGN_OR_RETURN(MigrationTxn * migration, migration_of(t));
    return migration->version();
  }));
}

// ---- Queries -----------------------------------------------------------------

PyResult<PyRef> count(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  // The query is converted and bound before the handle is locked, since converting parameters may
  // run Python code. False leaves the query's own limit alone.
  PY_ASSIGN_OR_RETURN(BoundQuery bound, bound_query_arguments(args[1], args[2], false));
  return u64_to_py(guarded(self, [&](Transaction& t) -> Result<uint64_t> {
    // The three kinds have different store types, so the generic lambda is compiled for each, and
    // the collection is looked up in the same store that is then counted.
    return on_store(t, [&](auto& txn) -> Result<uint64_t> {
      TAMSOR_ASSIGN_OR_RETURN(CollectionRef found, find_collection(txn, collection));
      return count_objects(txn, *found.schema, found.position, bound);
    });
  }));
}

// ---- commit and end --------------------------------------------------------

PyResult<PyRef> commit(PyObject* self, const ArgumentSlots& args) {
  // Converted before the transaction is taken, so a bad argument leaves the handle open and the
  // commit can be tried again.
  PY_ASSIGN_OR_RETURN(bool deferred, noted(extract_bool(args[0]), "deferred"));
  PY_ASSIGN_OR_RETURN(Transaction transaction, take_open(self));
  // The variable lives in the outer function, where the thread is attached. The lambda therefore
  // empties it itself before returning, or the engine's cleanup would run at the closing brace
  // with the interpreter held.
  Status status = run_detached([&]() -> Status {
    Status result;
    // The kind is tested only now, with the handle already empty: committing a read transaction or
    // a migration returns an error and ends it too.
    if (auto* write = std::get_if<std::unique_ptr<WriteTxn>>(&transaction)) {
      result = deferred ? WriteTxn::commit_deferred(std::move(*write)) : WriteTxn::commit(std::move(*write));
    } else if (std::holds_alternative<std::unique_ptr<ReadTxn>>(transaction)) {
      result = fail(Error::invalid_argument("a read transaction has nothing to commit"));
    } else {
      result = fail(Error::invalid_argument("a migration commits when it finishes"));
    }
    // The transaction goes here, detached, whatever the outcome.
    transaction = std::unique_ptr<ReadTxn>();
    return result;
  });
  return from_status(status);
}

PyResult<PyRef> end(PyObject* self) {
  NativeTransactionData& data = data_of_transaction(self);
  run_detached([&] {
    // A write is abandoned, a migration leaves the file as it was.
    std::optional<Transaction> taken = take_out(data);
    // take_out has released the mutex by now, so the cleanup holds up no other call on the handle.
    // On an ended handle taken is empty and nothing happens.
    taken.reset();
  });
  return none();
}

// ---- Migration methods -----------------------------------------------------

PyResult<PyRef> next_step(PyObject* self) {
  // Two layers come back: the Result fails when the engine does, and the optional inside is empty
  // when no step is left, which becomes None.
  Result<std::optional<uint64_t>> step = guarded(self, [](Transaction& t) -> Result<std::optional<uint64_t>> {
    TAMSOR_ASSIGN_OR_RETURN(MigrationTxn * migration, migration_of(t));
    return migration->run_next_step();
  });
  if (!step) return error_to_py(step.error());
  if (!*step) return none();
  return checked(PyLong_FromUnsignedLongLong(**step));
}

PyResult<PyRef> previous_keys(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  // The keys are collected as engine values under the mutex; the list is built afterwards,
  // attached and unlocked, so converting many keys does not block other calls on the handle.
  Result<std::vector<Value>> keys = guarded(self, [&](Transaction& t) -> Result<std::vector<Value>> {
    TAMSOR_ASSIGN_OR_RETURN(MigrationTxn * migration, migration_of(t));
    return migration->previous_keys(collection);
  });
  if (!keys) return error_to_py(keys.error());
  PY_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const Value& key : *keys) {
    PY_ASSIGN_OR_RETURN(PyRef item, value_to_py(key));
    if (PyList_Append(list.get(), item.get()) < 0) return raised();
  }
  return list;
}

PyResult<PyRef> previous(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  // A value that cannot be a key is refused here, before the transaction is touched. True, for
  // instance, is refused although bool is a subclass of int.
  PY_ASSIGN_OR_RETURN(Value key, key_from_py(args[1]));
  Result<std::optional<Value>> object = guarded(self, [&](Transaction& t) -> Result<std::optional<Value>> {
    TAMSOR_ASSIGN_OR_RETURN(MigrationTxn * migration, migration_of(t));
    return migration->previous(collection, key);
  });
  if (!object) return error_to_py(object.error());
  if (!*object) return none();
  if (!(*object)->is(ValueKind::Object)) return value_to_py(**object);
  return object_to_dict((*object)->as_object());
}

PyResult<PyRef> finish(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Transaction transaction, take_open(self));
  Result<Database> database = run_detached([&]() -> Result<Database> {
    auto* hold = std::get_if<MigrationHold>(&transaction);
    if (hold == nullptr) {
      transaction = std::unique_ptr<ReadTxn>();  // a write is abandoned
      return fail(Error::invalid_argument(std::string(kNotMigration)));
    }
    // Holding the instance here keeps it alive while finish runs. It is let go inside the lambda
    // because, when finish fails, this may be the last reference, and tearing the instance down
    // belongs in the detached part.
    std::shared_ptr<Instance> instance = std::move(hold->instance);
    Result<Database> finished = MigrationTxn::finish(std::move(hold->migration));
    instance.reset();
    return finished;
  });
  if (!database) return error_to_py(database.error());
  return create_native_database(std::move(*database));
}

// These arrays fix the order of the slots a method reads: in kCountParameters query is second, so
// count finds it in args[1]. Changing an order means changing the method with it.
constexpr Parameter kGetParameters[] = {{"collection"}, {"layout"}, {"key_value"}};
constexpr Signature kGet{"NativeTransaction.get()", kGetParameters};
constexpr Parameter kFindParameters[] = {{"collection"}, {"layout"}, {"query"}, {"parameters"}};
constexpr Signature kFind{"NativeTransaction.find()", kFindParameters};
constexpr Signature kFindOne{"NativeTransaction.find_one()", kFindParameters};
constexpr Parameter kObjectParameters[] = {{"collection"}, {"layout"}, {"object"}};
constexpr Signature kInsert{"NativeTransaction.insert()", kObjectParameters};
constexpr Signature kPut{"NativeTransaction.put()", kObjectParameters};
constexpr Parameter kObjectsParameters[] = {{"collection"}, {"layout"}, {"objects"}};
constexpr Signature kInsertMany{"NativeTransaction.insert_many()", kObjectsParameters};
constexpr Signature kPutMany{"NativeTransaction.put_many()", kObjectsParameters};
constexpr Parameter kUpdateParameters[] = {{"collection"}, {"layout"}, {"key_value"}, {"changes"}};
constexpr Signature kUpdate{"NativeTransaction.update()", kUpdateParameters};
constexpr Parameter kDeleteParameters[] = {{"collection"}, {"key_value"}};
constexpr Signature kDelete{"NativeTransaction.delete()", kDeleteParameters};
constexpr Parameter kCountParameters[] = {{"collection"}, {"query"}, {"parameters"}};
constexpr Signature kCount{"NativeTransaction.count()", kCountParameters};
constexpr Parameter kCommitParameters[] = {{"deferred"}};
constexpr Signature kCommit{"NativeTransaction.commit()", kCommitParameters};
constexpr Parameter kPreviousKeysParameters[] = {{"collection"}};
constexpr Signature kPreviousKeys{"NativeTransaction.previous_keys()", kPreviousKeysParameters};
constexpr Parameter kPreviousParameters[] = {{"collection"}, {"key_value"}};
constexpr Signature kPrevious{"NativeTransaction.previous()", kPreviousParameters};

// The interpreter keeps pointers into this table, so it must outlive the class. In the docstrings
// the part before the -- line is what Python shows as the signature, so its names have to match
// the Parameter arrays above.
PyMethodDef kMethods[] = {
    {"get", as_method(call_with_arguments<kGet, transaction_get>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("get($self, collection, layout, key_value)\n--\n\n"
               "The object of `collection` whose primary key is `key`, or `None`.")},
    {"find", as_method(call_with_arguments<kFind, transaction_find>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("find($self, collection, layout, query, parameters)\n--\n\n"
               "The objects `query` finds, with `parameters` for its parameters.")},
    {"find_one", as_method(call_with_arguments<kFindOne, transaction_find_one>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("find_one($self, collection, layout, query, parameters)\n--\n\n"
               "The first object `query` finds, or `None`.")},
    {"count", as_method(call_with_arguments<kCount, count>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("count($self, collection, query, parameters)\n--\n\nHow many objects `query` finds.")},
    {"insert", as_method(call_with_arguments<kInsert, transaction_insert>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("insert($self, collection, layout, object)\n--\n\nInserts `object` and returns its primary key.")},
    {"insert_many", as_method(call_with_arguments<kInsertMany, transaction_insert_many>),
     METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("insert_many($self, collection, layout, objects)\n--\n\n"
               "Inserts `objects` and returns their keys. Every object is converted\n"
               "before any is inserted; an object the engine refuses stops the batch,\n"
               "and the ones before it stay inserted in the transaction.")},
    {"put", as_method(call_with_arguments<kPut, transaction_put>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("put($self, collection, layout, object)\n--\n\n"
               "Inserts `object`, or replaces the object with its key, and returns\nits primary key.")},
    {"put_many", as_method(call_with_arguments<kPutMany, transaction_put_many>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("put_many($self, collection, layout, objects)\n--\n\n"
               "`put` of each of `objects`, as `insert_many` inserts them.")},
    {"update", as_method(call_with_arguments<kUpdate, transaction_update>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("update($self, collection, layout, key_value, changes)\n--\n\n"
               "Sets the fields `changes` has, by Python attribute, in the object\n"
               "whose primary key is `key`, and says whether there was one.")},
    {"delete", as_method(call_with_arguments<kDelete, transaction_delete>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("delete($self, collection, key_value)\n--\n\n"
               "Deletes the object whose primary key is `key`, and says whether there\nwas one.")},
    {"commit", as_method(call_with_arguments<kCommit, commit>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR(
         "commit($self, deferred)\n--\n\nCommits a write transaction, waiting for the disk unless `deferred`.")},
    {"end", as_method(call_without_arguments<end>), METH_NOARGS,
     PyDoc_STR("end($self)\n--\n\nEnds the transaction: a write is aborted, a migration leaves the file\n"
               "as it was. Ending one that has ended does nothing.")},
    {"next_step", as_method(call_without_arguments<next_step>), METH_NOARGS,
     PyDoc_STR("next_step($self)\n--\n\nRuns the engine's part of the next version step and returns its\n"
               "version, or `None` once every step has run.")},
    {"previous_keys", as_method(call_with_arguments<kPreviousKeys, previous_keys>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("previous_keys($self, collection)\n--\n\nThe keys of every object of `collection`, named as the "
               "schema before\nthe migration names it.")},
    {"previous", as_method(call_with_arguments<kPrevious, previous>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("previous($self, collection, key_value)\n--\n\nThe object of `collection` whose key is `key`, as "
               "the schema before\nthe migration reads it: a `dict` by the names that schema stores.")},
    {"finish", as_method(call_without_arguments<finish>), METH_NOARGS,
     PyDoc_STR("finish($self)\n--\n\nRuns the steps left, commits the migration and returns the database.")},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the absent setter, which makes these attributes read-only.
PyGetSetDef kGetters[] = {
    {"is_open", call_getter<is_open>, nullptr, PyDoc_STR("Whether the transaction has not committed or ended."),
     nullptr},
    {"previous_version", call_getter<previous_version>, nullptr,
     PyDoc_STR("The schema version the file held before the migration."), nullptr},
    {"version", call_getter<version>, nullptr, PyDoc_STR("The schema version the migration leads to."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no constructor slot: a handle is made by create_native_transaction, which already has a
// transaction to put in it.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native_object<NativeTransactionData>)},
    {Py_tp_doc, const_cast<char*>("A transaction, until it commits or ends.")},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tamsor._native.NativeTransaction",
    native_object_size<NativeTransactionData>(),
    0,
    native_class_flags(false),
    kSlots,
};

PyResult<PyRef> make_class() { return class_from_spec(&kSpec); }

ObjectCell g_class(make_class);

// The query of one run with its parameter values; `first_only` lowers the
// limit to at most one object, on a copy, so the NativeQuery never changes.
Result<BoundQuery> bind_query_parameters(const NativeQueryData& query, std::vector<Value> values, bool first_only) {
  const Query& content = query.source.query();
  BoundQuery bound{query.source.clone(), std::nullopt};
  // Parameters come from one of two places. If the NativeQuery has none of its own and its filter
  // uses some, the count of the values passed is checked and they are taken. If it has its own,
  // those are copied and the passed values are ignored. With neither, the passed values are
  // dropped unchecked.
  if (!query.parameters && content.filter && content.filter->first_parameter()) {
    TAMSOR_TRY(content.filter->check_parameters(values.size()));
    bound.parameters = std::move(values);
  } else if (query.parameters) {
    bound.parameters = *query.parameters;
  }
  // A limit of 5, or none, becomes 1. Limits of 1 and 0 are left as they are, which saves a second
  // clone and keeps 0 from being raised to 1.
  if (first_only && (!content.limit || *content.limit > 1)) {
    Query lowered = content.clone();
    lowered.limit = 1;
    bound.source = QuerySource::of(std::move(lowered));
  }
  return bound;
}

}  // namespace

ObjectCell& native_transaction_class() { return g_class; }

PyResult<PyRef> create_native_transaction(Transaction transaction) {
  // Fetching the class can fail; the transaction is then still owned by the parameter and is
  // destroyed with it.
  PY_ASSIGN_OR_RETURN(PyObject * cls, native_transaction_class().get());
  return new_native_object(reinterpret_cast<PyTypeObject*>(cls), NativeTransactionData(std::move(transaction)));
}

// The values of the `parameters` tuple. An item that does not convert is
// INVALID_QUERY, whatever the conversion met: a refusal, or an exception of
// the item's own (a failing __float__ or __iter__, a str that cannot be
// encoded, a list nested too deep). Only an interrupt or a memory error goes
// on as it is, since it says nothing of the item.
PyResult<std::vector<Value>> extract_query_parameters(PyObject* parameters) {
  if (!PyTuple_Check(parameters)) return noted(wrong_type(parameters, "tuple"), "parameters");
  std::vector<Value> values;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parameters); ++i) {
    // A borrowed pointer is enough: a tuple cannot change, and the caller's reference to it keeps
    // the item alive even while converting runs Python code.
    PyObject* item = PyTuple_GET_ITEM(parameters, i);
    // The tuple (5, None, [1, 2]) gives three values: an integer, a null and a list.
    PyResult<Value> value = value_from_py(item);
    if (!value) {
      // The exception goes before anything else runs: nothing may be looked
      // up or called with one set.
      if (!drop_replaceable_exception()) return raised();
      PY_ASSIGN_OR_RETURN(std::string text, display_text(item));
      return py_error(kInvalidQueryCode, "a query compares with single values, not " + text);
    }
    values.push_back(std::move(*value));
  }
  return values;
}

PyResult<BoundQuery> bound_query_arguments(PyObject* query_arg, PyObject* parameters_arg, bool first_only) {
  PY_ASSIGN_OR_RETURN(PyObject * query, extract_query_arg(query_arg));
  PY_ASSIGN_OR_RETURN(std::vector<Value> values, extract_query_parameters(parameters_arg));
  Result<BoundQuery> bound = bind_query_parameters(native_query_data(query), std::move(values), first_only);
  if (!bound) return error_to_py(bound.error());
  return std::move(*bound);
}

}  // namespace tamsor::py
