// The content of a new database file: a header page holding the static
// header, the selector 0 and, in slot 0, the first commit record (commit 1,
// durable id 0, page count 1, next tree id 16, every tree empty), with the
// key block and the record MAC when the file is encrypted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "crypto/secret.h"
#include "database/open_options.h"
#include "format/commit_record.h"
#include "format/header.h"

namespace tamsor {

// The first commit record of every new file, without key block or MAC.
CommitRecord first_commit_record();

// The page-size buffer of a new file: the header block at 0, the selector 0
// at 64, `record` in slot 0, every other byte zero (no header copy at 128,
// for format 6 too).
std::vector<uint8_t> build_first_pages(const Header& header, const CommitRecord& record);

struct NewFileImage {
  Header header;
  std::vector<uint8_t> page;
  // The data key of an encrypted file, so that its creator need not unwrap
  // the key block it has just made.
  std::optional<SecretKey> data_key;
};

// Draws a file identifier and, for a key or password in `options`, a data key
// wrapped into the first record's key block under the chosen cipher (the
// processor's default when none is chosen), with the record's MAC. Format 6,
// or 5 when `options.upgrade_format` is off. Errors carry `path`.
Result<NewFileImage> make_new_file_image(const std::string& path, const OpenOptions& options);

}  // namespace tamsor
