// Random stored schemas for the schema tests: every invariant a stored
// schema keeps holds, while ids jump, names share prefixes and carry
// non-ASCII text, and types nest through lists, links and embedded objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/object/schema.h"
#include "format/object/test_values.h"

namespace tamsor::testing {

inline FieldType scalar(FieldType::Kind kind) { return FieldType::scalar(kind); }

// Takes the id ahead of the two arguments that may be left out, whereas Field itself has the
// default before the id.
inline Field field(std::string name, FieldType type, uint64_t id, bool optional = false,
                   std::optional<Value> default_value = std::nullopt) {
  return Field{std::move(name), std::move(type), std::move(default_value), id, optional};
}

// One seed fixes the schema, since all choices are drawn in order from one ValueGenerator; adding
// or moving a draw changes what existing seeds produce. schema() settles the collection ids first
// and then builds the collections, where type() and append_fields() call each other to nest
// objects.
class SchemaGenerator {
 public:
  explicit SchemaGenerator(uint64_t seed) : values_(seed) {}

  Schema schema() {
    Schema s;
    // One version in three lies within 2 of 2^63 - 1, the largest number that encoding leaves
    // unclamped, so a round trip still returns an equal schema.
    s.version = values_.below(3) == 0 ? (uint64_t{1} << 63) - 1 - values_.below(3) : values_.below(1000);
    uint64_t next_id = 1 + values_.below(5);
    const size_t collections = values_.below(5);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < collections; ++i) {
      ids.push_back(next_id);
      // A step of at least 1 keeps the ids distinct and leaves next_id above the last of them.
      // Half of the steps are at most 3, the others go up to 1000000.
      next_id += 1 + values_.below(values_.below(2) ? 3 : 1000000);
    }
    // Stored order need not follow ids.
    if (ids.size() > 1 && values_.below(2)) std::swap(ids.front(), ids.back());
    // Must be set before the first collection is built, because scalar_or_link() picks its targets
    // here. A link can thus lead to a later collection or back to its own.
    collection_ids_ = ids;
    s.next_collection_id = next_id + values_.below(3);
    s.next_index_id = 1 + values_.below(10);
    // next_index_id goes in by reference and runs on from one collection to the next, which keeps
    // index ids unique in the whole schema.
    for (size_t i = 0; i < collections; ++i) s.collections.push_back(collection(ids[i], i, s.next_index_id));
    s.next_index_id += values_.below(3);
    return s;
  }

 private:
  std::string name(size_t i) {
    static const char* const kStems[] = {"a", "ab", "id", "x\xC3\xA9", "name", "n"};
    return std::string(kStems[values_.below(std::size(kStems))]) + std::to_string(i);
  }

  Collection collection(uint64_t id, size_t i, uint64_t& next_index_id) {
    Collection c;
    c.id = id;
    c.name = i % 2 ? name(i) : "coll" + std::to_string(i);
    uint64_t next_field = 1 + values_.below(3);
    // The key field first, so that it is a top-level key kind.
    static const FieldType::Kind kKeyKinds[] = {FieldType::Kind::Int, FieldType::Kind::String,
                                                FieldType::Kind::Bytes};
    const FieldType::Kind key_kind = kKeyKinds[values_.below(3)];
    c.fields.push_back(Field{"key", FieldType::scalar(key_kind), std::nullopt, next_field, false});
    c.primary_key_field = next_field;
    // Auto-increment is refused on a key that is not an int.
    c.auto_increment = key_kind == FieldType::Kind::Int && values_.below(2);
    ++next_field;
    append_fields(c.fields, next_field, 0);
    c.next_field_id = next_field + values_.below(3);
    for (const Field& f : c.fields) {
      // An index on an embedded object is refused, so those fields get none; lists and links may
      // have one.
      const bool container = f.type.is(FieldType::Kind::Object);
      if (!container && values_.below(3) == 0) {
        c.indexes.push_back(Index{next_index_id, f.id, values_.below(2) == 0});
        next_index_id += 1 + values_.below(2);
      }
    }
    return c;
  }

  void append_fields(std::vector<Field>& fields, uint64_t& next_field, unsigned depth) {
    const size_t n = values_.below(depth == 0 ? 6 : 3);
    for (size_t i = 0; i < n; ++i) {
      // Leaves a gap of 0 to 2 before the id: from 4, a draw of 2 gives id 6 and moves next_field
      // on to 7.
      next_field += values_.below(3);
      Field f;
      // next_field is about to become this field's id, so names within one collection or object
      // differ even when their stems agree.
      f.name = name(i) + "_" + std::to_string(next_field);
      f.type = type(depth);
      f.id = next_field++;
      f.optional = values_.below(2);
      if (values_.below(2)) f.default_value = default_for(f.type);
      fields.push_back(std::move(f));
    }
  }

  FieldType scalar_or_link() {
    const size_t k = values_.below(collection_ids_.empty() ? 5 : 6);
    if (k == 5) return FieldType::link(collection_ids_[values_.below(collection_ids_.size())]);
    // Relies on the five scalar kinds being the enumerators 0 to 4.
    return FieldType::scalar(static_cast<FieldType::Kind>(k));
  }

  // List elements come from scalar_or_link(), as a list of lists or objects is refused. An object
  // numbers its fields with a counter of its own. At depth 3 the object case falls through to a
  // scalar or link, which ends the recursion.
  FieldType type(unsigned depth) {
    switch (values_.below(4)) {
      case 0: return FieldType::list(scalar_or_link());
      case 1:
        if (depth < 3) {
          std::vector<Field> fields;
          uint64_t next = 1 + values_.below(3);
          append_fields(fields, next, depth + 1);
          return FieldType::object(std::move(fields), next + values_.below(2));
        }
        [[fallthrough]];
      default: return scalar_or_link();
    }
  }

  // Links and objects get no default even when the caller drew one for them.
  std::optional<Value> default_for(const FieldType& type) {
    switch (type.kind()) {
      case FieldType::Kind::Bool: return Value::boolean(values_.below(2));
      case FieldType::Kind::Int: return Value::integer(values_.int_value());
      case FieldType::Kind::Float: return Value::floating(values_.float_value());
      case FieldType::Kind::String: return Value::string(values_.raw_text(true));
      case FieldType::Kind::Bytes: {
        std::string b = values_.raw_text(false);
        return Value::bytes(as_bytes(b));
      }
      case FieldType::Kind::List: {
        if (type.element().is(FieldType::Kind::Link)) return Value::list({});
        ValueList items;
        // The dereference holds because type() gives lists only scalar or link elements, and links
        // have returned above.
        for (size_t i = values_.below(3); i > 0; --i) items.push_back(*default_for(type.element()));
        return Value::list(std::move(items));
      }
      case FieldType::Kind::Link:
      case FieldType::Kind::Object: return std::nullopt;
    }
    return std::nullopt;
  }

  ValueGenerator values_;
  std::vector<uint64_t> collection_ids_;
};

}  // namespace tamsor::testing
