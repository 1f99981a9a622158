// Building a new index from the objects its collection already holds, in
// the write transaction that stores the schema that declares it.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "format/object/schema.h"

namespace tamsor {

class WriteTxn;

// Records read (and entries held in memory) per batch of a build.
inline constexpr size_t kIndexBuildBatch = 1024;

// Reads the collection's records in batches of kIndexBuildBatch, each
// through a range of its own just after the last key of the one before, and
// writes the entries of each batch once its range is given up. A record
// that does not decode is damage; an entry key longer than the file's keys
// and a unique value held twice are refused. Such a refusal may come after
// earlier batches are written, so it is no refusal that leaves the
// transaction usable (WriteTxn::run_operation): whatever fails, the caller
// drops the transaction, as the open of a schema does.
Status build_index(WriteTxn& txn, std::span<const Collection> collections, uint64_t collection_id,
                   const Index& index);

}  // namespace tamsor
