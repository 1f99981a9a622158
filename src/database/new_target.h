// The new database file that backup and salvage make: written in full under
// a temporary name beside its target, made durable, closed, and only then
// given the target's name without replacing anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/secret.h"
#include "database/database.h"
#include "format/commit_record.h"
#include "format/header.h"

namespace tamsor {

// Whether anything is at `target`, a dangling symbolic link included.
bool something_at(const std::string& target);

// The refusal of a target that exists: "`{target}` exists already, and
// {maker} never replaces a file", `maker` being "a backup" or "salvage".
Error target_exists_error(const std::string& target, std::string_view maker);

// Creates the new database beside `target` (create_database_file), lets
// `fill` write into it, closes it, which makes its deferred commits durable,
// and publishes it at `target` (publish_file). Returns the length of the
// finished file.
//
// A failure leaves nothing behind: no temporary file and nothing at the
// target. Its error never names the temporary file, which is gone by the
// time the caller reads the message: an error of the new file names the
// target as given, and a failed sync of the new file is an I/O error on the
// target, since the caller never saw that file and nothing it can see is
// left unknown. A target that appeared by the time of publication is
// target_exists_error with `maker`. Errors of `fill` about other files (the
// source) stand as they are.
Result<uint64_t> write_database_at(const std::string& target, std::string_view maker, const Header& header,
                                   CommitRecord first_record, const SecretKey* data_key,
                                   const std::function<Status(const Database&)>& fill);

}  // namespace tamsor
