/*
 * Turns values into tagged record bytes by recursion over the field type: write_field_value checks
 * the value's kind and appends it, and for an object it goes through write_embedded_object and
 * write_field, which calls back into it. Records and embedded objects share write_field, so
 * missing values and defaults are handled in one place. A writer that can fail midway notes the
 * buffer's size and shrinks back to it, so a refusal leaves no partial bytes at any depth.
 */
#include "format/object/value_writer.h"

#include <format>

#include "format/object/record.h"
#include "format/object/varint.h"

namespace tamsor {

namespace {

std::unexpected<std::string> not_a(FieldType::Kind kind) {
  return std::unexpected(std::format("a value that is not {}", kind_words(kind)));
}

// Writes one declared field whose value is `value` (nullptr or null when
// the object does not give one) and counts it when written.
WriteResult<void> write_field(const Field& field, const Value* value, const LinkLookup& links,
                              std::vector<uint8_t>& out, uint64_t& written) {
  // An explicit null counts as missing, so for a required field it also selects the default.
  const bool given = value != nullptr && !value->is_null();
  if (!given) {
    // Tested before the default, so a missing optional field stays out of the record even if it
    // declares one.
    if (field.optional) return {};
    if (!field.default_value) return std::unexpected(std::format("`{}` is required", field.name));
    value = &*field.default_value;
  }
  const size_t start = out.size();
  append_varint(out, field.id);
  if (auto r = write_field_value(*value, field.type, links, out); !r) {
    // write_field_value has already removed its own bytes; this takes away the field id as well,
    // and `written` is left uncounted.
    out.resize(start);
    return std::unexpected(std::format("`{}` holds {}", field.name, r.error()));
  }
  ++written;
  return {};
}

// An embedded record: 0x09, its byte length, then the count and the fields,
// written in place and corrected at the end.
WriteResult<void> write_embedded_object(const ObjectEntries& entries, const FieldType& type, const LinkLookup& links,
                                        std::vector<uint8_t>& out) {
  const std::vector<Field>& fields = type.fields();
  const size_t start = out.size();
  out.push_back(record_tag::kRecord);
  const size_t length_at = out.size();
  out.push_back(0);  // the length, widened in place below
  const size_t count_at = out.size();
  append_varint(out, fields.size());
  const size_t count_size = out.size() - count_at;

  uint64_t written = 0;
  size_t matched = 0;
  WriteResult<void> outcome;
  for (const Field& field : fields) {
    const FieldSearch found = object_find_field(entries, field.name);
    const Value* value = found.found ? &entries[found.index].value : nullptr;
    if (found.found) ++matched;
    outcome = write_field(field, value, links, out, written);
    if (!outcome) break;
  }
  // Checked after the loop so that an unknown name replaces the failure the loop stopped at; if
  // the names are all declared, that failure stays.
  if (auto names = check_field_names(entries, fields, outcome.has_value(), matched); !names) outcome = names;
  if (!outcome) {
    out.resize(start);
    return outcome;
  }
  // The count is corrected first: it may take fewer bytes afterwards, and the length below has to
  // be measured from the final size. With three fields declared and two written, 03 becomes 02.
  splice_varint(out, count_at, count_size, written, fields.size());
  // The length covers the count and the fields, not the tag or itself: with the tag at 0 and 9
  // bytes in the buffer, 9 - 1 - 1 = 7.
  splice_varint(out, length_at, 1, out.size() - length_at - 1, 0);
  return {};
}

}  // namespace

const char* kind_words(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::Bool: return "a bool";
    case FieldType::Kind::Int: return "an int";
    case FieldType::Kind::Float: return "a float";
    case FieldType::Kind::String: return "a string";
    case FieldType::Kind::Bytes: return "bytes";
    case FieldType::Kind::Link: return "a link";
    case FieldType::Kind::List: return "a list";
    case FieldType::Kind::Object: return "an object";
  }
  return "a value";
}

// Keeps only the schema's address, so the schema must outlive the lookup. The lambda captures
// nothing, which lets it convert to a plain function pointer.
LinkLookup LinkLookup::of(const Schema& schema) {
  return LinkLookup{&schema, [](const void* context, uint64_t collection_id) {
                      return link_key_type(*static_cast<const Schema*>(context), collection_id);
                    }};
}

WriteResult<void> write_field_value(const Value& value, const FieldType& type, const LinkLookup& links,
                                    std::vector<uint8_t>& out) {
  switch (type.kind()) {
    case FieldType::Kind::Bool:
      if (!value.is(ValueKind::Bool)) break;
      out.push_back(value.as_bool() ? record_tag::kTrue : record_tag::kFalse);
      return {};
    case FieldType::Kind::Int:
      if (!value.is(ValueKind::Int)) break;
      append_record_int(out, value.as_int());
      return {};
    case FieldType::Kind::Float:
      if (!value.is(ValueKind::Float)) break;
      append_record_float(out, value.as_float());
      return {};
    case FieldType::Kind::String:
      if (!value.is(ValueKind::String)) break;
      append_record_payload(out, record_tag::kString, value.byte_view());
      return {};
    case FieldType::Kind::Bytes:
      if (!value.is(ValueKind::Bytes)) break;
      append_record_payload(out, record_tag::kBytes, value.byte_view());
      return {};
    case FieldType::Kind::Link: {
      const FieldType* key_type = links.find(type.link_target());
      // A key type is a scalar kind; anything else would be a damaged schema.
      if (key_type == nullptr || !key_type->is_key_kind()) break;
      const size_t start = out.size();
      out.push_back(record_tag::kLink);
      // The key brings its own tag after the link's, so 3 linking to an Int key gives 0A 04 06. A
      // refusal therefore names the key's kind, not a link.
      auto r = write_field_value(value, *key_type, links, out);
      if (!r) out.resize(start);
      return r;
    }
    case FieldType::Kind::List: {
      if (!value.is(ValueKind::List)) break;
      const size_t start = out.size();
      out.push_back(record_tag::kList);
      // No element is ever skipped, so the count is final here and needs no correction later; a
      // null element is refused like any other wrong kind.
      append_varint(out, value.as_list().size());
      for (const Value& item : value.as_list()) {
        if (auto r = write_field_value(item, type.element(), links, out); !r) {
          out.resize(start);
          return r;
        }
      }
      return {};
    }
    case FieldType::Kind::Object:
      if (!value.is(ValueKind::Object)) break;
      return write_embedded_object(value.as_object(), type, links, out);
  }
  return not_a(type.kind());
}

WriteResult<uint64_t> write_record_fields(std::span<const Field> fields, std::span<const Value* const> values,
                                          const LinkLookup& links, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  uint64_t written = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Value* value = i < values.size() ? values[i] : nullptr;
    if (auto r = write_field(fields[i], value, links, out, written); !r) {
      // write_field cleaned up after the failing field; this drops the fields written before it.
      out.resize(start);
      return std::unexpected(std::move(r).error());
    }
  }
  return written;
}

WriteResult<void> check_field_names(const ObjectEntries& entries, std::span<const Field> fields, bool written,
                                    size_t matched) {
  // A full match after a successful write proves every name is declared, which saves the search
  // below.
  if (written && matched == entries.size()) return {};
  for (const ObjectEntry& entry : entries) {
    if (find_field(fields, entry.name.view()) == nullptr) {
      return std::unexpected(std::format("`{}` is not a field", entry.name.view()));
    }
  }
  return {};
}

}  // namespace tamsor
