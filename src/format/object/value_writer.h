// Writing values in record form against field types, checking them on the
// way: the objects an application gives as values, and defaults. A refusal
// is a message that reads from the outside in ("`a` holds `b` holds a value
// that is not an int"); the ways in wrap it as "an object of `{}`: {}".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "format/object/schema.h"
#include "format/object/value.h"

namespace tamsor {

template <typename T>
using WriteResult = std::expected<T, std::string>;

// How messages name a value of a field kind: "an int", "bytes", ...
const char* kind_words(FieldType::Kind kind);

// Answers, for a collection id, the type of that collection's primary-key
// field (what a link to it holds), or nullptr.
struct LinkLookup {
  const void* context = nullptr;
  const FieldType* (*key_type)(const void* context, uint64_t collection_id) = nullptr;

  const FieldType* find(uint64_t collection_id) const {
    return key_type ? key_type(context, collection_id) : nullptr;
  }
  // Links into the collections of `schema` (link_key_type).
  static LinkLookup of(const Schema& schema);
  // Finds nothing: for values that hold no links (defaults).
  static LinkLookup none() { return LinkLookup(); }
};

// Appends the value as the tagged value of the type: "a value that is not
// {}" for a value of another kind (an Int is never a Float), the inner
// message for a list element, "`{}` holds {}", "`{}` is required" and "`{}`
// is not a field" inside an embedded object. Nothing is appended on failure.
WriteResult<void> write_field_value(const Value& value, const FieldType& type, const LinkLookup& links,
                                    std::vector<uint8_t>& out);

// Appends the fields of a record in declared order (not the count), each
// field's value from `values` (one slot per declared field; null or an
// empty slot count as missing). Optional fields that are missing are not
// written; required ones get their default, else "`{}` is required".
// Returns how many fields were written.
WriteResult<uint64_t> write_record_fields(std::span<const Field> fields, std::span<const Value* const> values,
                                          const LinkLookup& links, std::vector<uint8_t>& out);

// "`{}` is not a field" for the first entry that names no declared field,
// unless writing succeeded with every entry matched to a field; success
// means the outcome of writing stands.
WriteResult<void> check_field_names(const ObjectEntries& entries, std::span<const Field> fields, bool written,
                                    size_t matched);

}  // namespace tamsor
