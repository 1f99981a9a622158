#include "database.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "arguments.h"
#include "call.h"
#include "database/backup.h"
#include "database/compact.h"
#include "database/upgrade.h"
#include "errors.h"
#include "handle_lock.h"
#include "open_arguments.h"
#include "tools/check.h"
#include "transaction.h"

namespace tamsor::py {
namespace {

NativeDatabaseData& data_of(PyObject* self) { return native_data<NativeDatabaseData>(self); }

std::unexpected<Raised> refuse_closed() { return py_error(kClosedCode, "the database is closed"); }

// A second reference to the handle's instance and schema, for engine work
// that runs without the handle's mutex (NativeDatabase::borrow_open).
PyResult<Database> borrow_open(PyObject* self) {
  NativeDatabaseData& data = data_of(self);
  std::unique_lock<std::mutex> lock = lock_attached(data.lock);
  if (!data.held) return refuse_closed();
  return Database{data.held->instance, data.held->schema};
}

PyResult<PyRef> none() { return PyRef::borrow(Py_None); }

PyResult<PyRef> from_status(const Status& status) {
  if (!status) return error_to_py(status.error());
  return none();
}

// A dict of (key, int) pairs in order.
PyResult<PyRef> int_dict(std::initializer_list<std::pair<const char*, uint64_t>> items) {
  PY_ASSIGN_OR_RETURN(PyRef dict, checked(PyDict_New()));
  for (const auto& [key, value] : items) {
    PY_ASSIGN_OR_RETURN(PyRef number, checked(PyLong_FromUnsignedLongLong(value)));
    if (PyDict_SetItemString(dict.get(), key, number.get()) < 0) return raised();
  }
  return dict;
}

// ---- Getters -------------------------------------------------------------

PyResult<PyRef> is_open(PyObject* self) {
  NativeDatabaseData& data = data_of(self);
  std::unique_lock<std::mutex> lock = lock_attached(data.lock);
  return PyRef::borrow(data.held ? Py_True : Py_False);
}

PyResult<PyRef> page_size(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  return checked(PyLong_FromUnsignedLong(database.instance->header().page_size));
}

PyResult<PyRef> format_version(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  return checked(PyLong_FromUnsignedLong(database.instance->format_version()));
}

PyResult<PyRef> is_encrypted(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  return PyRef::borrow(database.instance->encrypted() ? Py_True : Py_False);
}

// ---- Methods -------------------------------------------------------------

// A new transaction handle of kind `Txn` (ReadTxn or WriteTxn).
template <typename Txn>
PyResult<PyRef> begin_transaction(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  Result<std::unique_ptr<Txn>> txn = run_detached([&] { return Txn::begin(database.instance, database.schema); });
  if (!txn) return error_to_py(txn.error());
  return create_native_transaction(std::move(*txn));
}

PyResult<PyRef> begin_read(PyObject* self) { return begin_transaction<ReadTxn>(self); }

PyResult<PyRef> begin_write(PyObject* self) { return begin_transaction<WriteTxn>(self); }

PyResult<PyRef> sync(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  return from_status(run_detached([&] { return database.instance->sync(); }));
}

PyResult<PyRef> optional_text(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return checked(PyUnicode_FromStringAndSize(text->data(), Py_ssize_t(text->size())));
}

PyResult<PyRef> problem_to_py(const CheckProblem& problem) {
  PY_ASSIGN_OR_RETURN(PyRef dict, checked(PyDict_New()));
  PyRef page;
  if (problem.page) {
    PY_ASSIGN_OR_RETURN(page, checked(PyLong_FromUnsignedLongLong(*problem.page)));
  } else {
    page = PyRef::borrow(Py_None);
  }
  PY_ASSIGN_OR_RETURN(PyRef tree, optional_text(problem.tree));
  PY_ASSIGN_OR_RETURN(PyRef message, optional_text(problem.message));
  if (PyDict_SetItemString(dict.get(), "page", page.get()) < 0) return raised();
  if (PyDict_SetItemString(dict.get(), "tree", tree.get()) < 0) return raised();
  if (PyDict_SetItemString(dict.get(), "message", message.get()) < 0) return raised();
  return dict;
}

PyResult<PyRef> check(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  Result<CheckReport> report = run_detached([&] { return check_database(database.instance, database.schema); });
  if (!report) return error_to_py(report.error());
  PY_ASSIGN_OR_RETURN(PyRef dict, checked(PyDict_New()));
  if (PyDict_SetItemString(dict.get(), "ok", report->sound() ? Py_True : Py_False) < 0) return raised();
  PY_ASSIGN_OR_RETURN(PyRef counts, int_dict({{"commit_id", report->commit_id},
                                              {"page_count", report->page_count},
                                              {"pages_checked", report->pages_checked},
                                              {"objects_checked", report->objects_checked}}));
  if (PyDict_Update(dict.get(), counts.get()) < 0) return raised();
  PY_ASSIGN_OR_RETURN(PyRef problems, checked(PyList_New(0)));
  for (const CheckProblem& problem : report->problems) {
    PY_ASSIGN_OR_RETURN(PyRef item, problem_to_py(problem));
    if (PyList_Append(problems.get(), item.get()) < 0) return raised();
  }
  if (PyDict_SetItemString(dict.get(), "problems", problems.get()) < 0) return raised();
  return dict;
}

PyResult<PyRef> upgrade_format(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  Result<bool> upgraded = run_detached([&] { return tamsor::upgrade_format(database.instance); });
  if (!upgraded) return error_to_py(upgraded.error());
  return PyRef::borrow(*upgraded ? Py_True : Py_False);
}

PyResult<PyRef> compact(PyObject* self) {
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  Result<CompactReport> report = run_detached([&] { return tamsor::compact(database.instance, database.schema); });
  if (!report) return error_to_py(report.error());
  return int_dict({{"bytes_before", report->bytes_before},
                   {"bytes_after", report->bytes_after},
                   {"pages_moved", report->pages_moved}});
}

PyResult<PyRef> set_key(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(SecretKey key, parse_key(args[0]));
  Secret secret(std::move(key));
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  return from_status(run_detached([&] { return database.set_key(secret); }));
}

PyResult<PyRef> set_password(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(SecretBytes password, parse_password(args[0]));
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  return from_status(run_detached([&]() -> Status {
    if (password.empty()) return fail(Error::invalid_argument("the password is empty"));
    Secret secret(std::move(password));
    return database.set_key(secret);
  }));
}

enum BackupSlot { kBackupPath, kBackupKey, kBackupPassword, kBackupHashing };

PyResult<PyRef> backup(PyObject* self, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string path, noted(extract_path(args[kBackupPath]), "path"));
  PasswordHashing hashing;
  if (args[kBackupHashing] != nullptr) {
    PY_ASSIGN_OR_RETURN(hashing, noted(extract_password_hashing(args[kBackupHashing]), "password_hashing"));
  }
  if (args[kBackupKey] != nullptr && args[kBackupPassword] != nullptr) return refuse_key_and_password();
  Secret secret;
  if (args[kBackupKey] != nullptr) {
    PY_ASSIGN_OR_RETURN(SecretKey key, parse_key(args[kBackupKey]));
    secret = Secret(std::move(key));
  } else if (args[kBackupPassword] != nullptr) {
    PY_ASSIGN_OR_RETURN(SecretBytes password, parse_password(args[kBackupPassword]));
    secret = Secret(std::move(password));
  }
  PY_ASSIGN_OR_RETURN(Database database, borrow_open(self));
  PY_TRY(refuse_nul_in_path(path));
  Result<BackupReport> report = run_detached([&] { return backup_database(database, path, secret, hashing); });
  secret.clear();
  if (!report) return error_to_py(report.error());
  return int_dict({{"commit_id", report->commit_id},
                   {"trees", report->trees},
                   {"entries", report->entries},
                   {"bytes", report->bytes}});
}

// The close of a handle whose close another thread is running: waits for it
// (detached, so that the interpreter and the closing thread go on) and gives
// what it gave. The closing thread posts its outcome before it attaches
// again, so nothing that happens to it in Python (a KeyboardInterrupt) can
// leave this wait without an end.
Status await_other_close(NativeDatabaseData& data) {
  return run_detached([&] {
    std::unique_lock<std::mutex> lock(data.lock);
    data.close_ended.wait(lock, [&] { return !data.closing; });
    return *data.outcome;
  });
}

// How long a forked child's close waits for the handle's mutex: a thread of
// the child lets go of it within moments; a parent thread that held it at the
// fork never does, since it is not in the child.
constexpr auto kForkedChildLockPatience = std::chrono::milliseconds(100);

// A forked child's close. The child's copy of the handle may carry a close
// that a parent thread was running at the fork, or a mutex that one held:
// neither ends in the child, which has none of those threads, so the child
// waits for neither. It empties the handle and raises what every engine call
// of the child raises; a handle closed before the fork stays closed, and
// closing it does nothing, as anywhere.
PyResult<PyRef> close_in_forked_child(NativeDatabaseData& data) {
  std::optional<Database> database;
  bool inherited_a_close = false;
  {
    Detached detached;
    std::unique_lock<std::mutex> lock(data.lock, std::try_to_lock);
    for (auto waited = std::chrono::milliseconds(0); !lock.owns_lock() && waited < kForkedChildLockPatience;
         waited += std::chrono::milliseconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)lock.try_lock();
    }
    if (lock.owns_lock()) {
      database = data.take();
      inherited_a_close = data.closing;
      data.closing = false;
    } else {
      inherited_a_close = true;  // whatever the parent was doing, the handle is not the child's
    }
  }
  // The engine refuses a forked child's close at once and lets go of the
  // references without a flush: the deferred commits are the parent's.
  if (database) return from_status(Database::close(std::move(*database)));
  if (inherited_a_close) return error_to_py(Error::closed());
  return none();
}

PyResult<PyRef> close(PyObject* self) {
  NativeDatabaseData& data = data_of(self);
  if (data.in_forked_child()) return close_in_forked_child(data);
  bool running_elsewhere = false;
  std::optional<Database> database = [&] {
    std::unique_lock<std::mutex> lock = lock_attached(data.lock);
    running_elsewhere = data.closing;
    std::optional<Database> taken = data.take();
    if (taken) data.closing = true;
    return taken;
  }();
  if (running_elsewhere) return from_status(await_other_close(data));
  // Closed already, by a close that has ended: nothing to report.
  if (!database) return none();
  // Deferred commits become durable; the references go whatever that gives.
  // The closing state ends whatever the close came to, so that no later
  // close waits for ever: a close that ran out of memory is posted as such.
  Status closed = run_detached([&] { return Database::close(std::move(*database)); });
  run_detached([&] {
    {
      std::lock_guard<std::mutex> lock(data.lock);
      data.closing = false;
      if (!run_to_end_or_out_of_memory([&] { data.outcome = closed; })) {
        data.outcome = Status(std::unexpect, Error::out_of_memory());
      }
    }
    data.close_ended.notify_all();
  });
  return from_status(closed);
}

constexpr Parameter kBackupParameters[] = {
    {"path"},
    {"key", false, false, true},
    {"password", false, false, true},
    {"password_hashing", false, false, true},
};
constexpr Signature kBackup{"NativeDatabase.backup()", kBackupParameters};
constexpr Parameter kSetKeyParameters[] = {{"key"}};
constexpr Signature kSetKey{"NativeDatabase.set_key()", kSetKeyParameters};
constexpr Parameter kSetPasswordParameters[] = {{"password"}};
constexpr Signature kSetPassword{"NativeDatabase.set_password()", kSetPasswordParameters};

PyMethodDef kMethods[] = {
    {"begin_read", as_method(call_without_arguments<begin_read>), METH_NOARGS,
     PyDoc_STR("begin_read($self)\n--\n\nBegins a read transaction.")},
    {"begin_write", as_method(call_without_arguments<begin_write>), METH_NOARGS,
     PyDoc_STR("begin_write($self)\n--\n\nBegins the write transaction, waiting for the one running.")},
    {"sync", as_method(call_without_arguments<sync>), METH_NOARGS,
     PyDoc_STR("sync($self)\n--\n\nMakes every commit durable.")},
    {"check", as_method(call_without_arguments<check>), METH_NOARGS,
     PyDoc_STR("check($self)\n--\n\nChecks the published commit completely.")},
    {"upgrade_format", as_method(call_without_arguments<upgrade_format>), METH_NOARGS,
     PyDoc_STR("upgrade_format($self)\n--\n\nRaises the file's format version to the newest, and says whether it\n"
               "did.")},
    {"compact", as_method(call_without_arguments<compact>), METH_NOARGS,
     PyDoc_STR("compact($self)\n--\n\nMakes the file smaller in place.")},
    {"backup", as_method(call_with_arguments<kBackup, backup>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("backup($self, path, key=None, password=None, password_hashing=None)\n--\n\n"
               "Writes a copy of the published commit to a new file at `path`, under\n"
               "a new key or password when one is given.")},
    {"set_key", as_method(call_with_arguments<kSetKey, set_key>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("set_key($self, key)\n--\n\nChanges the key of an encrypted database.")},
    {"set_password", as_method(call_with_arguments<kSetPassword, set_password>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("set_password($self, password)\n--\n\nChanges the key of an encrypted database to one derived from\n"
               "`password`.")},
    {"close", as_method(call_without_arguments<close>), METH_NOARGS,
     PyDoc_STR("close($self)\n--\n\nMakes deferred commits durable and closes this handle. Closing one\n"
               "that is closed does nothing.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetters[] = {
    {"is_open", call_getter<is_open>, nullptr, PyDoc_STR("Whether `close` has not been called."), nullptr},
    {"page_size", call_getter<page_size>, nullptr, nullptr, nullptr},
    {"format_version", call_getter<format_version>, nullptr, nullptr, nullptr},
    {"is_encrypted", call_getter<is_encrypted>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native_object<NativeDatabaseData>)},
    {Py_tp_doc, const_cast<char*>("An open database, until it is closed.")},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetters},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tamsor._native.NativeDatabase", native_object_size<NativeDatabaseData>(), 0, native_class_flags(false), kSlots,
};

PyResult<PyRef> make_class() { return class_from_spec(&kSpec); }

ObjectCell g_class(make_class);

}  // namespace

ObjectCell& native_database_class() { return g_class; }

PyResult<PyRef> create_native_database(Database database) {
  PY_ASSIGN_OR_RETURN(PyObject * cls, native_database_class().get());
  return new_native_object(reinterpret_cast<PyTypeObject*>(cls), NativeDatabaseData(std::move(database)));
}

}  // namespace tamsor::py
