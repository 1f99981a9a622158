// Leaf-by-leaf walks of a range cursor for the query executors. Entries are
// handed on as spans of the page (an overflow value is read whole into a
// buffer first), and record walks keep the per-leaf offsets of one field in
// the store's field-offset cache.
#pragma once

#include <cstdint>
#include <functional>

#include "btree/cursor.h"
#include "common/bytes.h"
#include "common/error.h"
#include "format/object/schema.h"

namespace tamsor {

// One record-tree entry: its primary key, its record and the offset hint of
// the walk's field in it. Answers whether the walk is done.
using RecordEntryStep = std::function<Result<bool>(ByteView key, ByteView record, uint16_t hint)>;
// One index-tree entry: its key and value. Answers whether the walk is done.
using IndexEntryStep = std::function<Result<bool>(ByteView key, ByteView value)>;

// Walks every entry of the cursor's range in its direction. With a field,
// a leaf visited whole gets the offsets of that field in its records, which
// the field-offset cache keeps for the next walk of the same leaf. Answers
// whether a step said done.
Result<bool> walk_record_leaves(Cursor& cursor, const Field* field, const RecordEntryStep& step);

Result<bool> walk_index_leaves(Cursor& cursor, const IndexEntryStep& step);

// The number of entries in the cursor's range, leaf span by leaf span.
Result<uint64_t> count_range_entries(Cursor& cursor);

}  // namespace tamsor
