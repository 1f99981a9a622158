// The stored-schema record and its checks.
//
//   schema:     1 format (always 1), 2 version, 3 collections, 4 next collection id, 5 next index id
//   collection: 1 id, 2 name, 3 fields, 4 next field id, 5 primary-key field id, 6 auto-increment,
//               7 indexes
//   field:      1 id, 2 name, 3 type, 4 optional, 5 default (only when there is one)
//   type:       1 kind (1..8), 2 link target (kind 6), 3 element type (kind 7),
//               4 fields and 5 next field id (kind 8)
//   index:      1 id, 2 field id, 3 unique
//
// Numbers are record ints (never negative), flags record bools, names record
// strings, nested parts embedded records and lists of them.
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "format/object/schema.h"

namespace tamsor {

namespace {

constexpr CodecMessage kLacksField = "the schema lacks a field";
constexpr CodecMessage kWrongType = "the schema holds a field of the wrong type";
constexpr CodecMessage kNegative = "the schema holds a negative number";
constexpr CodecMessage kUnknownKind = "the schema names an unknown kind";
constexpr CodecMessage kDefaultNotPlain = "a default is not a plain value";
constexpr CodecMessage kCollectionIds = "the schema's collection ids are inconsistent";
constexpr CodecMessage kCollectionNames = "the schema's collection names are inconsistent";
constexpr CodecMessage kFieldIds = "the schema's field ids are inconsistent";
constexpr CodecMessage kFieldNames = "the schema's field names are inconsistent";
constexpr CodecMessage kLinkTarget = "a link points at no collection";
constexpr CodecMessage kListOfLists = "a list holds lists or objects";
constexpr CodecMessage kDefaultType = "a field's default does not have the field's type";
constexpr CodecMessage kPrimaryKey = "a collection's primary key is not a key field";
constexpr CodecMessage kAutoIncrement = "a collection's auto-increment key is not an int";
constexpr CodecMessage kIndexIds = "the schema's index ids are inconsistent";
constexpr CodecMessage kIndexField = "an index is on a field that cannot have one";

using RV = RecordValue;

// ---- Encoding ----------------------------------------------------------

RV number(uint64_t v) {
  // Clamping comes before the cast because record ints are signed: 2^63 cast directly would become
  // negative, and Part::number would then refuse the record on reading. Distinct values above the
  // limit become one: 2^63 and 2^63 + 5 are both stored as 2^63 - 1.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  return RV::integer(static_cast<int64_t>(std::min(v, kMax)));
}

RV collection_to_record_value(const Collection& c) {
  RV::List indexes;
  indexes.reserve(c.indexes.size());
  for (const Index& index : c.indexes) {
    indexes.push_back(
        RV::object({{1, number(index.id)}, {2, number(index.field_id)}, {3, RV::boolean(index.unique)}}));
  }
  RV::Fields fields;
  // Ids are pushed in ascending order, the order that the binary search in Part::find needs when
  // the record is read back.
  fields.push_back({1, number(c.id)});
  fields.push_back({2, RV::string(c.name)});
  fields.push_back({3, fields_to_record_value(c.fields)});
  fields.push_back({4, number(c.next_field_id)});
  fields.push_back({5, number(c.primary_key_field)});
  fields.push_back({6, RV::boolean(c.auto_increment)});
  fields.push_back({7, RV::list(std::move(indexes))});
  return RV::object(std::move(fields));
}

// ---- Decoding ----------------------------------------------------------

template <typename T>
using Decoded = std::expected<T, SchemaDecodeError>;

// The message must not be null, because a null message marks an unsupported format.
std::unexpected<SchemaDecodeError> refuse(CodecMessage message) {
  return std::unexpected(SchemaDecodeError{message, 0});
}

// Evaluates the expression once into a temporary, returns its error from the enclosing function,
// or moves its value into `lhs`, which may be a declaration or an existing variable. It expands to
// several statements, so it cannot be the unbraced body of an if, and the enclosing function must
// return an expected with a SchemaDecodeError.
#define SCHEMA_ASSIGN_OR_RETURN(lhs, expr) \
  SCHEMA_ASSIGN_OR_RETURN_IMPL(TAMSOR_CONCAT(schema_decoded_, __LINE__), lhs, expr)
#define SCHEMA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp) return std::unexpected(tmp.error());     \
  lhs = std::move(*tmp)

// One part of the record (the schema, a collection, a field, a type or an
// index): its fields by ascending id, looked up by id.
class Part {
 public:
  // Only a reference is kept, so the field list must outlive the Part and every pointer obtained
  // through it.
  explicit Part(const RV::Fields& fields) : fields_(fields) {}

  // Absence is not an error here; a caller that requires the field goes through need().
  const RV* find(uint64_t id) const {
    auto it = std::ranges::lower_bound(fields_, id, {}, &RecordField::id);
    return it != fields_.end() && it->id == id ? &it->value : nullptr;
  }
  // Presence is tested before the kind, so a missing field and a field of another kind give
  // different messages. The returned pointer is never null on success.
  Decoded<const RV*> need(uint64_t id, RV::Kind kind) const {
    const RV* v = find(id);
    if (v == nullptr) return refuse(kLacksField);
    if (v->kind() != kind) return refuse(kWrongType);
    return v;
  }
  Decoded<uint64_t> number(uint64_t id) const {
    SCHEMA_ASSIGN_OR_RETURN(const RV* v, need(id, RV::Kind::Int));
    // The sign is tested before the cast, since -1 would otherwise become 2^64 - 1 and pass as a
    // huge id or counter.
    if (v->as_int() < 0) return refuse(kNegative);
    return static_cast<uint64_t>(v->as_int());
  }
  Decoded<bool> flag(uint64_t id) const {
    SCHEMA_ASSIGN_OR_RETURN(const RV* v, need(id, RV::Kind::Bool));
    return v->as_bool();
  }
  Decoded<std::string> text(uint64_t id) const {
    SCHEMA_ASSIGN_OR_RETURN(const RV* v, need(id, RV::Kind::String));
    return v->as_string();
  }
  Decoded<const RV::Fields*> record(uint64_t id) const {
    SCHEMA_ASSIGN_OR_RETURN(const RV* v, need(id, RV::Kind::Object));
    return &v->as_object();
  }
  Decoded<const RV::List*> list(uint64_t id) const {
    SCHEMA_ASSIGN_OR_RETURN(const RV* v, need(id, RV::Kind::List));
    return &v->as_list();
  }

 private:
  const RV::Fields& fields_;
};

// A list element that must be an embedded record.
Decoded<Part> element_part(const RV& element) {
  if (element.kind() != RV::Kind::Object) return refuse(kWrongType);
  return Part(element.as_object());
}

// Converts by the stored kind alone, going into lists recursively. Whether the value suits its
// field is not known here; check_fields decides that later with default_has_type.
Decoded<Value> decode_default(const RV& v) {
  switch (v.kind()) {
    case RV::Kind::Bool: return Value::boolean(v.as_bool());
    case RV::Kind::Int: return Value::integer(v.as_int());
    case RV::Kind::Float: return Value::floating(v.as_float());
    case RV::Kind::String: return Value::string(v.as_string());
    case RV::Kind::Bytes: return Value::bytes(v.as_bytes());
    case RV::Kind::List: {
      ValueList items;
      items.reserve(v.as_list().size());
      for (const RV& item : v.as_list()) {
        SCHEMA_ASSIGN_OR_RETURN(Value converted, decode_default(item));
        items.push_back(std::move(converted));
      }
      return Value::list(std::move(items));
    }
    case RV::Kind::Object:
    case RV::Kind::Link: break;
  }
  return refuse(kDefaultNotPlain);
}

// Every element of a stored list, decoded by `decode_one`.
template <typename T>
Decoded<std::vector<T>> decode_each(const RV::List& list, Decoded<T> (*decode_one)(const RV&)) {
  std::vector<T> items;
  items.reserve(list.size());
  for (const RV& element : list) {
    SCHEMA_ASSIGN_OR_RETURN(T item, decode_one(element));
    items.push_back(std::move(item));
  }
  return items;
}

// Declared ahead because decode_type and decode_field call each other: an embedded object's type
// holds fields, and each field holds a type.
Decoded<Field> decode_field(const RV& element);

Decoded<FieldType> decode_type(const Part& part) {
  SCHEMA_ASSIGN_OR_RETURN(const RV* kind, part.need(1, RV::Kind::Int));
  // The range is tested before the cast because Kind is eight bits wide: a stored 257 would give
  // 256, wrap to 0 and pass as Bool. Within the range, 1 becomes Bool (0), 6 becomes Link (5) and
  // 8 becomes Object (7).
  if (kind->as_int() < 1 || kind->as_int() > 8) return refuse(kUnknownKind);
  const auto k = static_cast<FieldType::Kind>(kind->as_int() - 1);
  switch (k) {
    case FieldType::Kind::Link: {
      // The target is taken as found. It may name a collection that has not been decoded yet, so
      // its existence is checked only once the whole schema is there.
      SCHEMA_ASSIGN_OR_RETURN(uint64_t target, part.number(2));
      return FieldType::link(target);
    }
    case FieldType::Kind::List: {
      SCHEMA_ASSIGN_OR_RETURN(const RV::Fields* element, part.record(3));
      SCHEMA_ASSIGN_OR_RETURN(FieldType element_type, decode_type(Part(*element)));
      return FieldType::list(std::move(element_type));
    }
    case FieldType::Kind::Object: {
      SCHEMA_ASSIGN_OR_RETURN(const RV::List* list, part.list(4));
      SCHEMA_ASSIGN_OR_RETURN(std::vector<Field> fields, decode_each(*list, decode_field));
      SCHEMA_ASSIGN_OR_RETURN(uint64_t next, part.number(5));
      return FieldType::object(std::move(fields), next);
    }
    default: return FieldType::scalar(k);
  }
}

Decoded<Field> decode_field(const RV& element) {
  SCHEMA_ASSIGN_OR_RETURN(Part part, element_part(element));
  Field field;
  SCHEMA_ASSIGN_OR_RETURN(field.id, part.number(1));
  SCHEMA_ASSIGN_OR_RETURN(field.name, part.text(2));
  SCHEMA_ASSIGN_OR_RETURN(const RV::Fields* type, part.record(3));
  SCHEMA_ASSIGN_OR_RETURN(field.type, decode_type(Part(*type)));
  SCHEMA_ASSIGN_OR_RETURN(field.optional, part.flag(4));
  // The only field looked up with find() directly, since a record without it is valid and leaves
  // default_value empty. One that is present but not a plain value still fails the whole decode.
  if (const RV* stored_default = part.find(5)) {
    SCHEMA_ASSIGN_OR_RETURN(field.default_value, decode_default(*stored_default));
  }
  return field;
}

Decoded<Index> decode_index(const RV& element) {
  SCHEMA_ASSIGN_OR_RETURN(Part part, element_part(element));
  Index index;
  SCHEMA_ASSIGN_OR_RETURN(index.id, part.number(1));
  SCHEMA_ASSIGN_OR_RETURN(index.field_id, part.number(2));
  SCHEMA_ASSIGN_OR_RETURN(index.unique, part.flag(3));
  return index;
}

// Copies the parts without relating them to each other: a primary-key id that matches no field, or
// an index on an absent one, gets through here and is refused by SchemaChecker.
Decoded<Collection> decode_collection(const RV& element) {
  SCHEMA_ASSIGN_OR_RETURN(Part part, element_part(element));
  Collection c;
  SCHEMA_ASSIGN_OR_RETURN(c.id, part.number(1));
  SCHEMA_ASSIGN_OR_RETURN(c.name, part.text(2));
  SCHEMA_ASSIGN_OR_RETURN(const RV::List* fields, part.list(3));
  SCHEMA_ASSIGN_OR_RETURN(c.fields, decode_each(*fields, decode_field));
  SCHEMA_ASSIGN_OR_RETURN(c.next_field_id, part.number(4));
  SCHEMA_ASSIGN_OR_RETURN(c.primary_key_field, part.number(5));
  SCHEMA_ASSIGN_OR_RETURN(c.auto_increment, part.flag(6));
  SCHEMA_ASSIGN_OR_RETURN(const RV::List* indexes, part.list(7));
  SCHEMA_ASSIGN_OR_RETURN(c.indexes, decode_each(*indexes, decode_index));
  return c;
}

// ---- Invariants --------------------------------------------------------

// Whether every name is non-empty and no two are equal.
template <typename Range, typename Proj>
bool names_distinct(const Range& items, Proj name_of) {
  // The views point into the items' own strings, so `name_of` must return a view of the item and
  // not of a temporary.
  std::vector<std::string_view> names;
  names.reserve(std::ranges::size(items));
  for (const auto& item : items) {
    std::string_view name = name_of(item);
    if (name.empty()) return false;
    names.push_back(name);
  }
  // Sorting brings equal names together, so comparing neighbours is enough: "b", "a", "b" becomes
  // "a", "b", "b" and the last pair is found. Comparison is exact, so "A" and "a" count as
  // different names.
  std::ranges::sort(names);
  return std::ranges::adjacent_find(names) == names.end();
}

// Checks the rules that relate parts of a decoded schema to each other. check() walks the
// collections, while check_fields and check_type call each other to reach fields of embedded
// objects at any depth. The first broken rule ends the walk and its message is returned; nullptr
// means that all of them hold. The schema is held by reference and must outlive the checker.
class SchemaChecker {
 public:
  explicit SchemaChecker(const Schema& schema) : schema_(schema) {
    // All ids are gathered before any field is checked, so a link may point forward or at its own
    // collection: collection 1 may link to collection 2, which comes after it.
    for (const Collection& c : schema.collections) all_collection_ids_.insert(c.id);
  }

  CodecMessage check() {
    std::unordered_set<uint64_t> collection_ids, index_ids;
    for (const Collection& c : schema_.collections) {
      // An id must lie below the counter, or the counter would later hand it out again: with a
      // next id of 4, a stored 3 passes and a stored 4 is refused. The insert reports false for a
      // duplicate.
      if (c.id >= schema_.next_collection_id || !collection_ids.insert(c.id).second) return kCollectionIds;
      // Has to run before key_field() and field_by_id() below, because their binary search gives
      // reliable answers only on the ascending ids established here.
      if (CodecMessage m = check_fields(c.fields, c.next_field_id)) return m;
      const Field* key = c.key_field();
      // An optional key is refused, so a schema made by with_optional_fields() would not pass this
      // check.
      if (key == nullptr || !key->type.is_key_kind() || key->optional) return kPrimaryKey;
      if (c.auto_increment && !key->type.is(FieldType::Kind::Int)) return kAutoIncrement;
      for (const Index& index : c.indexes) {
        // The set spans all collections, so index ids are unique across the whole schema. This is
        // needed because the name of an index's tree carries the index id and no collection id.
        if (index.id >= schema_.next_index_id || !index_ids.insert(index.id).second) return kIndexIds;
        const Field* field = c.field_by_id(index.field_id);
        if (field == nullptr || !indexable(field->type)) return kIndexField;
      }
    }
    if (!names_distinct(schema_.collections, [](const Collection& c) { return std::string_view(c.name); }))
      return kCollectionNames;
    return nullptr;
  }

 private:
  // Scalars, links and lists of either can be indexed; embedded objects and lists of lists or
  // objects cannot.
  static bool indexable(const FieldType& type) {
    if (type.is(FieldType::Kind::Object)) return false;
    return !type.is(FieldType::Kind::List) ||
           !(type.element().is(FieldType::Kind::List) || type.element().is(FieldType::Kind::Object));
  }

  CodecMessage check_fields(const std::vector<Field>& fields, uint64_t next_field_id) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      // Strict ascent rules out duplicates as well as disorder: with a next id of 4, the ids 1, 3
      // pass, while 1, 3, 3 and 3, 1 fail. The test on `i` keeps the first field from reading
      // before the start of the vector.
      if (f.id >= next_field_id || (i > 0 && f.id <= fields[i - 1].id)) return kFieldIds;
      if (CodecMessage m = check_type(f.type)) return m;
      // A default on a link or an embedded object always fails here, because default_has_type
      // accepts none for those kinds.
      if (f.default_value && !default_has_type(*f.default_value, f.type)) return kDefaultType;
    }
    if (!names_distinct(fields, [](const Field& f) { return std::string_view(f.name); })) return kFieldNames;
    return nullptr;
  }

  CodecMessage check_type(const FieldType& type) {
    switch (type.kind()) {
      case FieldType::Kind::Link: return all_collection_ids_.contains(type.link_target()) ? nullptr : kLinkTarget;
      case FieldType::Kind::List:
        // Tested before recursing, so the call below sees only a scalar or a link and goes one
        // level deep. For a list of links it still verifies the target.
        if (type.element().is(FieldType::Kind::List) || type.element().is(FieldType::Kind::Object)) {
          return kListOfLists;
        }
        return check_type(type.element());
      // The embedded object is checked against its own counter, so its ids and names may repeat
      // those of the fields around it.
      case FieldType::Kind::Object: return check_fields(type.fields(), type.next_field_id());
      default: return nullptr;
    }
  }

  const Schema& schema_;
  std::unordered_set<uint64_t> all_collection_ids_;
};

}  // namespace

RecordValue field_type_to_record_value(const FieldType& type) {
  RV::Fields fields;
  // The inverse of the subtraction in decode_type: Bool (0) is stored as 1 and Object (7) as 8.
  // The two must change together, or existing files would be read with shifted kinds.
  fields.push_back({1, RV::integer(static_cast<int64_t>(type.kind()) + 1)});
  switch (type.kind()) {
    case FieldType::Kind::Link: fields.push_back({2, number(type.link_target())}); break;
    case FieldType::Kind::List: fields.push_back({3, field_type_to_record_value(type.element())}); break;
    case FieldType::Kind::Object:
      fields.push_back({4, fields_to_record_value(type.fields())});
      fields.push_back({5, number(type.next_field_id())});
      break;
    default: break;
  }
  return RV::object(std::move(fields));
}

// Fields are written in the order given, without sorting, so the caller must pass them by
// ascending id or decoding will refuse the result.
RecordValue fields_to_record_value(std::span<const Field> fields) {
  RV::List records;
  records.reserve(fields.size());
  for (const Field& f : fields) {
    RV::Fields record;
    record.push_back({1, number(f.id)});
    record.push_back({2, RV::string(f.name)});
    record.push_back({3, field_type_to_record_value(f.type)});
    record.push_back({4, RV::boolean(f.optional)});
    if (f.default_value) {
      if (auto stored = default_to_record_value(*f.default_value)) record.push_back({5, std::move(*stored)});
    }
    records.push_back(RV::object(std::move(record)));
  }
  return RV::list(std::move(records));
}

std::vector<uint8_t> Schema::encode() const {
  RV::List stored;
  stored.reserve(collections.size());
  // Collections keep their vector order, so two schemas that differ only in that order give
  // different bytes.
  for (const Collection& c : collections) stored.push_back(collection_to_record_value(c));
  const RecordField fields[] = {
      {1, RV::integer(kStoredSchemaFormat)}, {2, number(version)},       {3, RV::list(std::move(stored))},
      {4, number(next_collection_id)},       {5, number(next_index_id)},
  };
  std::vector<uint8_t> out;
  encode_record_fields(fields, out);
  return out;
}

std::expected<Schema, SchemaDecodeError> Schema::decode(ByteView bytes) {
  // Every Part and pointer used below refers into this record, so it has to live until the schema
  // has been built.
  auto record = decode_record(bytes);
  if (!record) return refuse(record.error());
  const Part part(*record);
  SCHEMA_ASSIGN_OR_RETURN(const RV* format, part.need(1, RV::Kind::Int));
  // The format is tested before any other field is read, since another format need not share this
  // layout. The null message makes unsupported_format() true: a stored 2 is reported as format 2,
  // not as a damaged schema.
  if (format->as_int() != kStoredSchemaFormat) {
    return std::unexpected(SchemaDecodeError{nullptr, format->as_int()});
  }
  Schema schema;
  SCHEMA_ASSIGN_OR_RETURN(schema.version, part.number(2));
  SCHEMA_ASSIGN_OR_RETURN(const RV::List* collections, part.list(3));
  SCHEMA_ASSIGN_OR_RETURN(schema.collections, decode_each(*collections, decode_collection));
  SCHEMA_ASSIGN_OR_RETURN(schema.next_collection_id, part.number(4));
  SCHEMA_ASSIGN_OR_RETURN(schema.next_index_id, part.number(5));
  // Runs only after both counters are read, because the checker compares collection and index ids
  // with them. On failure the local schema is discarded and the caller gets only the message.
  if (CodecMessage problem = SchemaChecker(schema).check()) return refuse(problem);
  return schema;
}

}  // namespace tamsor
