// Opening a database file in this process: the instance already open for it
// (a further open only checks the secret), or a new instance over a new
// descriptor, locked on its open byte, recovered when this process is the
// file's only opener; with `create`, a file the path does not name yet is
// first written beside it and published without replacing anything.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "crypto/secret.h"
#include "database/open_options.h"
#include "format/commit_record.h"
#include "format/header.h"
#include "instance/instance.h"
#include "lock/file_locks.h"
#include "storage/db_file.h"

namespace tamsor {

// The binding's open after its option checks: the instance for `path`.
Result<std::shared_ptr<Instance>> open_database_file(const std::string& path, const OpenOptions& options);

// Turns an open, locked file into a new instance: reads and checks the first
// page, opens the key block (or takes `preset_data_key`, for a file this
// process has just created encrypted), and, when this process holds the file
// alone, recovers the published commit, mends a header checksum that an
// interrupted upgrade left stale and upgrades a format-5 header when asked,
// before it holds the open byte shared.
Result<std::shared_ptr<Instance>> open_instance(FileLocks::Ptr locks, std::shared_ptr<StorageFile> file,
                                                bool others_present, const std::string& path,
                                                const OpenOptions& options, const SecretKey* preset_data_key);

// A new database at a temporary name beside `target`, open and held alone,
// for backup and salvage to fill and then publish with publish_file (see
// write_database_at). With a data key, the caller has put its key block into
// `first_record`; the record's MAC is made here. The new instance names its
// file by `target` in every error, as does this call: the temporary name is
// gone by the time anyone reads the message.
struct CreatedDatabase {
  std::shared_ptr<Instance> instance;
  std::string temporary;
};
Result<CreatedDatabase> create_database_file(const std::string& target, const Header& header,
                                             CommitRecord first_record, const SecretKey* data_key);

// Tests only: the files create_database_file makes make their system calls
// through what `calls` builds over the descriptor; nothing: the real calls.
void set_new_database_calls_for_testing(std::function<std::unique_ptr<FileCalls>(int fd)> calls);
// Tests only: the same for the files open_database_file opens or creates.
void set_opened_file_calls_for_testing(std::function<std::unique_ptr<FileCalls>(int fd)> calls);

// Checks the secret of a further open of a file whose instance is open.
Status open_again(Instance& instance, const Secret& secret);

// The data key that the newest key block the secret opens yields, and the
// record that held it.
struct OpenedKey {
  SecretKey data_key;
  CommitRecord record;
};
Result<OpenedKey> open_key_block(const std::string& path, const Header& header, ByteView head,
                                 const OpenOptions& options);

}  // namespace tamsor
