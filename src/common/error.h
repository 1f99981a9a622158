// The one error type of the engine. Every fallible operation returns its
// result or an Error; nothing inside the engine throws.
//
// The eighteen variants keep a fixed order: the Python binding selects the
// code string by the variant's position, so reordering them changes what
// applications see.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tamsor {

// What callers test of an I/O failure; the text is what messages show.
enum class IoKind : uint8_t {
  Os,             // an operating-system error number (see os_errno)
  NotFound,
  AlreadyExists,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  InvalidInput,
  Other,
};

// The I/O error that Error::Io and Error::SyncFailed carry: an operating-
// system error number, or a kind with a message the engine made itself.
class IoError {
 public:
  static IoError from_errno(int err);
  static IoError engine(IoKind kind, std::string message);

  // The kind, with operating-system numbers mapped onto the kinds callers
  // test (ENOENT is NotFound, EEXIST AlreadyExists, EINTR Interrupted, ...).
  IoKind kind() const;
  bool is_os() const { return os_errno_ != 0; }
  int os_errno() const { return os_errno_; }
  // "{description} (os error {n})" for an OS error, else the message.
  std::string text() const;

 private:
  int os_errno_ = 0;
  IoKind kind_ = IoKind::Other;
  std::string message_;
};

namespace err {
// clang-format off: one line a kind, read as a table
struct Io { std::string path; IoError io; };
struct NotFound { std::string path; };
struct NotADatabase { std::string path; };
struct UnsupportedFormatVersion { std::string path; uint32_t found; uint32_t newest; };
struct Corrupted { std::string path; std::string detail; };
struct InvalidArgument { std::string message; };
struct Closed {};
struct Busy { std::string path; };
struct SyncFailed { std::string path; bool has_io; IoError io; };
struct KeyRequired { std::string path; };
struct WrongKey { std::string path; };
struct UnsupportedFileSystem { std::string path; };
struct SchemaMismatch { std::string message; };
struct SchemaTooNew { uint64_t stored; uint64_t declared; };
struct DuplicateKey { std::string message; };
struct InvalidQuery { std::string message; };
struct MigrationFailed { std::string message; };
struct Internal { std::string message; bool out_of_memory = false; };
// clang-format on
}  // namespace err

enum class ErrorCode : uint8_t {
  Io,
  NotFound,
  NotADatabase,
  UnsupportedFormatVersion,
  Corrupted,
  InvalidArgument,
  Closed,
  Busy,
  SyncFailed,
  KeyRequired,
  WrongKey,
  UnsupportedFileSystem,
  SchemaMismatch,
  SchemaTooNew,
  DuplicateKey,
  InvalidQuery,
  MigrationFailed,
  Internal,
};

inline constexpr int kErrorVariantCount = 18;

class Error {
 public:
  using Variant =
      std::variant<err::Io, err::NotFound, err::NotADatabase, err::UnsupportedFormatVersion, err::Corrupted,
                   err::InvalidArgument, err::Closed, err::Busy, err::SyncFailed, err::KeyRequired, err::WrongKey,
                   err::UnsupportedFileSystem, err::SchemaMismatch, err::SchemaTooNew, err::DuplicateKey,
                   err::InvalidQuery, err::MigrationFailed, err::Internal>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  static Error io(std::string path, IoError io) { return err::Io{std::move(path), std::move(io)}; }
  static Error io_errno(std::string path, int e) { return io(std::move(path), IoError::from_errno(e)); }
  static Error not_found(std::string path) { return err::NotFound{std::move(path)}; }
  static Error not_a_database(std::string path) { return err::NotADatabase{std::move(path)}; }
  static Error unsupported_format_version(std::string path, uint32_t found, uint32_t newest) {
    return err::UnsupportedFormatVersion{std::move(path), found, newest};
  }
  static Error corrupted(std::string path, std::string detail) {
    return err::Corrupted{std::move(path), std::move(detail)};
  }
  static Error invalid_argument(std::string message) { return err::InvalidArgument{std::move(message)}; }
  static Error closed() { return err::Closed{}; }
  static Error busy(std::string path) { return err::Busy{std::move(path)}; }
  static Error sync_failed(std::string path) { return err::SyncFailed{std::move(path), false, {}}; }
  static Error sync_failed(std::string path, IoError io) {
    return err::SyncFailed{std::move(path), true, std::move(io)};
  }
  static Error key_required(std::string path) { return err::KeyRequired{std::move(path)}; }
  static Error wrong_key(std::string path) { return err::WrongKey{std::move(path)}; }
  static Error unsupported_file_system(std::string path) { return err::UnsupportedFileSystem{std::move(path)}; }
  static Error schema_mismatch(std::string message) { return err::SchemaMismatch{std::move(message)}; }
  static Error schema_too_new(uint64_t stored, uint64_t declared) { return err::SchemaTooNew{stored, declared}; }
  static Error duplicate_key(std::string message) { return err::DuplicateKey{std::move(message)}; }
  static Error invalid_query(std::string message) { return err::InvalidQuery{std::move(message)}; }
  static Error migration_failed(std::string message) { return err::MigrationFailed{std::move(message)}; }
  // Conditions that no sound file or call can produce.
  static Error internal(std::string_view message) { return err::Internal{std::string(message)}; }
  // A call that ran out of memory. Made without allocating (the message is
  // empty; text() supplies it), so it can be made when nothing more can be
  // had. The code stays INTERNAL; the binding raises MemoryError for it.
  static Error out_of_memory() noexcept { return Error(NoAllocation{}); }
  bool is_out_of_memory() const {
    const auto* internal = std::get_if<err::Internal>(&v_);
    return internal != nullptr && internal->out_of_memory;
  }

  ErrorCode code() const { return static_cast<ErrorCode>(v_.index()); }
  int position() const { return static_cast<int>(v_.index()); }
  // The code string the binding shows ("IO" .. "INTERNAL"), chosen by position.
  std::string_view code_string() const { return code_string_at(position()); }
  // Whether the error refuses what the caller asked for (a value, a key, a
  // class, a schema) rather than reporting that the file, the system or the
  // engine failed. The one rule of a write transaction's operations
  // (WriteTxn::run_operation): a refusal leaves the transaction usable, and
  // so comes only before an operation changes anything, or once it has put
  // back what it changed; every other error spoils the transaction.
  bool is_refusal() const {
    const ErrorCode c = code();
    return c == ErrorCode::InvalidArgument || c == ErrorCode::DuplicateKey || c == ErrorCode::SchemaMismatch;
  }
  static std::string_view code_string_at(int position);
  // The message of the variant, exactly as applications see it, followed by
  // the note when there is one.
  std::string text() const;

  // What the failing call changed all the same, said after the variant's own
  // text ("{text}; {note}"); the code stays the variant's.
  Error with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }
  const std::string& note() const { return note_; }

  template <typename V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  const Variant& variant() const { return v_; }

 private:
  struct NoAllocation {};
  explicit Error(NoAllocation) noexcept : v_(std::in_place_type<err::Internal>) {
    std::get<err::Internal>(v_).out_of_memory = true;
  }

  Variant v_;
  std::string note_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tamsor

// Propagates an error: evaluates EXPR (a Result or Status) and returns its
// error from the enclosing function when it failed. The temporary is named
// after the line, so that a TRY inside a lambda inside a TRY's expression
// does not shadow the outer one.
#define TAMSOR_TRY(expr) TAMSOR_TRY_IMPL(TAMSOR_CONCAT(tamsor_try_result_, __LINE__), expr)
#define TAMSOR_TRY_IMPL(tmp, expr)                           \
  do {                                                       \
    auto&& tmp = (expr);                                     \
    if (!tmp) return ::tamsor::fail(std::move(tmp).error()); \
  } while (0)

#define TAMSOR_CONCAT_INNER(a, b) a##b
#define TAMSOR_CONCAT(a, b) TAMSOR_CONCAT_INNER(a, b)
// Declares LHS from the value of EXPR, or returns its error.
#define TAMSOR_ASSIGN_OR_RETURN(lhs, expr) \
  TAMSOR_ASSIGN_OR_RETURN_IMPL(TAMSOR_CONCAT(tamsor_result_, __LINE__), lhs, expr)
#define TAMSOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                       \
  if (!tmp) return ::tamsor::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
