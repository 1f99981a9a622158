// Backup: a copy of one published commit of an open database, written tree
// by tree and entry by entry from a snapshot into a new database file, and
// published at its path without ever replacing a file. Writers of the source
// go on meanwhile; their later commits are not in the copy.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "crypto/password_hashing.h"
#include "crypto/secret.h"
#include "database/database.h"

namespace tamsor {

struct BackupReport {
  // The commit the snapshot copied.
  uint64_t commit_id = 0;
  // Trees copied, empty ones included.
  uint64_t trees = 0;
  uint64_t entries = 0;
  // The length of the finished file.
  uint64_t bytes = 0;
};

// Writes the copy to `path`. With no `new_secret`, the copy keeps the
// source's cipher, key block and data key, so it opens with the source's
// secret; with a key or password it gets a fresh data key wrapped under it
// (`hashing` for a password). The hashing limits are checked whether or not
// a password is given. A failure leaves nothing behind: no temporary file
// and nothing at `path`.
Result<BackupReport> backup_database(const Database& source, const std::string& path, const Secret& new_secret,
                                     const PasswordHashing& hashing);

// How much of the copy one write transaction holds before it is committed
// and the next begun.
inline constexpr uint64_t kBackupBatchBytes = 32 * 1024 * 1024;

}  // namespace tamsor
