/*
 * Builds, copies and compares the recursive field types and answers lookups over a schema held in
 * memory. A type owns its element type or its field list through a pointer, so a copy duplicates
 * the whole tree beneath it and later changes to one never show in the other. Lookups return
 * pointers into the schema or field list they were given; those pointers dangle once it is
 * destroyed or its vectors reallocate.
 */
#include "format/object/schema.h"

#include <algorithm>

namespace tamsor {

FieldType::FieldType() = default;
FieldType::FieldType(Kind kind) : kind_(kind) {}

FieldType FieldType::scalar(Kind kind) { return FieldType(kind); }

FieldType FieldType::link(uint64_t target_collection) {
  FieldType t(Kind::Link);
  t.number_ = target_collection;
  return t;
}

FieldType FieldType::list(FieldType element) {
  FieldType t(Kind::List);
  t.element_ = std::make_unique<FieldType>(std::move(element));
  return t;
}

FieldType FieldType::object(std::vector<Field> fields, uint64_t next_field_id) {
  FieldType t(Kind::Object);
  t.number_ = next_field_id;
  t.fields_ = std::make_unique<std::vector<Field>>(std::move(fields));
  return t;
}

FieldType::FieldType(const FieldType& other) : kind_(other.kind_), number_(other.number_) {
  if (other.element_) element_ = std::make_unique<FieldType>(*other.element_);
  if (other.fields_) fields_ = std::make_unique<std::vector<Field>>(*other.fields_);
}

FieldType& FieldType::operator=(const FieldType& other) {
  // The full copy exists before the move assignment drops the old tree. An allocation that throws
  // therefore leaves the target as it was, and a type can be assigned its own element.
  if (this != &other) *this = FieldType(other);
  return *this;
}

FieldType::FieldType(FieldType&&) noexcept = default;
FieldType& FieldType::operator=(FieldType&&) noexcept = default;
FieldType::~FieldType() = default;

bool operator==(const FieldType& a, const FieldType& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case FieldType::Kind::Link: return a.number_ == b.number_;
    case FieldType::Kind::List: return *a.element_ == *b.element_;
    case FieldType::Kind::Object: return a.number_ == b.number_ && *a.fields_ == *b.fields_;
    default: return true;
  }
}

const Field* Collection::field_by_id(uint64_t field_id) const {
  // The binary search depends on the ascending ids. With ids 1, 3 and 7, a search for 4 stops at
  // 7, and the equality test turns that into nullptr.
  auto it = std::ranges::lower_bound(fields, field_id, {}, &Field::id);
  return it != fields.end() && it->id == field_id ? &*it : nullptr;
}

const Field* find_field(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

const Collection* Schema::collection_by_id(uint64_t id) const {
  for (const Collection& c : collections)
    if (c.id == id) return &c;
  return nullptr;
}

const Collection* Schema::collection_named(std::string_view name) const {
  for (const Collection& c : collections)
    if (c.name == name) return &c;
  return nullptr;
}

const FieldType* link_key_type(const Schema& schema, uint64_t collection_id) {
  const Collection* target = schema.collection_by_id(collection_id);
  if (target == nullptr) return nullptr;
  const Field* key = target->key_field();
  return key ? &key->type : nullptr;
}

namespace {

bool same_value(const Value& a, const Value& b) {
  if (a.is(ValueKind::List) && b.is(ValueKind::List)) {
    // Lists of different lengths are unequal; nested lists come back through this function.
    return std::ranges::equal(a.as_list(), b.as_list(), same_value);
  }
  return compare_values(a, b) == 0;
}

void make_optional(std::vector<Field>& fields) {
  for (Field& f : fields) {
    f.optional = true;
    // List elements are not visited, since the decoder's checks refuse a list of objects.
    if (f.type.is(FieldType::Kind::Object)) make_optional(f.type.fields());
  }
}

}  // namespace

bool same_default(const std::optional<Value>& a, const std::optional<Value>& b) {
  if (!a || !b) return !a && !b;
  return same_value(*a, *b);
}

Schema Schema::with_optional_fields() const {
  Schema copy = *this;
  for (Collection& c : copy.collections) make_optional(c.fields);
  return copy;
}

}  // namespace tamsor
