// The stored schema: the engine's own description of the collections a file
// holds, kept as one record under the key "schema" of "\0meta". Names serve
// only the application; everything that reaches the file (record field ids,
// tree names, index entries) uses the numeric identifiers, which are given
// from 1 upward by the counters below and never reused.
//
// A Schema is immutable once built; holders share it through the opened
// schema.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "format/object/codec.h"
#include "format/object/record.h"
#include "format/object/value.h"

namespace tamsor {

struct Field;

// The type of a stored field. Copies are deep.
class FieldType {
 public:
  // The stored kind number is the variant number plus one.
  enum class Kind : uint8_t { Bool = 0, Int = 1, Float = 2, String = 3, Bytes = 4, Link = 5, List = 6, Object = 7 };

  FieldType();
  static FieldType scalar(Kind kind);
  // A link holds the primary key of an object of the target collection.
  static FieldType link(uint64_t target_collection);
  static FieldType list(FieldType element);
  // An embedded object: its fields by strictly ascending id, in an id space
  // of their own counted by `next_field_id`.
  static FieldType object(std::vector<Field> fields, uint64_t next_field_id);

  FieldType(const FieldType& other);
  FieldType& operator=(const FieldType& other);
  // Every constructor is defined where Field is complete: each may have to
  // destroy a field list.
  FieldType(FieldType&&) noexcept;
  FieldType& operator=(FieldType&&) noexcept;
  ~FieldType();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Int, String or Bytes: the kinds a primary key may have.
  bool is_key_kind() const { return kind_ == Kind::Int || kind_ == Kind::String || kind_ == Kind::Bytes; }
  // Link: the target collection's id.
  uint64_t link_target() const { return number_; }
  // List: the element type.
  const FieldType& element() const { return *element_; }
  // Object: the fields and the id the next new field gets.
  const std::vector<Field>& fields() const { return *fields_; }
  std::vector<Field>& fields() { return *fields_; }
  uint64_t next_field_id() const { return number_; }

  friend bool operator==(const FieldType& a, const FieldType& b);

 private:
  explicit FieldType(Kind kind);

  Kind kind_ = Kind::Bool;
  uint64_t number_ = 0;  // link target or next field id
  std::unique_ptr<FieldType> element_;
  std::unique_ptr<std::vector<Field>> fields_;
};

struct Field {
  std::string name;
  FieldType type;
  // A plain value (bool, int, float, string, bytes, or a list of them).
  std::optional<Value> default_value;
  uint64_t id = 0;
  // A record without the field reads as its default when it has one, else
  // as null when it is optional; without either the record is invalid.
  bool optional = false;

  friend bool operator==(const Field& a, const Field& b) = default;
};

struct Index {
  uint64_t id = 0;        // the entries live in "\0idx/<id>"
  uint64_t field_id = 0;  // a top-level field of the collection
  bool unique = false;

  friend bool operator==(const Index& a, const Index& b) = default;
};

struct Collection {
  std::string name;
  std::vector<Field> fields;  // by strictly ascending id
  uint64_t next_field_id = 1;
  std::vector<Index> indexes;
  uint64_t id = 0;
  uint64_t primary_key_field = 0;
  // The key is the Int field "id" that the engine draws from the counter.
  bool auto_increment = false;

  // The top-level field with the id, or nullptr.
  const Field* field_by_id(uint64_t field_id) const;
  const Field* key_field() const { return field_by_id(primary_key_field); }

  friend bool operator==(const Collection& a, const Collection& b) = default;
};

// The first field of the list whose name is exactly `name`, or nullptr.
const Field* find_field(std::span<const Field> fields, std::string_view name);

// Why Schema::decode refused: a message, or (message null) a stored-schema
// format this engine does not read, with the format number found.
struct SchemaDecodeError {
  CodecMessage message = nullptr;
  int64_t format = 0;

  bool unsupported_format() const { return message == nullptr; }
};

// The one stored-schema format this engine reads and writes.
inline constexpr int64_t kStoredSchemaFormat = 1;

// How deep embedded objects may nest in a stored schema. Each object level
// takes three record levels of the stored-schema record (field list, field
// record, type record) below the five of a top-level field's type, and a
// list field's element type one more; past 19 levels the record's depth
// limit would refuse the stored schema when it is read back.
inline constexpr unsigned kMaxEmbeddedObjectDepth = 19;

// Versions at or above this are stored clamped to 2^63 - 1 and so cannot be
// declared.
inline constexpr uint64_t kVersionLimit = uint64_t{1} << 63;

struct Schema {
  std::vector<Collection> collections;  // stored by ascending collection id
  uint64_t version = 0;
  uint64_t next_collection_id = 1;
  uint64_t next_index_id = 1;

  // The schema of a file that stores none.
  static Schema empty() { return Schema(); }
  // A deep copy (the same as copying; spelled out where it matters).
  Schema clone() const { return *this; }

  // The stored-schema record. Deterministic: equal schemas give equal bytes,
  // and schemas are compared by these bytes. Numbers of 2^63 - 1 or more
  // are written as 2^63 - 1.
  std::vector<uint8_t> encode() const;
  // Reads a stored-schema record and checks every invariant a stored schema
  // keeps; nothing partly decoded is returned.
  static std::expected<Schema, SchemaDecodeError> decode(ByteView bytes);
  // A copy in which every field, in every collection and embedded object,
  // is optional: the schema under which a migration reads what the file
  // held before it. It breaks the primary-key rule and is never stored.
  Schema with_optional_fields() const;

  const Collection* collection_by_id(uint64_t id) const;
  const Collection* collection_named(std::string_view name) const;

  friend bool operator==(const Schema& a, const Schema& b) = default;
};

// The key type that a link to the collection with `collection_id` holds
// (its primary-key field's type), or nullptr when no collection has the id
// or it lacks its key field.
const FieldType* link_key_type(const Schema& schema, uint64_t collection_id);

// Whether a default has a field type's kind: a bool for Bool, an int for
// Int, a float for Float, a string for String, bytes for Bytes, for a List a
// list whose every element has the element type's kind (a Link element
// matches no element). Link and Object fields take no default. `Type` is
// FieldType or the declared type, whose kinds are numbered alike.
template <typename Type>
bool default_has_type(const Value& value, const Type& type) {
  using K = typename Type::Kind;
  switch (type.kind()) {
    case K::Bool: return value.is(ValueKind::Bool);
    case K::Int: return value.is(ValueKind::Int);
    case K::Float: return value.is(ValueKind::Float);
    case K::String: return value.is(ValueKind::String);
    case K::Bytes: return value.is(ValueKind::Bytes);
    case K::List:
      if (!value.is(ValueKind::List)) return false;
      for (const Value& item : value.as_list()) {
        const K element = type.element().kind();
        if (element == K::List || element == K::Object || !default_has_type(item, type.element())) return false;
      }
      return true;
    case K::Link:
    case K::Object: return false;
  }
  return false;
}

// Whether two defaults are the same: both absent, or equal in the order of
// values (lists element by element).
bool same_default(const std::optional<Value>& a, const std::optional<Value>& b);

// The record forms of the stored schema's field list and type records.
RecordValue fields_to_record_value(std::span<const Field> fields);
RecordValue field_type_to_record_value(const FieldType& type);

}  // namespace tamsor
