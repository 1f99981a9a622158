/*
 * Turns an Error into what applications see: a code string and a message. Both follow from the
 * variant held, the code by its index in kCodes and the message by a visitor with one handler for
 * each alternative. An embedded IoError adds its own text, which comes from the system when
 * os_errno_ is nonzero and from the engine otherwise.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <format>

namespace tamsor {
namespace {

// Indexed by the variant's position, so the entries follow the order of Error::Variant: Busy is
// alternative 7 and reads "BUSY" here.
constexpr std::string_view kCodes[kErrorVariantCount] = {
    "IO",
    "NOT_FOUND",
    "NOT_A_DATABASE",
    "UNSUPPORTED_FORMAT_VERSION",
    "CORRUPTED",
    "INVALID_ARGUMENT",
    "CLOSED",
    "BUSY",
    "SYNC_FAILED",
    "KEY_REQUIRED",
    "WRONG_KEY",
    "UNSUPPORTED_FILE_SYSTEM",
    "SCHEMA_MISMATCH",
    "SCHEMA_TOO_NEW",
    "DUPLICATE_KEY",
    "INVALID_QUERY",
    "MIGRATION_FAILED",
    "INTERNAL",
};
// Compares counts only; two swapped entries would still compile, so the order has to be kept by
// hand.
static_assert(std::variant_size_v<Error::Variant> == kErrorVariantCount);

std::string describe_errno(int e) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(e, buf, sizeof buf);
  return std::string(s);
}

// Merges the lambdas into one callable for std::visit. None of them is generic, so a new variant
// without a handler fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// err must be nonzero, since 0 marks an engine-made error, whose text() is its message, empty
// here.
IoError IoError::from_errno(int err) {
  IoError e;
  e.os_errno_ = err;
  e.kind_ = IoKind::Os;
  return e;
}

IoError IoError::engine(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoKind IoError::kind() const {
  // kind_ counts only without an errno; with one, the kind is worked out from the number, so
  // ENOENT gives NotFound although from_errno stored Os.
  if (os_errno_ == 0) return kind_;
  switch (os_errno_) {
    case ENOENT: return IoKind::NotFound;
    case EEXIST: return IoKind::AlreadyExists;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Os;
  }
}

std::string IoError::text() const {
  if (os_errno_ != 0) return std::format("{} (os error {})", describe_errno(os_errno_), os_errno_);
  return message_;
}

std::string_view Error::code_string_at(int position) {
  // A valueless variant has index variant_npos, which position() turns into -1, so it too reads as
  // INTERNAL instead of indexing outside the table.
  if (position < 0 || position >= kErrorVariantCount) return "INTERNAL";
  return kCodes[position];
}

std::string Error::text() const {
  std::string text = std::visit(
      Overloaded{
          [](const err::Io& e) { return std::format("I/O error on `{}`: {}", e.path, e.io.text()); },
          [](const err::NotFound& e) { return std::format("no database exists at `{}`", e.path); },
          [](const err::NotADatabase& e) { return std::format("`{}` is not a Tamsor database", e.path); },
          [](const err::UnsupportedFormatVersion& e) {
            return std::format(
                "`{}` uses format version {}, which this build does not read; the newest it reads is {}", e.path,
                e.found, e.newest);
          },
          [](const err::Corrupted& e) { return std::format("`{}` is damaged: {}", e.path, e.detail); },
          [](const err::InvalidArgument& e) { return e.message; },
          [](const err::Closed&) { return std::string("the database has been closed"); },
          [](const err::Busy& e) {
            return std::format(
                "`{}` stayed busy for longer than the busy timeout: another write transaction held "
                "it, another process was recovering it, or salvage needed it alone",
                e.path);
          },
          [](const err::SyncFailed& e) {
            std::string s = std::format(
                "a sync of `{}` failed, so the last commit's outcome is unknown; open the database again", e.path);
            // Without has_io the io member is only a default-made filler with empty text, so it is
            // left out.
            if (e.has_io) s += ": " + e.io.text();
            return s;
          },
          [](const err::KeyRequired& e) {
            return std::format("`{}` is encrypted; open it with its key or password", e.path);
          },
          [](const err::WrongKey& e) { return std::format("the key or password does not open `{}`", e.path); },
          [](const err::UnsupportedFileSystem& e) {
            return std::format(
                "`{}` is on a network file system, or on one whose file locks do not work; a database "
                "has to be on a local disk",
                e.path);
          },
          [](const err::SchemaMismatch& e) { return e.message; },
          [](const err::SchemaTooNew& e) {
            return std::format("the file holds schema version {}, newer than the version {} declared", e.stored,
                               e.declared);
          },
          [](const err::DuplicateKey& e) { return e.message; },
          [](const err::InvalidQuery& e) { return "invalid query: " + e.message; },
          [](const err::MigrationFailed& e) { return "migration failed: " + e.message; },
          [](const err::Internal& e) {
            // out_of_memory() leaves the message empty, so the flag is tested first; otherwise the
            // text would blame a bug.
            if (e.out_of_memory) return std::string("out of memory");
            return "internal error, which is a bug in Tamsor: " + e.message;
          },
      },
      v_);
  if (!note_.empty()) {
    text += "; ";
    text += note_;
  }
  return text;
}

}  // namespace tamsor
