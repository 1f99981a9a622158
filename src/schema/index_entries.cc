/*
 * Computes the keys an object writes into its collection's indexes and appends them to a batch,
 * where the bytes of all keys lie end to end and each entry records its index's position and where
 * its key stops. An object arrives as values by field position or as an encoded record. Both forms
 * meet in one routine per index, which finds the field, puts the default or null in place of an
 * absent value, and encodes. The record form tries to encode straight from the bytes and decodes a
 * value only when that does not work.
 */
#include "schema/index_entries.h"

#include <algorithm>
#include <set>

#include "format/object/typed_decode.h"
#include "schema/store_decode.h"

namespace tamsor {

namespace {

// The key of one value (an element, for a list): the encoding, then the
// primary key unless the index is unique and the value not null.
Status append_key(const Value& value, bool unique, ByteView primary_key, std::vector<uint8_t>& out) {
  // An entry records only where its key ends, so bytes left by a failed encoding would become part
  // of the next key. Cutting back to the old length prevents that.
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
  // The keys are gathered apart from the batch, so an element that fails to encode leaves the
  // batch as it was. The set sorts by bytes and drops repeats: [3, 1, 3] gives two keys, an empty
  // list none.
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

namespace {

// Fields of these kinds can be read through a field offset. For the others the record is searched
// by field id, even when the caller has offsets.
bool is_scalar(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::Bool:
    case FieldType::Kind::Int:
    case FieldType::Kind::Float:
    case FieldType::Kind::String:
    case FieldType::Kind::Bytes: return true;
    default: return false;
  }
}

// The entry keys of one index for a field read from a record: straight
// from the view for scalars, through a decoded value otherwise.
Status index_keys_of_view(IndexKeyBatch& batch, size_t i, const Index& index, const Field& field,
                          const FieldView& view, ByteView primary_key, std::string* message) {
  // A value that cannot be encoded from its view is decoded and takes the same route as an object
  // held as values, so both forms of an object get the same keys.
  if (encode_index_key(batch, i, index.unique, view, field.type, primary_key)) return {};
  auto value = decode_view_value(view, field.type);
  if (!value) {
    if (message) *message = value.error();
    return fail(Error::internal(value.error()));
  }
  return index_keys_of_value(batch, i, index.unique, *value, primary_key);
}

Status unreadable_record(std::string_view error, std::string* message) {
  if (message) *message = error;
  return fail(Error::internal(error));
}

}  // namespace

namespace {
// At namespace scope, made while the library loads: the first construction of
// a function-local static could be under way in another thread at a fork.
const Value kNull;
}  // namespace

// Returns a reference to the field's own default or to the shared null, so the field must outlive
// the use of the result.
const Value& absent_field_index_value(const Field& field) {
  return field.default_value ? *field.default_value : kNull;
}

CodecResult<std::optional<FieldView>> read_record_field(ByteView record, std::span<const FieldOffset> offsets,
                                                        size_t position, const FieldType& type) {
  auto pair = std::ranges::find(offsets, position, &FieldOffset::position);
  // A position without an offset means that the record lacks the field, which is a result and not
  // an error.
  if (pair == offsets.end()) return std::optional<FieldView>();
  auto view = read_scalar_view_at(record, pair->offset, type);
  if (!view) return codec_fail(view.error());
  return std::optional<FieldView>(*view);
}

namespace {

// The entry keys one index gets from the object, tagged `batch_position`.
Status index_keys_of_index(IndexKeyBatch& batch, size_t batch_position, const Collection& collection,
                           const Index& index, const ObjectFields& object, ByteView primary_key,
                           std::string* message) {
  // An index names its field by id, while slots and offsets go by position in the collection's
  // field list, so the position is worked out here once for both.
  auto field = std::ranges::find(collection.fields, index.field_id, &Field::id);
  if (field == collection.fields.end()) {
    return fail(Error::internal("an index is on a field its collection does not have"));
  }
  const size_t position = static_cast<size_t>(field - collection.fields.begin());
  if (object.from_values) {
    const Value* slot = object.values[position];
    const Value& value = slot != nullptr && !slot->is_null() ? *slot : absent_field_index_value(*field);
    return index_keys_of_value(batch, batch_position, index.unique, value, primary_key);
  }
  CodecResult<std::optional<FieldView>> view =
      object.has_offsets && is_scalar(field->type)
          ? read_record_field(object.record, object.offsets, position, field->type)
          : find_record_field(object.record, field->id);
  if (!view) return unreadable_record(view.error(), message);
  if (*view) return index_keys_of_view(batch, batch_position, index, *field, **view, primary_key, message);
  // A default or optionality explains an absent field. With neither, the record does not fit the
  // schema and must not be indexed as null.
  if (!field->optional && !field->default_value) return unreadable_record(kRecordLacksRequired, message);
  return index_keys_of_value(batch, batch_position, index.unique, absent_field_index_value(*field), primary_key);
}

}  // namespace

Status index_keys_of_object(IndexKeyBatch& batch, const Collection& collection, const ObjectFields& object,
                            ByteView primary_key, std::string* message) {
  for (size_t i = 0; i < collection.indexes.size(); ++i) {
    TAMSOR_TRY(index_keys_of_index(batch, i, collection, collection.indexes[i], object, primary_key, message));
  }
  return {};
}

Status index_keys_of_stored_record(IndexKeyBatch& batch, const TreeStore& store, const Collection& collection,
                                   ByteView record, ByteView primary_key) {
  // The message is filled only when the record itself could not be read. Other failures, such as
  // an index on an unknown field, leave it empty and keep their own error instead of being
  // reported as damage.
  std::string message;
  Status keys = index_keys_of_object(batch, collection, ObjectFields::of_record(record), primary_key, &message);
  if (!keys && !message.empty()) return fail(object_error(store, collection.name, message));
  return keys;
}

ByteView index_entry_value(const Index& index, ByteView primary_key) {
  return index.unique ? primary_key : ByteView();
}

Status index_entries_of_object(const Collection& collection, const Index& index, const ObjectEntries& object,
                               ByteView primary_key, std::vector<IndexEntry>& out) {
  std::vector<const Value*> slots(collection.fields.size(), nullptr);
  for (size_t p = 0; p < collection.fields.size(); ++p)
    slots[p] = object_get_field(object, collection.fields[p].name);
  // The batch serves this one index, so its entries are tagged with position 0 whatever the
  // index's place in the collection. Its keys are copied out because the batch ends with the call.
  IndexKeyBatch batch;
  TAMSOR_TRY(index_keys_of_index(batch, 0, collection, index, ObjectFields::of_values(slots), primary_key, nullptr));
  const ByteView value = index_entry_value(index, primary_key);
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    const ByteView key = batch.key(i);
    out.push_back(
        IndexEntry{std::vector<uint8_t>(key.begin(), key.end()), std::vector<uint8_t>(value.begin(), value.end())});
  }
  return {};
}

}  // namespace tamsor
