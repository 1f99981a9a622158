// What an object writes into an index. The indexed value is the object's
// value of the field; a field the object lacks (or holds null) counts as its
// default when it has one, else null: the value a decode of the record
// gives. A list gives one entry per distinct element, in key order (an
// empty list none); any other value one entry. The entry key is the encoded
// value followed by the primary key, except in a unique index for a value
// that is not null; the entry value is the primary key in a unique index and
// empty otherwise. So nulls never collide in a unique index.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "format/object/key.h"
#include "format/object/schema.h"
#include "format/object/value.h"

namespace tamsor {

struct IndexEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

// Appends the entry keys that one value gives the index at `index_position`.
Status index_keys_of_value(IndexKeyBatch& batch, size_t index_position, bool unique, const Value& value,
                           ByteView primary_key);

// Appends the entries of one index (on the field with `field_id` of
// `fields`) for an object held as a value, with its encoded primary key.
Status index_entries_of_object(uint64_t field_id, bool unique, std::span<const Field> fields,
                               const ObjectEntries& object, ByteView primary_key, std::vector<IndexEntry>& out);

}  // namespace tamsor
