/*
 * Checks the wording and codes of the errors that callers see, and how failures pass between
 * functions. One table pairs an error from each factory with its expected code and full text, and
 * a loop compares them by index, so the table's order is part of the test. Smaller tests cover
 * what the table leaves out: an optional I/O cause, I/O errors without an errno, the errno-to-kind
 * mapping and early return through the macro. Expected system messages come from os_text, so they
 * follow the platform's wording.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <format>

namespace tamsor {
namespace {

std::string os_text(int e) {
  char buf[256];
  // Uses the returned pointer, not buf: the GNU strerror_r may return a static string and leave
  // buf untouched. The XSI variant returns an int, which would be formatted here as a number.
  return std::format("{} (os error {})", strerror_r(e, buf, sizeof buf), e);
}

struct Row {
  Error error;
  std::string_view code;
  // Owned, unlike code, because some expected texts are joined at run time with os_text and a view
  // of them would dangle.
  std::string text;
};

TEST(ErrorTest, EveryVariantHasItsCodeAndTextInOrder) {
  // A row's index must equal its error's position(), so a new variant's row goes at that position,
  // not simply at the end. The schema version 18446744073709551615 is the largest 64-bit unsigned
  // value, which would print wrongly if it passed through a signed type.
  const std::vector<Row> rows = {
      {Error::io_errno("/d/a.db", ENOSPC), "IO", "I/O error on `/d/a.db`: " + os_text(ENOSPC)},
      {Error::not_found("/d/a.db"), "NOT_FOUND", "no database exists at `/d/a.db`"},
      {Error::not_a_database("a.db"), "NOT_A_DATABASE", "`a.db` is not a Tamsor database"},
      {Error::unsupported_format_version("a.db", 7, 6), "UNSUPPORTED_FORMAT_VERSION",
       "`a.db` uses format version 7, which this build does not read; the newest it reads is 6"},
      {Error::corrupted("a.db", "page 3: bad"), "CORRUPTED", "`a.db` is damaged: page 3: bad"},
      {Error::invalid_argument("as it stands"), "INVALID_ARGUMENT", "as it stands"},
      {Error::closed(), "CLOSED", "the database has been closed"},
      {Error::busy("a.db"), "BUSY",
       "`a.db` stayed busy for longer than the busy timeout: another write transaction held it, "
       "another process was recovering it, or salvage needed it alone"},
      {Error::sync_failed("a.db"), "SYNC_FAILED",
       "a sync of `a.db` failed, so the last commit's outcome is unknown; open the database again"},
      {Error::key_required("a.db"), "KEY_REQUIRED", "`a.db` is encrypted; open it with its key or password"},
      {Error::wrong_key("a.db"), "WRONG_KEY", "the key or password does not open `a.db`"},
      {Error::unsupported_file_system("a.db"), "UNSUPPORTED_FILE_SYSTEM",
       "`a.db` is on a network file system, or on one whose file locks do not work; a database has "
       "to be on a local disk"},
      {Error::schema_mismatch("differs"), "SCHEMA_MISMATCH", "differs"},
      {Error::schema_too_new(18446744073709551615ull, 2), "SCHEMA_TOO_NEW",
       "the file holds schema version 18446744073709551615, newer than the version 2 declared"},
      {Error::duplicate_key("taken"), "DUPLICATE_KEY", "taken"},
      {Error::invalid_query("at character 3: no"), "INVALID_QUERY", "invalid query: at character 3: no"},
      {Error::migration_failed("step"), "MIGRATION_FAILED", "migration failed: step"},
      {Error::internal("broken"), "INTERNAL", "internal error, which is a bug in Tamsor: broken"},
  };
  // Fails when a variant is added without a row; being an assertion, it stops before the loop
  // reports a string of shifted mismatches.
  ASSERT_EQ(rows.size(), size_t(kErrorVariantCount));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].code);
    EXPECT_EQ(rows[i].error.position(), int(i));
    EXPECT_EQ(rows[i].error.code_string(), rows[i].code);
    EXPECT_EQ(rows[i].error.text(), rows[i].text);
  }
}

TEST(ErrorTest, SyncFailedAppendsTheIoErrorOnlyWhenPresent) {
  // The table's SYNC_FAILED row passes no cause and its text ends at "again"; with one, a colon
  // and the cause follow.
  Error e = Error::sync_failed("x.db", IoError::from_errno(EIO));
  EXPECT_EQ(e.text(), "a sync of `x.db` failed, so the last commit's outcome is unknown; open the database again: " +
                          os_text(EIO));
}

TEST(ErrorTest, EngineMadeIoErrorShowsItsMessageAlone) {
  IoError io = IoError::engine(IoKind::WriteZero, "the file accepted no more bytes");
  EXPECT_EQ(io.text(), "the file accepted no more bytes");
  EXPECT_EQ(io.kind(), IoKind::WriteZero);
  // With no errno behind it, the text carries no "(os error N)" suffix.
  EXPECT_FALSE(io.is_os());
  EXPECT_EQ(Error::io("p", io).text(), "I/O error on `p`: the file accepted no more bytes");
}

TEST(ErrorTest, OsErrorKindsMapToWhatCallersTest) {
  EXPECT_EQ(IoError::from_errno(ENOENT).kind(), IoKind::NotFound);
  EXPECT_EQ(IoError::from_errno(EEXIST).kind(), IoKind::AlreadyExists);
  EXPECT_EQ(IoError::from_errno(EINTR).kind(), IoKind::Interrupted);
  // EIO gets no kind of its own and is reported as the general Os.
  EXPECT_EQ(IoError::from_errno(EIO).kind(), IoKind::Os);
}

TEST(ErrorTest, TryMacrosPropagate) {
  auto inner = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return fail(Error::closed());
  };
  auto outer = [&](bool ok) -> Result<int> {
    // On success v is 7 and outer returns 8; on failure the macro returns inner's error from
    // outer, so v + 1 is never reached.
    TAMSOR_ASSIGN_OR_RETURN(int v, inner(ok));
    return v + 1;
  };
  EXPECT_EQ(*outer(true), 8);
  EXPECT_EQ(outer(false).error().code(), ErrorCode::Closed);
}

}  // namespace
}  // namespace tamsor
