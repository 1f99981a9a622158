// The arguments that open, salvage and backup share: paths, timeouts, keys,
// passwords, password hashing and migrations, each converted into what the
// engine's options hold. Every copy of a key or password made here is wiped
// before its memory is released.
#pragma once

#include <Python.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/password_hashing.h"
#include "crypto/secret.h"
#include "ref.h"
#include "schema/schema_decl.h"

namespace tamsor::py {

// A str, or an object whose __fspath__ gives one, encoded with the file-
// system encoding. A bytes path is the wrong type, naming str.
PyResult<std::string> extract_path(PyObject* object);

// A path that holds a NUL byte names no file: the system call would read it
// only up to the NUL, and act on another file than the one named. Such a
// path is refused as the I/O error of a path that names no file, naming the
// path as given, before any file is touched.
PyResult<void> refuse_nul_in_path(const std::string& path);

// A number of seconds as a double: an exact float as it is, anything else
// through the interpreter's float conversion.
PyResult<double> extract_seconds(PyObject* object);

// A number of seconds as a duration; INVALID_ARGUMENT "a timeout is a number
// of seconds, not {}" for a negative number, NaN, an infinity or 2^64 s and
// more.
PyResult<std::chrono::nanoseconds> parse_timeout(double seconds);

// 32 bytes from bytes, a bytearray or a memoryview; INVALID_ARGUMENT "a key
// is 32 bytes" for anything else, "a key is 32 bytes, not {}" for another
// length.
PyResult<SecretKey> parse_key(PyObject* object);

// The UTF-8 of a str, or the bytes of bytes, a bytearray or a memoryview;
// INVALID_ARGUMENT "a password is a str or bytes" for anything else.
PyResult<SecretBytes> parse_password(PyObject* object);

// A tuple of exactly three unsigned 32-bit ints: memory in KiB, iterations,
// parallelism.
PyResult<PasswordHashing> extract_password_hashing(PyObject* object);

// A sequence of migration tuples (version, collection renames, field renames,
// deleted collections, replaced fields).
PyResult<std::vector<Migration>> extract_migrations(PyObject* object);

// INVALID_ARGUMENT "give a key or a password, not both".
std::unexpected<Raised> refuse_key_and_password();

extern PyMethodDef kOpenDef;

}  // namespace tamsor::py
