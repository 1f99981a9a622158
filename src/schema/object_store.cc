#include "schema/object_store.h"

#include <algorithm>
#include <format>

#include "format/node_layout.h"
#include "format/object/typed_decode.h"
#include "format/page_ref.h"
#include "schema/bind_layout.h"
#include "schema/index_entries.h"
#include "schema/store_decode.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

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

const Index& index_at(const Collection& collection, size_t position) { return collection.indexes[position]; }

// The entry keys of one index for a field read from a record: straight
// from the view for scalars, through a decoded value otherwise.
Status index_keys_of_view(IndexKeyBatch& batch, size_t i, const Index& index, const Field& field,
                          const FieldView& view, ByteView primary_key, std::string* message) {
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

// The checks of one object against the file's limits, before anything is
// written: the primary key's length, the record's, the index keys'.
Status check_object_limits(const Collection& collection, const PreparedObject& object, size_t limit) {
  if (object.primary_key_bytes.size() > limit) return fail(key_too_long_error(collection, limit));
  if (object.record.size() >= kValueLengthLimit) {
    return fail(Error::invalid_argument(std::format("an object of `{}` is 4 GiB long or more", collection.name)));
  }
  const IndexKeyBatch& keys = *object.index_keys;
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    if (keys.key(i).size() > limit) return fail(key_too_long_error(collection, limit));
  }
  return {};
}

// The counter value a stored object leaves staged, if any: the drawn
// number's successor, or past an explicit key that reaches the counter
// when the object is new.
Result<std::optional<uint64_t>> counter_to_stage(const CollectionContext& context, const PreparedObject& object,
                                                 const ReplacedRecord& replaced) {
  if (object.counter_use == CounterUse::Drawn) return std::optional<uint64_t>(object.counter_number);
  if (object.counter_use != CounterUse::Explicit || replaced.kind != ReplacedRecord::Kind::NothingReplaced ||
      object.explicit_key_negative)
    return std::optional<uint64_t>();
  TAMSOR_ASSIGN_OR_RETURN(uint64_t counter, read_auto_increment_counter(context));
  // A key of 2^63 - 1 leaves the counter at 2^63: exhausted, not wrapped.
  if (object.counter_number >= counter) return std::optional<uint64_t>(object.counter_number + 1);
  return std::optional<uint64_t>();
}

// An insert's write of its record; a taken primary key is refused.
Status insert_new_record(const CollectionContext& context, const PreparedObject& object) {
  WriteTxn& txn = context.txn;
  const CollectionNames& names = context.names();
  TAMSOR_TRY(check_poisoned(txn));
  TAMSOR_TRY(txn.store_pending(names.record_tree));
  TAMSOR_ASSIGN_OR_RETURN(
      bool inserted, txn.put_in_tree(as_bytes(names.record_tree), object.primary_key_bytes, object.record, false));
  if (!inserted) {
    return fail(Error::duplicate_key(std::format("`{}` already holds an object with the primary key {}",
                                                 context.collection().name, object.primary_key.debug_text())));
  }
  return {};
}

}  // namespace

bool batch_holds(const IndexKeyBatch& batch, size_t index_position, ByteView key) {
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    if (batch.entries[i].index_position != index_position) continue;
    ByteView k = batch.key(i);
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin())) return true;
  }
  return false;
}

Status check_poisoned(const WriteTxn& txn) {
  if (txn.instance()->failed()) return fail(Error::sync_failed(txn.instance()->path()));
  return {};
}

size_t key_limit(const WriteTxn& txn) { return node_page::max_key_length(txn.store().pager->page_size()); }

Result<std::shared_ptr<const LayoutBinding>> bind_class(const CollectionContext& context, const LayoutShape& layout) {
  return bind_layout(context.txn, context.schema, context.position, layout);
}

Error invalid_object_error(const Collection& collection, std::string_view message) {
  return Error::invalid_argument(std::format("an object of `{}`: {}", collection.name, message));
}

Error key_too_long_error(const Collection& collection, size_t limit) {
  return Error::invalid_argument(std::format(
      "an object of `{}` has a key or an indexed value too long for the file's keys, which are at most {} bytes",
      collection.name, limit));
}

const Value& absent_field_index_value(const Field& field) {
  static const Value kNull;
  return field.default_value ? *field.default_value : kNull;
}

CodecResult<std::optional<FieldView>> read_record_field(ByteView record, std::span<const FieldOffset> offsets,
                                                        size_t position, const FieldType& type) {
  auto pair = std::ranges::find(offsets, position, &FieldOffset::position);
  if (pair == offsets.end()) return std::optional<FieldView>();
  auto view = read_scalar_view_at(record, pair->offset, type);
  if (!view) return codec_fail(view.error());
  return std::optional<FieldView>(*view);
}

Status index_keys_of_object(IndexKeyBatch& batch, const Collection& collection, const ObjectFields& object,
                            ByteView primary_key, std::string* message) {
  for (size_t i = 0; i < collection.indexes.size(); ++i) {
    const Index& index = collection.indexes[i];
    auto field = std::ranges::find(collection.fields, index.field_id, &Field::id);
    if (field == collection.fields.end())
      return fail(Error::internal("an index is on a field its collection does not have"));
    const size_t position = static_cast<size_t>(field - collection.fields.begin());
    if (object.from_values) {
      const Value* slot = object.values[position];
      const Value& value = slot != nullptr && !slot->is_null() ? *slot : absent_field_index_value(*field);
      TAMSOR_TRY(index_keys_of_value(batch, i, index.unique, value, primary_key));
      continue;
    }
    CodecResult<std::optional<FieldView>> view =
        object.has_offsets && is_scalar(field->type)
            ? read_record_field(object.record, object.offsets, position, field->type)
            : find_record_field(object.record, field->id);
    if (!view) return unreadable_record(view.error(), message);
    if (*view) {
      TAMSOR_TRY(index_keys_of_view(batch, i, index, *field, **view, primary_key, message));
      continue;
    }
    if (!field->optional && !field->default_value) return unreadable_record(kRecordLacksRequired, message);
    TAMSOR_TRY(index_keys_of_value(batch, i, index.unique, absent_field_index_value(*field), primary_key));
  }
  return {};
}

Status index_keys_of_record(IndexKeyBatch& batch, const Collection& collection, ByteView record, ByteView primary_key,
                            std::string& message) {
  return index_keys_of_object(batch, collection, ObjectFields::of_record(record), primary_key, &message);
}

bool unique_entries_changed(const IndexKeyBatch& new_keys, const IndexKeyBatch& replaced_keys,
                            const Collection& collection) {
  for (size_t i = 0; i < new_keys.entries.size(); ++i) {
    const size_t position = new_keys.entries[i].index_position;
    if (!index_at(collection, position).unique) continue;
    if (!batch_holds(replaced_keys, position, new_keys.key(i))) return true;
  }
  return false;
}

Result<uint64_t> read_auto_increment_counter(const CollectionContext& context) {
  const std::string& key = context.names().counter_key;
  std::optional<uint64_t> counter;
  bool bad_length = false;
  TAMSOR_TRY(context.txn.visit(as_bytes(kMetaTreeName), as_bytes(key), [&](ByteView value) -> Status {
    if (value.size() != 8) {
      bad_length = true;
    } else {
      counter = load_u64_le(value.data());
    }
    return {};
  }));
  if (bad_length) {
    return fail(context.txn.corrupted(
        std::format("the auto-increment counter of `{}` is not 8 bytes long", context.collection().name)));
  }
  return counter.value_or(1);
}

Status check_counter_left(const Collection& collection, uint64_t counter) {
  if (counter > kLastAutoIncrement) {
    return fail(Error::invalid_argument(std::format("`{}` has used every auto-increment number", collection.name)));
  }
  return {};
}

Result<uint64_t> draw_auto_increment(const CollectionContext& context) {
  TAMSOR_ASSIGN_OR_RETURN(uint64_t counter, read_auto_increment_counter(context));
  TAMSOR_TRY(check_counter_left(context.collection(), counter));
  return counter;
}

Status stage_auto_increment_counter(WriteTxn& txn, ByteView counter_key, uint64_t value) {
  TAMSOR_TRY(check_poisoned(txn));
  const size_t limit = key_limit(txn);
  if (counter_key.size() > limit) {
    return fail(Error::invalid_argument(
        std::format("a key is at most {} bytes long with this page size, not {}", limit, counter_key.size())));
  }
  uint8_t bytes[8];
  store_u64_le(bytes, value);
  txn.set_pending(kMetaTreeName, counter_key, ByteView(bytes, 8));
  return {};
}

Status undo_record_write(const CollectionContext& context, ByteView primary_key, const ReplacedRecord& replaced) {
  const ByteView tree = as_bytes(context.names().record_tree);
  switch (replaced.kind) {
    case ReplacedRecord::Kind::NothingReplaced: {
      TAMSOR_TRY(context.txn.delete_key(tree, primary_key, DeleteMode::Unconditional));
      return {};
    }
    case ReplacedRecord::Kind::KeptCopy: return context.txn.put(tree, primary_key, replaced.copy);
    case ReplacedRecord::Kind::UniquesUnchanged: break;
  }
  return fail(Error::internal("a replacement was refused after nothing could refuse it"));
}

Result<const Index*> find_unique_conflict(const CollectionContext& context, ByteView primary_key,
                                          const IndexKeyBatch& keys, const IndexKeyBatch& replaced_keys) {
  const Collection& collection = context.collection();
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    const size_t position = keys.entries[i].index_position;
    const Index& index = index_at(collection, position);
    if (!index.unique) continue;
    const ByteView key = keys.key(i);
    if (batch_holds(replaced_keys, position, key)) continue;
    bool other = false;
    TAMSOR_TRY(
        context.txn.visit(as_bytes(context.names().index_trees[position]), key, [&](ByteView holder) -> Status {
          other =
              !(holder.size() == primary_key.size() && std::equal(holder.begin(), holder.end(), primary_key.begin()));
          return {};
        }));
    if (other) return &index;
  }
  return nullptr;
}

Error unique_conflict_error(const Collection& collection, const Index& index) {
  const Field* field = collection.field_by_id(index.field_id);
  return Error::duplicate_key(std::format("another object of `{}` holds this value of its unique field `{}`",
                                          collection.name, field ? field->name : std::string()));
}

Status move_index_entries(const CollectionContext& context, ByteView primary_key, const IndexKeyBatch& keys,
                          const IndexKeyBatch& replaced_keys) {
  const Collection& collection = context.collection();
  const CollectionNames& names = context.names();
  for (size_t i = 0; i < replaced_keys.entries.size(); ++i) {
    const size_t position = replaced_keys.entries[i].index_position;
    const ByteView key = replaced_keys.key(i);
    if (batch_holds(keys, position, key)) continue;
    TAMSOR_TRY(context.txn.delete_key(as_bytes(names.index_trees[position]), key, DeleteMode::Unconditional));
  }
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    const size_t position = keys.entries[i].index_position;
    const ByteView key = keys.key(i);
    if (batch_holds(replaced_keys, position, key)) continue;
    const ByteView value = index_at(collection, position).unique ? primary_key : ByteView();
    TAMSOR_TRY(context.txn.put(as_bytes(names.index_trees[position]), key, value));
  }
  return {};
}

Result<Value> insert_record(const CollectionContext& context, ByteView record, std::span<const FieldOffset> offsets,
                            std::vector<uint8_t>& primary_key_bytes, Value primary_key, CounterUse counter_use,
                            uint64_t counter_number, StoreMode mode) {
  ObjectScratch& scratch = object_scratch(context.txn);
  KeyBatchLoan keys(scratch.new_keys);
  const Collection& collection = context.collection();
  keys->bytes.reserve(48 * collection.indexes.size());
  keys->entries.reserve(collection.indexes.size());

  auto result = [&]() -> Result<Value> {
    TAMSOR_TRY(index_keys_of_object(*keys, collection, ObjectFields::of_record(record, offsets), primary_key_bytes,
                                    nullptr));
    PreparedObject object;
    object.counter_use = counter_use;
    object.counter_number = counter_number;
    object.primary_key = std::move(primary_key);
    object.primary_key_bytes = primary_key_bytes;
    object.record = record;
    object.index_keys = &*keys;
    if (counter_use == CounterUse::Explicit) object.explicit_key_negative = object.primary_key.as_int() < 0;
    return store_object(context, object, mode);
  }();
  recycle_buffer(primary_key_bytes, scratch.primary_key);
  return result;
}

Result<Value> store_object(const CollectionContext& context, PreparedObject& object, StoreMode mode) {
  WriteTxn& txn = context.txn;
  const Collection& collection = context.collection();
  const CollectionNames& names = context.names();
  const ByteView record_tree = as_bytes(names.record_tree);
  const ByteView pk = object.primary_key_bytes;
  const IndexKeyBatch& keys = *object.index_keys;
  TAMSOR_TRY(check_object_limits(collection, object, key_limit(txn)));

  ObjectScratch& scratch = object_scratch(txn);
  KeyBatchLoan replaced_keys(scratch.replaced_keys);
  ReplacedRecord replaced;

  if (mode == StoreMode::Put) {
    TAMSOR_TRY(check_poisoned(txn));
    std::string message;
    auto check_replaced = [&](ByteView stored) -> Status {
      TAMSOR_TRY(index_keys_of_record(*replaced_keys, collection, stored, pk, message));
      if (unique_entries_changed(keys, *replaced_keys, collection)) {
        replaced.kind = ReplacedRecord::Kind::KeptCopy;
        replaced.copy.assign(stored.begin(), stored.end());
      } else {
        replaced.kind = ReplacedRecord::Kind::UniquesUnchanged;
      }
      return {};
    };
    Status written;
    if (const std::vector<uint8_t>* pending = txn.pending_value(record_tree, pk)) {
      const std::vector<uint8_t> stored = *pending;
      written = check_replaced(stored);
      if (written) written = txn.put(record_tree, pk, object.record);
    } else {
      auto put = txn.put_in_tree(record_tree, pk, object.record, true, check_replaced);
      if (!put) written = fail(std::move(put).error());
    }
    if (!written) {
      if (!message.empty()) return fail(object_error(txn, collection.name, message));
      return fail(std::move(written).error());
    }
  }

  // Once a put has written its record, a refusal puts the record back.
  auto refuse = [&](Error error) -> Result<Value> {
    if (mode == StoreMode::Put) TAMSOR_TRY(undo_record_write(context, pk, replaced));
    return fail(std::move(error));
  };

  auto counter = counter_to_stage(context, object, replaced);
  if (!counter) return refuse(std::move(counter).error());
  auto conflict = find_unique_conflict(context, pk, keys, *replaced_keys);
  if (!conflict) return refuse(std::move(conflict).error());
  if (*conflict) return refuse(unique_conflict_error(collection, **conflict));
  if (mode == StoreMode::Insert) TAMSOR_TRY(insert_new_record(context, object));
  TAMSOR_TRY(move_index_entries(context, pk, keys, *replaced_keys));
  if (*counter) TAMSOR_TRY(stage_auto_increment_counter(txn, as_bytes(names.counter_key), **counter));
  return std::move(object.primary_key);
}

ObjectScratch& object_scratch(WriteTxn& txn) {
  if (!txn.scratch()) txn.keep_scratch(std::make_shared<ObjectScratch>());
  return *txn.scratch();
}

}  // namespace tamsor
