// The ways objects enter a collection, each ending in insert_record or
// store_object (object_store.h):
//   - objects of a flat class layout, as one FlatValue per layout field
//     (insert_objects): the record is written straight from the values and,
//     when every field of the collection is a scalar, checked in place;
//   - objects given as values (store_object_value), checked against the
//     collection's field types while their record is written;
//   - record bytes (store_encoded_record), checked against the collection,
//     completed with defaults and a drawn key.
// Nothing is stored when a check fails, and a refused object draws no
// auto-increment number: the counter is only staged by store_object.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/codec.h"
#include "format/object/value.h"
#include "schema/layout_binding.h"
#include "schema/object_store.h"

namespace tamsor {

// One field value of an object of a flat layout. String and Bytes borrow
// their bytes from the caller for the length of the call; a String's bytes
// must be UTF-8.
struct FlatValue {
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Bytes };

  Kind kind = Kind::Null;
  bool bool_value = false;
  int64_t int_value = 0;
  double float_value = 0;
  ByteView bytes;

  static FlatValue null() { return FlatValue(); }
  static FlatValue boolean(bool b) { return FlatValue{Kind::Bool, b, 0, 0, {}}; }
  static FlatValue integer(int64_t i) { return FlatValue{Kind::Int, false, i, 0, {}}; }
  static FlatValue floating(double d) { return FlatValue{Kind::Float, false, 0, d, {}}; }
  static FlatValue string(std::string_view s) { return FlatValue{Kind::String, false, 0, 0, as_bytes(s)}; }
  static FlatValue bytes_of(ByteView b) { return FlatValue{Kind::Bytes, false, 0, 0, b}; }
};

// Stores the objects of a flat layout, one after another: `values` holds
// `per_object` values for each, in the layout's field order. Returns the
// primary keys in order, or the first error; objects stored before a
// refused one stay in the transaction, and the ones after it are not tried.
Result<std::vector<Value>> insert_objects(const CollectionContext& context, const LayoutShape& layout,
                                          std::span<const FlatValue> values, size_t per_object, StoreMode mode);

// Stores one object given as its entries (sorted by name); returns its
// primary key.
Result<Value> store_object_value(const CollectionContext& context, ObjectEntries entries, StoreMode mode);

// Stores objects of a class given as their entries, one after another, once
// the class is bound to the collection (bind_class); returns the primary
// keys in order, or the first error, as insert_objects does.
Result<std::vector<Value>> store_object_values(const CollectionContext& context, const LayoutShape& layout,
                                               std::vector<ObjectEntries> objects, StoreMode mode);

// The same two ways in for a caller that names its collection: the lookup
// is part of the operation (run_on_collection). An empty batch stores
// nothing and binds no class; only its collection is looked up.
Result<std::vector<Value>> insert_objects(WriteTxn& txn, std::string_view collection, const LayoutShape& layout,
                                          std::span<const FlatValue> values, size_t per_object, StoreMode mode);
Result<std::vector<Value>> store_object_values(WriteTxn& txn, std::string_view collection, const LayoutShape& layout,
                                               std::vector<ObjectEntries> objects, StoreMode mode);

// An object given as its entries (sorted by name), matched by name to the
// collection's fields: a slot per field position, null where no entry names
// the field, and how many entries name a field.
struct ObjectSlots {
  std::vector<const Value*> slots;
  size_t matched = 0;
};
ObjectSlots match_object_fields(const ObjectEntries& entries, const Collection& collection,
                                std::span<const uint64_t> field_order);

// Writes the record of an object given as values into `out` (emptied
// first): its fields in declared order, by each field's rules, then a
// refusal of entries that name no field. A refusal is "an object of `{}`:
// {}"; when both the fields and the names are refused, the name's message.
Status write_object_record(const Collection& collection, const ObjectEntries& entries, const ObjectSlots& object,
                           const LinkLookup& links, std::vector<uint8_t>& out);

// Stores an encoded record; its faults are "a record for `{}`: {}".
Result<Value> store_encoded_record(const CollectionContext& context, ByteView record, StoreMode mode);

// The field a drawn key goes into, and its number.
struct DrawnKey {
  size_t position = 0;
  int64_t number = 0;
};

// Rewrites a checked record of an all-scalar collection with every field it
// must have, in declared order: its own, the drawn key, defaults of required
// fields. Makes `out_offsets` anew. A message when a value does not fit its
// field, a default is refused, or a required field is missing.
std::expected<void, std::string> complete_record(std::span<const Field> fields, ByteView record,
                                                 std::span<const FieldOffset> offsets, const DrawnKey* drawn,
                                                 std::vector<uint8_t>& out, std::vector<FieldOffset>& out_offsets);

// Whether every field has a scalar type (Bool, Int, Float, String, Bytes).
bool all_fields_scalar(std::span<const Field> fields);

}  // namespace tamsor
