// Scans of an index tree for the executors: the ranges of an IndexRanges
// access in order, primary keys handed to a consumer, repeated keys skipped
// when one object can appear under several entries, and equal values in
// ascending primary-key order in both directions.
#pragma once

#include <functional>

#include "common/bytes.h"
#include "common/error.h"
#include "query/plan.h"
#include "txn/tree_store.h"

namespace tamsor {

// Takes one primary key (valid during the call); answers whether it is done.
using PrimaryKeyConsumer = std::function<Result<bool>(ByteView primary_key)>;

// A descending walk buffers at most this many keys of one value before it
// reads the value's entries again forwards.
inline constexpr size_t kIndexGroupBuffer = 15;

Result<bool> scan_index(TreeStore& store, const IndexRanges& access, const PrimaryKeyConsumer& consumer);

Result<bool> scan_index_ascending(TreeStore& store, const Index& index, const IndexRange& range,
                                  const PrimaryKeyConsumer& consumer);
Result<bool> scan_index_descending(TreeStore& store, const Index& index, const IndexRange& range,
                                   const PrimaryKeyConsumer& consumer);

}  // namespace tamsor
