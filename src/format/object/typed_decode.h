// Reading records as objects of a collection: stored field ids are matched
// with the declared fields (both ascend), every declared field gets a value
// (the stored one, else its default, else null when it is optional) and every
// value must have its field's kind, with no conversion between kinds. Ids
// the declared fields do not have are checked and ignored. A decoded object
// is one entry per declared field, sorted by name; a link field's value is
// the linked object's primary key itself.
//
// Failures are the record reader's fixed messages and the ones below;
// callers add the context ("an object of `{}`: {}", ...).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/codec.h"
#include "format/object/record.h"
#include "format/object/schema.h"
#include "format/object/value.h"

namespace tamsor {

inline constexpr CodecMessage kRecordLacksRequired = "a record lacks a required field";
inline constexpr CodecMessage kRecordLinkNotKey = "a record links by a key that cannot be one";
inline constexpr CodecMessage kRecordValueTrailing = "a record's value has bytes after its end";

// A whole record at depth 0; every byte must be used.
CodecResult<ObjectEntries> decode_object(ByteView record, std::span<const Field> fields);
// The same, placing the entries by the collection's field order by name (the
// positions of its fields sorted by name) instead of comparing names, when
// the order has one position per field and at most 64.
CodecResult<ObjectEntries> decode_object_ordered(ByteView record, std::span<const Field> fields,
                                                 std::span<const uint64_t> order);
// The fields of an embedded record, sorted by name.
CodecResult<ObjectEntries> decode_embedded_object(RecordCursor& cursor, std::span<const Field> fields,
                                                  unsigned depth);
// A field count and the fields, in declared-field order.
CodecResult<ObjectEntries> decode_object_fields(RecordCursor& cursor, std::span<const Field> fields, unsigned depth);
// One tagged value read straight into a value of the type.
CodecResult<Value> decode_typed_value(RecordCursor& cursor, const FieldType& type, unsigned depth);
// The same rules applied to a value already decoded untyped.
CodecResult<Value> convert_record_value(const RecordValue& value, const FieldType& type);
// One encoded value, as the query filters cut it out of a record; every
// byte must be used.
CodecResult<Value> decode_field_value(ByteView encoded, const FieldType& type);
// A field found by find_record_field.
CodecResult<Value> decode_view_value(const FieldView& view, const FieldType& type);

// Whether a value with this tag is a value of the scalar type (Bool, Int,
// Float, String or Bytes) as it stands; false for every other type.
inline bool record_tag_is_scalar_of(uint8_t tag, const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::Bool: return tag == record_tag::kFalse || tag == record_tag::kTrue;
    case FieldType::Kind::Int: return tag == record_tag::kInt;
    case FieldType::Kind::Float: return tag == record_tag::kFloat;
    case FieldType::Kind::String: return tag == record_tag::kString;
    case FieldType::Kind::Bytes: return tag == record_tag::kBytes;
    default: return false;
  }
}

// The scalar whose tag is at `tag_offset` of a record, as a view, when it is
// a value of the scalar type; any other value (lists, embedded records and
// links included) gives kRecordOtherType, before its bytes are read.
CodecResult<FieldView> read_scalar_view_at(ByteView record, size_t tag_offset, const FieldType& type);

}  // namespace tamsor
