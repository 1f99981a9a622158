#include "schema/index_entries.h"

#include <algorithm>
#include <set>

namespace tamsor {

namespace {

// The key of one value (an element, for a list): the encoding, then the
// primary key unless the index is unique and the value not null.
Status append_key(const Value& value, bool unique, ByteView primary_key, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  if (auto r = encode_key(value, out); !r) {
    out.resize(start);
    return fail(Error::internal(r.error()));
  }
  if (!unique || value.is_null()) out.insert(out.end(), primary_key.begin(), primary_key.end());
  return {};
}

}  // namespace

Status index_keys_of_value(IndexKeyBatch& batch, size_t index_position, bool unique, const Value& value,
                           ByteView primary_key) {
  if (!value.is(ValueKind::List)) {
    TAMSOR_TRY(append_key(value, unique, primary_key, batch.bytes));
    batch.entries.push_back({index_position, batch.bytes.size()});
    return {};
  }
  std::set<std::vector<uint8_t>> keys;
  for (const Value& element : value.as_list()) {
    std::vector<uint8_t> key;
    TAMSOR_TRY(append_key(element, unique, primary_key, key));
    keys.insert(std::move(key));
  }
  for (const std::vector<uint8_t>& key : keys) {
    batch.bytes.insert(batch.bytes.end(), key.begin(), key.end());
    batch.entries.push_back({index_position, batch.bytes.size()});
  }
  return {};
}

Status index_entries_of_object(uint64_t field_id, bool unique, std::span<const Field> fields,
                               const ObjectEntries& object, ByteView primary_key, std::vector<IndexEntry>& out) {
  auto found = std::ranges::find(fields, field_id, &Field::id);
  if (found == fields.end()) return fail(Error::internal("an index is on a field its collection does not have"));
  const Field* field = &*found;

  static const Value kNull;
  const Value* value = object_get_field(object, field->name);
  if (value == nullptr || value->is_null()) value = field->default_value ? &*field->default_value : &kNull;

  IndexKeyBatch batch;
  TAMSOR_TRY(index_keys_of_value(batch, 0, unique, *value, primary_key));
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    ByteView key = batch.key(i);
    IndexEntry entry;
    entry.key.assign(key.begin(), key.end());
    if (unique) entry.value.assign(primary_key.begin(), primary_key.end());
    out.push_back(std::move(entry));
  }
  return {};
}

}  // namespace tamsor
