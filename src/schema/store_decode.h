// Keys and objects read out of the store's trees: the key and record
// decoders of format/object, with a key or record that does not decode
// reported as damage of the database file (Error::Corrupted with its path).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "btree/cursor.h"
#include "common/bytes.h"
#include "common/error.h"
#include "format/object/key.h"
#include "format/object/schema.h"
#include "format/object/typed_decode.h"
#include "format/object/value.h"
#include "txn/tree_store.h"

namespace tamsor {

// split_index_entry for an entry read from the store: a damaged key is
// corruption of the file, "an entry of index {}: {}".
Result<IndexKeyParts> split_index_key(const TreeStore& store, const Index& index, ByteView key, ByteView entry_value);

// The next primary key of a cursor over the collection's record tree, or
// none at the end. A key that does not decode is corruption of the file:
// "a primary key of `{}` does not decode".
Result<std::optional<Value>> next_primary_key(Cursor& cursor, const Collection& collection, const TreeStore& store);

// The error for a stored object that does not decode: the file is damaged,
// "an object of `{}`: {}".
Error object_error(const TreeStore& store, std::string_view collection, std::string_view message);

// The query executor's decoder: decodes the record (by the field order when
// one is given) and replaces `object`'s entries; a record that does not
// decode is object_error.
Status decode_object_into(const Collection& collection, const std::vector<uint64_t>* field_order, ByteView record,
                          const TreeStore& store, ObjectEntries& object);

}  // namespace tamsor
