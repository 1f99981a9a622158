// Writing a new database file: the temporary name beside the target, the
// exclusive write of its first page, and the cipher a new encrypted file
// takes when none is named.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "format/header.h"
#include "storage/storage_file.h"

namespace tamsor {

// The temporary name for `target`: the target's file name followed by "."
// and 8 random bytes as sixteen lower-case hexadecimal digits, then ".new",
// in the target's directory. A target that names no file (empty, ending in a
// slash, or in "." or "..") is an invalid-input I/O error, "the path names no
// file"; a failing random source fails with its error.
IoResult<std::string> temporary_path(const std::string& target);
IoResult<std::string> temporary_path_with_suffix(const std::string& target, uint64_t suffix);

// Creates `path` exclusively (read-write, 0666 before the umask), writes all
// of `bytes` at offset 0 and fdatasyncs it. A file whose write or sync failed
// is removed again, so no half-written temporary is left behind.
IoStatus write_new_file(const std::string& path, ByteView bytes);

// Writes the first page of a file created empty, fdatasyncs it and makes its
// directory entry durable.
IoStatus write_first_page(StorageFile& file, const std::string& path, ByteView bytes);

// XAES-256-GCM where the processor has AES and carry-less multiplication
// instructions, else XChaCha20-Poly1305. Detected once.
CipherKind default_cipher_kind();

}  // namespace tamsor
