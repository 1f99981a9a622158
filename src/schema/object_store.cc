/*
 * Stores one object with its index entries and auto-increment counter, and holds the helpers for
 * those steps. An insert checks unique values first and writes its record afterwards, so a refusal
 * there has nothing to undo. A put writes its record first, because that same descent yields the
 * old record, and puts the old state back if a unique value turns out to be taken. Index entries
 * move next and the counter is staged last. Once something is written and not undone,
 * fault_after_change keeps a later refusal from looking like a harmless one.
 */
#include "schema/object_store.h"

#include <algorithm>
#include <format>

#include "format/object/counter.h"
#include "format/page_ref.h"
#include "schema/bind_layout.h"
#include "schema/index_entries.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

const Index& index_at(const Collection& collection, size_t position) { return collection.indexes[position]; }

// The checks of one object against the file's limits, before anything is
// written: the primary key's length, the record's, the index keys'.
Status check_object_limits(const Collection& collection, const PreparedObject& object, size_t limit) {
  if (object.primary_key_bytes.size() > limit) {
    return fail(key_too_long_error(LongKeySource::Object, collection.name, limit));
  }
  return check_record_limits(collection, object.record, *object.index_keys, limit);
}

// The counter value a stored object leaves staged, if any: the drawn
// number's successor, or past an explicit key that reaches the counter
// when the object is new.
Result<std::optional<uint64_t>> counter_to_stage(const CollectionContext& context, const PreparedObject& object,
                                                 const ReplacedRecord& replaced) {
  // counter_number has two meanings: for a drawn key it is already the value to stage, while for
  // an explicit key it is the key itself and gets its 1 added below. An explicit key that replaces
  // an existing object leaves the counter alone.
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
  // The final false makes the tree keep an existing record and report it through `inserted`, so no
  // separate lookup is needed before the write.
  TAMSOR_ASSIGN_OR_RETURN(bool inserted, context.txn.put_in_tree(as_bytes(context.names().record_tree),
                                                                 object.primary_key_bytes, object.record, false));
  if (!inserted) {
    return fail(Error::duplicate_key(std::format("`{}` already holds an object with the primary key {}",
                                                 context.collection().name, object.primary_key.debug_text())));
  }
  return {};
}

// A put's write of its record. The stored record it replaces is read in
// the same descent: its index keys go into `replaced_keys`, and what the
// undo of a refusal needs into the result.
Result<ReplacedRecord> put_record(const CollectionContext& context, const PreparedObject& object,
                                  IndexKeyBatch& replaced_keys) {
  const Collection& collection = context.collection();
  ReplacedRecord replaced;
  auto check_replaced = [&](ByteView stored) -> Status {
    TAMSOR_TRY(index_keys_of_stored_record(replaced_keys, context.txn, collection, stored, object.primary_key_bytes));
    // The old record is copied only when the new object brings a unique key the old one lacked.
    // Otherwise find_unique_conflict skips every unique key, no conflict can arise, and the undo
    // that would need the copy is never called.
    if (unique_entries_changed(*object.index_keys, replaced_keys, collection)) {
      replaced.kind = ReplacedRecord::Kind::KeptCopy;
      replaced.copy.assign(stored.begin(), stored.end());
    } else {
      replaced.kind = ReplacedRecord::Kind::UniquesUnchanged;
    }
    return {};
  };
  TAMSOR_TRY(context.txn.put_in_tree(as_bytes(context.names().record_tree), object.primary_key_bytes, object.record,
                                     true, check_replaced));
  return replaced;
}

// Puts the record tree back as it was before a put or an update wrote the
// record, so that a refusal leaves the transaction as it was.
Status undo_record_write(const CollectionContext& context, ByteView primary_key, const ReplacedRecord& replaced) {
  // A put that created the object is undone by deleting it, and one that replaced a record by
  // writing the old bytes back. Index entries need no undo, since the unique check runs before any
  // of them is moved.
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

// The first unique index for which one of `keys` that `replaced_keys` does
// not hold belongs to another object, or nullptr.
Result<const Index*> find_unique_conflict(const CollectionContext& context, ByteView primary_key,
                                          const IndexKeyBatch& keys, const IndexKeyBatch& replaced_keys) {
  const Collection& collection = context.collection();
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    const size_t position = keys.entries[i].index_position;
    const Index& index = index_at(collection, position);
    if (!index.unique) continue;
    const ByteView key = keys.key(i);
    // A key the replaced record already had is this object's own entry, so looking it up could
    // find no other holder. For an insert `replaced_keys` is empty and each unique key is looked
    // up.
    if (batch_holds(replaced_keys, position, key)) continue;
    bool other = false;
    TAMSOR_TRY(
        context.txn.visit(as_bytes(context.names().index_trees[position]), key, [&](ByteView holder) -> Status {
          // `other` stays false when the index has no such key. An entry that names this same
          // primary key is no conflict either, so an insert of a taken primary key falls through
          // to insert_new_record and is refused there.
          other =
              !(holder.size() == primary_key.size() && std::equal(holder.begin(), holder.end(), primary_key.begin()));
          return {};
        }));
    if (other) return &index;
  }
  return nullptr;
}

// Error::DuplicateKey for a value of `index` that another object holds.
Error unique_conflict_error(const Collection& collection, const Index& index) {
  const Field* field = collection.field_by_id(index.field_id);
  return Error::duplicate_key(std::format("another object of `{}` holds this value of its unique field `{}`",
                                          collection.name, field ? field->name : std::string()));
}

// The order of steps matters. Limits come before the first write, so a too long key or record
// leaves nothing behind. The counter is read after put_record, because only then is it known
// whether a put replaced something, and it is staged at the very end, so that a refused object
// uses up no number.
Result<Value> store_prepared_object(const CollectionContext& context, PreparedObject& object, StoreMode mode) {
  const Collection& collection = context.collection();
  const ByteView pk = object.primary_key_bytes;
  const IndexKeyBatch& keys = *object.index_keys;
  TAMSOR_TRY(check_object_limits(collection, object, context.txn.key_limit()));

  KeyBatchLoan replaced_keys(object_scratch(context.txn).replaced_keys);
  ReplacedRecord replaced;
  if (mode == StoreMode::Put) {
    TAMSOR_ASSIGN_OR_RETURN(replaced, put_record(context, object, *replaced_keys));
  }
  auto counter = counter_to_stage(context, object, replaced);
  if (!counter) {
    // A put's record is written by now.
    return fail(mode == StoreMode::Put ? fault_after_change(std::move(counter).error()) : std::move(counter).error());
  }
  // Passing `replaced` tells the check that the record is already in the tree and must be taken
  // out again on a conflict. An insert passes nullptr, as it has written nothing yet.
  TAMSOR_TRY(check_unique_values(context, pk, keys, *replaced_keys, mode == StoreMode::Put ? &replaced : nullptr));
  if (mode == StoreMode::Insert) TAMSOR_TRY(insert_new_record(context, object));
  TAMSOR_TRY(move_index_entries(context, pk, keys, *replaced_keys));
  if (*counter)
    TAMSOR_TRY(stage_auto_increment_counter(context.txn, as_bytes(context.names().counter_key), **counter));
  // The key value is moved out, so the caller's PreparedObject no longer holds it after a success.
  return std::move(object.primary_key);
}

}  // namespace

// Two entries match only when both index position and bytes agree, since equal values in two
// different indexes give separate entries. The scan is linear, and callers run it once per key of
// the other batch.
bool batch_holds(const IndexKeyBatch& batch, size_t index_position, ByteView key) {
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    if (batch.entries[i].index_position != index_position) continue;
    ByteView k = batch.key(i);
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin())) return true;
  }
  return false;
}

Result<std::shared_ptr<const LayoutBinding>> bind_class(const CollectionContext& context, const LayoutShape& layout) {
  return bind_layout(context.txn, context.schema, context.position, layout);
}

Error invalid_object_error(const Collection& collection, std::string_view message) {
  return Error::invalid_argument(std::format("an object of `{}`: {}", collection.name, message));
}

Status check_record_limits(const Collection& collection, ByteView record, const IndexKeyBatch& keys, size_t limit) {
  if (record.size() >= kValueLengthLimit) {
    return fail(Error::invalid_argument(std::format("an object of `{}` is 4 GiB long or more", collection.name)));
  }
  // The limit applies to each index key by itself, not to the batch's total. The primary key is
  // not looked at here; check_object_limits does that for a store.
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    if (keys.key(i).size() > limit) return fail(key_too_long_error(LongKeySource::Object, collection.name, limit));
  }
  return {};
}

// The comparison goes one way: a unique key that only the old record had does not count, because
// giving up a value cannot conflict with another object.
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
  // The outer optional tells whether the counter's key was found and the inner result whether its
  // bytes decoded. A missing key is normal and gives the absent value, while undecodable bytes are
  // reported as corruption.
  std::optional<CodecResult<uint64_t>> counter;
  TAMSOR_TRY(context.txn.visit(as_bytes(kMetaTreeName), as_bytes(key), [&](ByteView value) -> Status {
    counter = decode_auto_increment_counter(value);
    return {};
  }));
  if (!counter) return kAbsentAutoIncrementCounter;
  if (!*counter) {
    return fail(context.txn.corrupted(
        std::format("the auto-increment counter of `{}` is not 8 bytes long", context.collection().name)));
  }
  return **counter;
}

Status check_counter_left(const Collection& collection, uint64_t counter) {
  // A counter equal to kLastAutoIncrement can still be drawn; only one past it is refused.
  if (counter > kLastAutoIncrement) {
    return fail(Error::invalid_argument(std::format("`{}` has used every auto-increment number", collection.name)));
  }
  return {};
}

// Drawing only reads. The number is used up when store_prepared_object stages its successor, so
// two draws with no store between them return the same number.
Result<uint64_t> draw_auto_increment(const CollectionContext& context) {
  TAMSOR_ASSIGN_OR_RETURN(uint64_t counter, read_auto_increment_counter(context));
  TAMSOR_TRY(check_counter_left(context.collection(), counter));
  return counter;
}

Status stage_auto_increment_counter(WriteTxn& txn, ByteView counter_key, uint64_t value) {
  // The counter is staged after the object's record and entries are
  // written, where a refusal would leave them behind; its key ("next/" and
  // an id) is far shorter than any file's keys, so a longer one is the
  // engine's fault, not a refusal of the caller's input.
  if (!txn.check_key_length(counter_key)) return fail(Error::internal("an auto-increment counter's key is too long"));
  const AutoIncrementCounterBytes bytes = encode_auto_increment_counter(value);
  txn.set_pending(kMetaTreeName, counter_key, bytes);
  return {};
}

// A refusal tells the caller that the transaction is as it was, which no longer holds once a write
// remains in it. Such an error becomes Internal with its text kept, and errors that are not
// refusals pass through unchanged.
Error fault_after_change(Error error) {
  if (!error.is_refusal()) return error;
  return Error::internal(std::format("a step after an object's first write was refused: {}", error.text()));
}

// Only the difference between the two batches touches the trees. If a field goes from A to B while
// another index's key stays C, A is deleted, B is put and C is left alone. An insert has no
// replaced keys, so each of its keys is put. Unique values must have been checked before, as this
// function does not look for another holder.
Status move_index_entries(const CollectionContext& context, ByteView primary_key, const IndexKeyBatch& keys,
                          const IndexKeyBatch& replaced_keys) {
  const Collection& collection = context.collection();
  const CollectionNames& names = context.names();
  // The lambda gathers every early return, so that each failure goes through fault_after_change:
  // the record is already written at this point.
  Status moved = [&]() -> Status {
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
      const ByteView value = index_entry_value(index_at(collection, position), primary_key);
      TAMSOR_TRY(context.txn.put(as_bytes(names.index_trees[position]), key, value));
    }
    return {};
  }();
  if (!moved) return fail(fault_after_change(std::move(moved).error()));
  return {};
}

// `written` is null when the record is not yet in the tree. Otherwise a conflict first restores
// the record tree and is then returned as an ordinary DuplicateKey refusal, while a failed lookup
// or a failed undo is treated as a fault after a change.
Status check_unique_values(const CollectionContext& context, ByteView primary_key, const IndexKeyBatch& keys,
                           const IndexKeyBatch& replaced_keys, const ReplacedRecord* written) {
  auto conflict = find_unique_conflict(context, primary_key, keys, replaced_keys);
  if (!conflict) {
    return fail(written != nullptr ? fault_after_change(std::move(conflict).error()) : std::move(conflict).error());
  }
  if (*conflict == nullptr) return {};
  if (written != nullptr) {
    if (Status undone = undo_record_write(context, primary_key, *written); !undone)
      return fail(fault_after_change(std::move(undone).error()));
  }
  return fail(unique_conflict_error(context.collection(), **conflict));
}

Result<Value> insert_record(const CollectionContext& context, EncodedObject object,
                            std::vector<uint8_t>& primary_key_bytes, StoreMode mode) {
  ObjectScratch& scratch = object_scratch(context.txn);
  KeyBatchLoan keys(scratch.new_keys);
  const Collection& collection = context.collection();
  // These are starting sizes, not limits: three indexes reserve 144 bytes and 3 entries, and
  // longer keys make the buffer grow. Buffers recycled from an earlier object may already be large
  // enough.
  keys->bytes.reserve(48 * collection.indexes.size());
  keys->entries.reserve(collection.indexes.size());

  // Running the steps in a lambda lets every outcome, early errors included, reach the recycling
  // of primary_key_bytes below.
  auto result = [&]() -> Result<Value> {
    TAMSOR_TRY(index_keys_of_object(*keys, collection, ObjectFields::of_record(object.record, object.offsets),
                                    primary_key_bytes, nullptr));
    PreparedObject prepared;
    prepared.counter_use = object.counter_use;
    prepared.counter_number = object.counter_number;
    // The sign has to be noted apart, because the counter is compared as unsigned: -1 would read
    // as 2^64 - 1, look far past any counter, and wrap to 0 when 1 is added. It is also read
    // before the next line moves the key away.
    prepared.explicit_key_negative = object.counter_use == CounterUse::Explicit && object.primary_key.as_int() < 0;
    prepared.primary_key = std::move(object.primary_key);
    // `prepared` borrows the key bytes, the record and the index keys, so these buffers must stay
    // untouched until store_object returns.
    prepared.primary_key_bytes = primary_key_bytes;
    prepared.record = object.record;
    prepared.index_keys = &*keys;
    return store_object(context, prepared, mode);
  }();
  // The caller's buffer goes back to the transaction's scratch set, so its contents must not be
  // used after this call.
  recycle_buffer(primary_key_bytes, scratch.primary_key);
  return result;
}

Result<Value> store_object(const CollectionContext& context, PreparedObject& object, StoreMode mode) {
  return context.txn.run_operation([&] { return store_prepared_object(context, object, mode); });
}

// The set is created once and then kept by the transaction, so the loans can hold references into
// it while an operation runs.
ObjectScratch& object_scratch(WriteTxn& txn) {
  if (!txn.scratch()) txn.keep_scratch(std::make_shared<ObjectScratch>());
  return *txn.scratch();
}

}  // namespace tamsor
