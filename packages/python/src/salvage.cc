/*
 * Rescues a damaged database into a new file for Python and reports the outcome as a dict. salvage
 * first turns its arguments into C++ values, then runs the engine's salvage_database detached from
 * the interpreter, and report_to_py builds the dict once it is back. An argument that is refused
 * stops the call before the engine is reached.
 */
#include "salvage.h"

#include <optional>
#include <string>

#include "arguments.h"
#include "call.h"
#include "errors.h"
#include "open_arguments.h"
#include "tools/salvage.h"

namespace tamsor::py {
namespace {

// Indexes into the argument slots; the order must stay that of kSalvageParameters.
enum SalvageSlot { kSalvageSource, kSalvageTarget, kSalvageKey, kSalvagePassword, kSalvageBusyTimeout };

// The dict takes its own reference, and the one passed in is dropped on return. A null value means
// that an exception is already set.
PyResult<void> set_item(PyObject* dict, const char* key, PyRef value) {
  if (!value) return raised();
  if (PyDict_SetItemString(dict, key, value.get()) < 0) return raised();
  return {};
}

PyResult<PyRef> count_to_py(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

PyResult<PyRef> report_to_py(const SalvageReport& report) {
  PY_ASSIGN_OR_RETURN(PyRef dict, checked(PyDict_New()));
  // Damaged pages alone do not count against `whole`: with a commit id, pages_damaged 3 and
  // nothing unread or dropped, it is still True.
  const bool whole = report.commit_id.has_value() && report.pages_unread == 0 && report.objects_dropped == 0;
  PY_TRY(set_item(dict.get(), "whole", PyRef::borrow(whole ? Py_True : Py_False)));
  // Stays None when the report has no commit id.
  PyRef commit = PyRef::borrow(Py_None);
  if (report.commit_id) {
    PY_ASSIGN_OR_RETURN(commit, count_to_py(*report.commit_id));
  }
  PY_TRY(set_item(dict.get(), "commit_id", std::move(commit)));
  const std::pair<const char*, uint64_t> counts[] = {
      {"pages_scanned", report.pages_scanned},
      {"pages_damaged", report.pages_damaged},
      {"pages_unread", report.pages_unread},
      {"entries_recovered", report.entries_recovered},
      {"values_lost", report.values_lost},
      {"objects_dropped", report.objects_dropped},
      {"trees", report.trees},
      {"entries", report.entries},
      {"bytes", report.bytes},
  };
  for (const auto& [key, value] : counts) {
    PY_ASSIGN_OR_RETURN(PyRef number, count_to_py(value));
    PY_TRY(set_item(dict.get(), key, std::move(number)));
  }
  return dict;
}

PyResult<PyRef> salvage(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string source, noted(extract_path(args[kSalvageSource]), "source"));
  PY_ASSIGN_OR_RETURN(std::string target, noted(extract_path(args[kSalvageTarget]), "target"));
  std::optional<double> seconds;
  if (args[kSalvageBusyTimeout] != nullptr) {
    PY_ASSIGN_OR_RETURN(seconds, noted(extract_seconds(args[kSalvageBusyTimeout]), "busy_timeout"));
  }
  // An argument left out is a null slot. Giving both is refused before either is parsed.
  if (args[kSalvageKey] != nullptr && args[kSalvagePassword] != nullptr) return refuse_key_and_password();
  // These own the secret bytes. `arguments` holds only views of them, so both must live until
  // salvage_database returns.
  std::optional<SecretKey> key;
  std::optional<SecretBytes> password;
  if (args[kSalvageKey] != nullptr) {
    PY_ASSIGN_OR_RETURN(key, parse_key(args[kSalvageKey]));
  }
  if (args[kSalvagePassword] != nullptr) {
    PY_ASSIGN_OR_RETURN(password, parse_password(args[kSalvagePassword]));
  }
  SalvageArguments arguments;
  // Without a given time, busy_timeout keeps the default of SalvageArguments.
  if (seconds) {
    PY_ASSIGN_OR_RETURN(arguments.busy_timeout, parse_timeout(*seconds));
  }
  if (key) arguments.key = key->view();
  if (password) arguments.password = password->view();
  // C file calls end a path at its first NUL, so one with a NUL inside could name another file.
  PY_TRY(refuse_nul_in_path(source));
  PY_TRY(refuse_nul_in_path(target));
  // No Python object may be touched inside the lambda, as the thread is detached while it runs; it
  // uses only the converted values. The error becomes a Python exception afterwards.
  Result<SalvageReport> report = run_detached([&] { return salvage_database(source, target, arguments); });
  if (!report) return error_to_py(report.error());
  return report_to_py(*report);
}

constexpr Parameter kSalvageParameters[] = {
    {"source"},
    {"target"},
    {"key", false, true, true},
    {"password", false, true, true},
    {"busy_timeout", false, true, true},
};
constexpr Signature kSalvage{"salvage()", kSalvageParameters};

}  // namespace

PyMethodDef kSalvageDef = {
    "salvage", as_method(call_with_arguments<kSalvage, salvage>), METH_FASTCALL | METH_KEYWORDS,
    PyDoc_STR("salvage(source, target, *, key=None, password=None, busy_timeout=None)\n--\n\n"
              "Rescues what it can of the damaged database at `source` into a new one at\n`target`.")};

}  // namespace tamsor::py
