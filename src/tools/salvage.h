// Salvage: reads what can still be read of a damaged database file and
// rebuilds it into a new file, which is published at the target path without
// ever replacing a file there. The source is held alone for the whole run and
// is never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "format/header.h"

namespace tamsor {

struct SalvageReport {
  std::optional<CommitId> commit_id;  // the newest usable commit record's, if any
  uint64_t pages_scanned = 0;         // pages the scan looked at
  uint64_t pages_damaged = 0;         // scanned pages neither blank nor valid of their kind
  uint64_t pages_unread = 0;          // places the walk from a root could not read
  uint64_t entries_recovered = 0;     // entries taken from scanned leaves to fill them
  uint64_t values_lost = 0;           // keys whose value could not be read anywhere
  uint64_t objects_dropped = 0;       // stored objects left out of the target
  uint64_t trees = 0;                 // named trees in the finished target
  uint64_t entries = 0;               // entries of those trees together
  uint64_t bytes = 0;                 // length of the finished target file
};

// What the caller of salvage gives besides the two paths. The key and the
// password are borrowed for the call; giving both is refused.
struct SalvageArguments {
  std::optional<ByteView> key;       // exactly 32 bytes
  std::optional<ByteView> password;  // not empty
  std::optional<std::chrono::nanoseconds> busy_timeout;  // 5 s when absent
};

Result<SalvageReport> salvage_database(const std::string& source, const std::string& target,
                                       const SalvageArguments& arguments);

}  // namespace tamsor
