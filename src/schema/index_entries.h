// What an object writes into an index: the one builder of index entries
// for every reader and writer (the object routes, index building, the
// check, salvage), so that what the check and salvage believe an object's
// entries are is what the writes wrote. The indexed value is the object's
// value of the field; a field the object lacks (or holds null) counts as its
// default when it has one, else null: the value a decode of the record
// gives. A list gives one entry per distinct element, in key order (an
// empty list none); any other value one entry. The entry key is the encoded
// value followed by the primary key, except in a unique index for a value
// that is not null; the entry value is the primary key in a unique index and
// empty otherwise. So nulls never collide in a unique index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "format/object/key.h"
#include "format/object/record.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "schema/object_scratch.h"

namespace tamsor {

class TreeStore;

struct IndexEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

// Appends the entry keys that one value gives the index at `index_position`.
Status index_keys_of_value(IndexKeyBatch& batch, size_t index_position, bool unique, const Value& value,
                           ByteView primary_key);

// The value an index entry holds: the primary key in a unique index,
// nothing otherwise.
ByteView index_entry_value(const Index& index, ByteView primary_key);

// The indexed value of a field an object lacks (or holds null in): its
// default when it has one, else null. A record without the field decodes to
// the same value, so every way of computing entries agrees.
const Value& absent_field_index_value(const Field& field);

// An object as its index entries read it: its values by field position
// (null for a field it lacks), or its encoded record, read through the
// offsets of its scalar fields when the caller has them.
struct ObjectFields {
  bool from_values = false;
  std::span<const Value* const> values;
  ByteView record;
  bool has_offsets = false;
  std::span<const FieldOffset> offsets;

  static ObjectFields of_values(std::span<const Value* const> values) { return {true, values, {}, false, {}}; }
  static ObjectFields of_record(ByteView record) { return {false, {}, record, false, {}}; }
  static ObjectFields of_record(ByteView record, std::span<const FieldOffset> offsets) {
    return {false, {}, record, true, offsets};
  }
};

// The entry keys of every index of the collection for one object, in index
// order. A field the object lacks counts as
// absent_field_index_value. A record the collection's fields do not read
// (a required field missing included) fails with Error::Internal, and its
// message also goes into `message` when one is given.
Status index_keys_of_object(IndexKeyBatch& batch, const Collection& collection, const ObjectFields& object,
                            ByteView primary_key, std::string* message);

// index_keys_of_object for a record read from the file: one that the
// collection's fields do not read is damage, object_error's
// Error::Corrupted "an object of `{}`: {}".
Status index_keys_of_stored_record(IndexKeyBatch& batch, const TreeStore& store, const Collection& collection,
                                   ByteView record, ByteView primary_key);

// The field at `position` of a checked record, through its field offsets:
// the value, absent, or a message.
CodecResult<std::optional<FieldView>> read_record_field(ByteView record, std::span<const FieldOffset> offsets,
                                                        size_t position, const FieldType& type);

// The entries of one index of the collection for an object held as a value
// (its entries sorted by name), with its encoded primary key.
Status index_entries_of_object(const Collection& collection, const Index& index, const ObjectEntries& object,
                               ByteView primary_key, std::vector<IndexEntry>& out);

}  // namespace tamsor
