/*
 * Turns the Python arguments of open() into engine options, opens the database with them and wraps
 * the result for Python. The arguments go through two passes: the first converts them one by one
 * and notes the argument's name on a failure, the second applies rules on values, such as the
 * timeout's range or the key's length, and builds the options. The engine call then works on the
 * converted values, and yields either a database or the transaction of a migration. The converters
 * outside the unnamed namespace are declared in the header, so that other operations can apply the
 * same rules.
 */
#include "open_arguments.h"

#include <charconv>
#include <cmath>
#include <format>
#include <optional>
#include <utility>
#include <variant>

#include "arguments.h"
#include "call.h"
#include "database.h"
#include "database/open_options.h"
#include "errors.h"
#include "schema.h"
#include "schema/open_schema.h"
#include "transaction.h"
#include "values.h"

namespace tamsor::py {
namespace {

// The longest wait a timeout stands for: beyond it (about 146 years) a wait
// is as good as endless, and a deadline stays far from the clock's end.
constexpr double kLongestTimeoutSeconds = 4.6e9;

// The number with the fewest digits that read back to it, without exponent.
std::string plain_decimal(double value) {
  // NaN and the infinities are spelled here because to_chars writes NaN in lower case, and may add
  // a sign.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can be long: -5e-324 takes 327 characters, a sign, "0." and 324 decimals, so
  // 400 leaves room for the shortest form of any double.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::format("{}", value);
  return std::string(buffer, end);
}

PyResult<std::pair<std::string, std::string>> extract_string_pair(PyObject* object) {
  PY_ASSIGN_OR_RETURN(std::span<PyObject* const> items, extract_tuple(object, 2));
  PY_ASSIGN_OR_RETURN(std::string first, extract_string(items[0]));
  PY_ASSIGN_OR_RETURN(std::string second, extract_string(items[1]));
  return std::pair{std::move(first), std::move(second)};
}

// The first item that fails ends the conversion. The migration is a local until then, so a
// half-filled one never reaches the caller.
PyResult<Migration> extract_migration(PyObject* object) {
  if (!PyTuple_Check(object)) return wrong_type(object, "tuple");
  PY_ASSIGN_OR_RETURN(std::span<PyObject* const> items, extract_tuple(object, 5));
  Migration migration;
  PY_ASSIGN_OR_RETURN(migration.version, extract_in_range(items[0], UINT64_MAX));
  // Renames are appended in the order of the sequence and duplicates are kept; names are not
  // compared with each other here.
  PY_TRY(for_each_in_sequence(items[1], [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(auto pair, extract_string_pair(item));
    migration.collection_renames.push_back(std::move(pair));
    return {};
  }));
  PY_TRY(for_each_in_sequence(items[2], [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> parts, extract_tuple(item, 3));
    Migration::FieldRename rename;
    PY_ASSIGN_OR_RETURN(rename.collection, extract_string(parts[0]));
    PY_ASSIGN_OR_RETURN(rename.old_name, extract_string(parts[1]));
    PY_ASSIGN_OR_RETURN(rename.new_name, extract_string(parts[2]));
    migration.field_renames.push_back(std::move(rename));
    return {};
  }));
  PY_ASSIGN_OR_RETURN(migration.deleted_collections, extract_string_list(items[3]));
  PY_TRY(for_each_in_sequence(items[4], [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(auto pair, extract_string_pair(item));
    migration.replaced_fields.push_back(Migration::ReplacedField{std::move(pair.first), std::move(pair.second)});
    return {};
  }));
  return migration;
}

// ---- open ----------------------------------------------------------------

// What open's arguments were converted into, before the options are filled.
struct OpenArguments {
  std::string path;
  std::optional<bool> create;
  std::optional<uint32_t> page_size;
  std::optional<double> busy_timeout;
  std::optional<uint64_t> cache_size;
  // Borrowed from the argument slots, like key and password below: no reference is taken, so this
  // struct must not outlive the call that owns the slots.
  PyObject* schema = nullptr;
  std::vector<Migration> migrations;
  PyObject* key = nullptr;
  PyObject* password = nullptr;
  std::optional<PasswordHashing> password_hashing;
  std::optional<bool> upgrade_format;
};

// The values index the argument slots and must keep the order of kOpenParameters: kMigrations is
// 6, and "migrations" is the entry at index 6 there. A new parameter goes at the same place in
// both.
enum OpenSlot {
  kPath,
  kCreate,
  kPageSize,
  kBusyTimeout,
  kCacheSize,
  kSchema,
  kMigrations,
  kKey,
  kPassword,
  kPasswordHashing,
  kUpgradeFormat
};

// A null slot leaves its field empty, which later keeps the engine's default. The path is read
// without a null test, as it is the parameter that a call must give.
PyResult<OpenArguments> convert_open_arguments(const ArgumentSlots& args) {
  OpenArguments out;
  PY_ASSIGN_OR_RETURN(out.path, noted(extract_path(args[kPath]), "path"));
  if (args[kCreate] != nullptr) {
    PY_ASSIGN_OR_RETURN(out.create, noted(extract_bool(args[kCreate]), "create"));
  }
  if (args[kPageSize] != nullptr) {
    // The bound is what makes the narrowing below lossless.
    PY_ASSIGN_OR_RETURN(uint64_t size, noted(extract_in_range(args[kPageSize], UINT32_MAX), "page_size"));
    out.page_size = uint32_t(size);
  }
  if (args[kBusyTimeout] != nullptr) {
    // Only the conversion to a double happens here. The range is checked in fill_open_options, so
    // a negative timeout is reported after a wrong type in a later argument.
    PY_ASSIGN_OR_RETURN(out.busy_timeout, noted(extract_seconds(args[kBusyTimeout]), "busy_timeout"));
  }
  if (args[kCacheSize] != nullptr) {
    PY_ASSIGN_OR_RETURN(out.cache_size, noted(extract_in_range(args[kCacheSize], UINT64_MAX), "cache_size"));
  }
  if (args[kSchema] != nullptr) {
    // This check must come before fill_open_options, which hands the object to native_schema_decl
    // without testing its type again.
    if (!is_native_schema(args[kSchema])) return noted(wrong_type(args[kSchema], "NativeSchema"), "schema");
    out.schema = args[kSchema];
  }
  if (args[kMigrations] != nullptr) {
    PY_ASSIGN_OR_RETURN(out.migrations, noted(extract_migrations(args[kMigrations]), "migrations"));
  }
  // Key and password pass through unconverted, so no copy of either is made until the rule against
  // giving both has been checked.
  out.key = args[kKey];
  out.password = args[kPassword];
  if (args[kPasswordHashing] != nullptr) {
    PY_ASSIGN_OR_RETURN(out.password_hashing,
                        noted(extract_password_hashing(args[kPasswordHashing]), "password_hashing"));
  }
  if (args[kUpgradeFormat] != nullptr) {
    PY_ASSIGN_OR_RETURN(out.upgrade_format, noted(extract_bool(args[kUpgradeFormat]), "upgrade_format"));
  }
  return out;
}

// Takes the arguments by mutable reference because the migrations are moved out: the same
// arguments cannot fill a second set of options. The path is left intact for open to use
// afterwards.
PyResult<OpenOptions> fill_open_options(OpenArguments& args) {
  if (args.key != nullptr && args.password != nullptr) return refuse_key_and_password();
  OpenOptions options;
  if (args.create) options.create = *args.create;
  if (args.page_size) options.page_size = *args.page_size;
  if (args.busy_timeout) {
    PY_ASSIGN_OR_RETURN(options.busy_timeout, parse_timeout(*args.busy_timeout));
  }
  if (args.cache_size) options.cache_size = *args.cache_size;
  if (args.schema != nullptr) options.schema = std::make_shared<const SchemaDecl>(native_schema_decl(args.schema));
  // An empty sequence counts as no migrations at all: the option keeps its default instead of
  // pointing to an empty vector.
  if (!args.migrations.empty()) {
    options.migrations = std::make_shared<const std::vector<Migration>>(std::move(args.migrations));
  }
  if (args.key != nullptr) {
    PY_ASSIGN_OR_RETURN(SecretKey key, parse_key(args.key));
    options.set_key(key.view());
  }
  if (args.password != nullptr) {
    PY_ASSIGN_OR_RETURN(SecretBytes password, parse_password(args.password));
    options.set_password(password.view());
  }
  if (args.password_hashing) options.password_hashing = *args.password_hashing;
  if (args.upgrade_format) options.upgrade_format = *args.upgrade_format;
  return options;
}

PyResult<PyRef> open(PyObject* /*module*/, const ArgumentSlots& slots) {
  PY_ASSIGN_OR_RETURN(OpenArguments args, convert_open_arguments(slots));
  PY_ASSIGN_OR_RETURN(OpenOptions options, fill_open_options(args));
  PY_TRY(refuse_nul_in_path(args.path));
  // The lambda reads args.path and options, both C++ values that outlive the call, and touches no
  // Python object. Changes to it should keep to that.
  Result<SchemaOpen> opened = run_detached([&] { return open_database(args.path, options); });
  // Runs before the result is examined, so the error return and both success returns leave with
  // the secret cleared from the options.
  options.clear_secret();
  if (!opened) return error_to_py(opened.error());
  // The result holds one of two alternatives. The std::get at the end throws on anything but a
  // Database, so a further alternative would need its own branch before it.
  if (auto* migration = std::get_if<std::unique_ptr<MigrationTxn>>(&*opened)) {
    // The instance is fetched before the move below, which leaves *migration null.
    std::shared_ptr<Instance> instance = (*migration)->txn().instance();
    return create_native_transaction(MigrationHold{std::move(instance), std::move(*migration)});
  }
  return create_native_database(std::move(std::get<Database>(*opened)));
}

constexpr Parameter kOpenParameters[] = {
    {"path"},
    {"create", false, true, true},
    {"page_size", false, true, true},
    {"busy_timeout", false, true, true},
    {"cache_size", false, true, true},
    {"schema", false, true, true},
    {"migrations", false, true, false},
    {"key", false, true, true},
    {"password", false, true, true},
    {"password_hashing", false, true, true},
    {"upgrade_format", false, true, true},
};
constexpr Signature kOpen{"open()", kOpenParameters};

}  // namespace

PyResult<std::string> extract_path(PyObject* object) {
  PY_ASSIGN_OR_RETURN(PyRef path, checked(PyOS_FSPath(object)));
  if (!PyUnicode_Check(path.get())) return wrong_type(path.get(), "str");
  // Undecodable bytes that Python carries as surrogates in a POSIX file name turn back into the
  // original bytes. The string is then built with an explicit length, so a NUL inside survives for
  // refuse_nul_in_path to find.
  PY_ASSIGN_OR_RETURN(PyRef encoded, checked(PyUnicode_EncodeFSDefault(path.get())));
  return std::string(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get())));
}

PyResult<void> refuse_nul_in_path(const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  return error_to_py(Error::io(path, IoError::engine(IoKind::InvalidInput, "a file's path cannot hold a NUL byte")));
}

PyResult<double> extract_seconds(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  // -1.0 is both a valid number and the interpreter's failure value, so the pending exception
  // tells them apart.
  if (value == -1.0 && PyErr_Occurred()) return raised();
  return value;
}

PyResult<std::chrono::nanoseconds> parse_timeout(double seconds) {
  // Must precede the casts to int64_t, which are undefined for NaN and for values out of range.
  // Negative zero passes and gives a zero duration.
  if (std::isnan(seconds) || seconds < 0 || std::isinf(seconds) || seconds >= 18446744073709551616.0) {
    return invalid_argument("a timeout is a number of seconds, not " + plain_decimal(seconds));
  }
  // 2^-31 s is about 0.47 ns, less than half a nanosecond, so rounding would give zero too.
  if (seconds < std::ldexp(1.0, -31)) return std::chrono::nanoseconds(0);
  // Keeps the total within 64-bit nanoseconds: 4.6e9 s is 4.6e18 ns, while the limit is about
  // 9.2e18. A timeout of 1e10 s would overflow without it.
  if (seconds > kLongestTimeoutSeconds) seconds = kLongestTimeoutSeconds;
  const double whole = std::floor(seconds);
  auto nanos = static_cast<int64_t>(std::nearbyint((seconds - whole) * 1e9));  // ties to even
  auto secs = static_cast<int64_t>(whole);
  // A fraction just below one can round up to a full second: 1.9999999999 gives secs 1 and nanos
  // 1000000000, which becomes 2 and 0.
  if (nanos >= 1000000000) {
    secs += 1;
    nanos -= 1000000000;
  }
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

PyResult<SecretKey> parse_key(PyObject* object) {
  if (!is_bytes_like(object)) return invalid_argument("a key is 32 bytes");
  PY_ASSIGN_OR_RETURN(SecretBytes bytes, secret_bytes_from_py(object));
  // The messages spell out 32, so they must change along with kKeySize.
  if (bytes.size() != kKeySize) return invalid_argument(std::format("a key is 32 bytes, not {}", bytes.size()));
  return SecretKey(bytes.view());
}

PyResult<SecretBytes> parse_password(PyObject* object) {
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    // Fails with an exception set when the str has no UTF-8 form, as with a lone surrogate. The
    // explicit size keeps NUL characters as part of the password.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return raised();
    return SecretBytes(ByteView(reinterpret_cast<const uint8_t*>(text), size_t(size)));
  }
  if (!is_bytes_like(object)) return invalid_argument("a password is a str or bytes");
  return secret_bytes_from_py(object);
}

PyResult<PasswordHashing> extract_password_hashing(PyObject* object) {
  if (!PyTuple_Check(object)) return wrong_type(object, "tuple");
  PY_ASSIGN_OR_RETURN(std::span<PyObject* const> items, extract_tuple(object, 3));
  PasswordHashing hashing;
  PY_ASSIGN_OR_RETURN(uint64_t memory, extract_in_range(items[0], UINT32_MAX));
  PY_ASSIGN_OR_RETURN(uint64_t iterations, extract_in_range(items[1], UINT32_MAX));
  PY_ASSIGN_OR_RETURN(uint64_t parallelism, extract_in_range(items[2], UINT32_MAX));
  hashing.memory_kib = uint32_t(memory);
  hashing.iterations = uint32_t(iterations);
  hashing.parallelism = uint32_t(parallelism);
  return hashing;
}

// Keeps the order of the sequence, without sorting by version or dropping duplicates; one bad item
// discards the whole list.
PyResult<std::vector<Migration>> extract_migrations(PyObject* object) {
  std::vector<Migration> migrations;
  PY_TRY(for_each_in_sequence(object, [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(Migration migration, extract_migration(item));
    migrations.push_back(std::move(migration));
    return {};
  }));
  return migrations;
}

// The bare unexpected converts to a PyResult of any type, so functions with different results can
// return it directly.
std::unexpected<Raised> refuse_key_and_password() { return invalid_argument("give a key or a password, not both"); }

// The "--" line ends the signature that the interpreter splits from the docstring for
// introspection, so the first line must stay in step with kOpenParameters.
PyMethodDef kOpenDef = {
    "open", as_method(call_with_arguments<kOpen, open>), METH_FASTCALL | METH_KEYWORDS,
    PyDoc_STR("open(path, *, create=None, page_size=None, busy_timeout=None, cache_size=None, schema=None, "
              "migrations=..., key=None, password=None, password_hashing=None, upgrade_format=None)\n--\n\n"
              "Opens the database at `path`. Returns the database, or the transaction\n"
              "of the migration under way when the file holds an older schema.")};

}  // namespace tamsor::py
