/*
 * Turns a list of field changes, or a delete, into one record change followed by the matching
 * index entry changes. An update encodes the key, then lets the tree call run_update with the
 * stored bytes; it decodes them, applies the changes, encodes the new record and leaves both sets
 * of index keys in an UpdateContext. update_stored_object then checks unique values and moves the
 * entries, in that order, because the check can still put the old record back. A delete captures
 * the old keys from the record as it goes and then removes their entries. The public functions
 * wrap these two paths in run_operation.
 */
#include "schema/object_update.h"

#include <algorithm>
#include <format>

#include "format/object/typed_decode.h"
#include "format/object/value_writer.h"
#include "schema/object_insert.h"
#include "schema/object_scratch.h"
#include "schema/store_decode.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

// What the update callback works with.
struct UpdateContext {
  // Where the stored record was read, for the error of one that does not
  // decode.
  const TreeStore& store;
  const Collection& collection;
  const std::vector<uint64_t>& field_order;
  LinkLookup links;
  // Taken out by the first run of the callback.
  std::vector<FieldChange> changes;
  size_t key_limit = 0;
  // A view of the caller's key buffer, which must keep its contents until the index entries have
  // been moved.
  ByteView primary_key;
  // What the undo of a refused rewrite needs: a copy of the old record when
  // the rewrite changed a unique value.
  ReplacedRecord replaced;
  // update_in_tree reports only whether the key was found; this flag tells a rewritten record from
  // one whose bytes came out the same.
  bool rewritten = false;
  // Both batches are references because update_stored_object reads them after the callback has
  // returned.
  IndexKeyBatch& new_keys;
  IndexKeyBatch& replaced_keys;
};

// All of a transaction's object buffers, taken out for one update.
ObjectScratch take_update_buffers(ObjectScratch& holder) {
  // Each buffer taken here has its counterpart in recycle_update_buffers; a buffer added to one
  // must be added to the other.
  ObjectScratch out;
  out.record = take_buffer(holder.record);
  out.offsets = take_buffer(holder.offsets);
  out.primary_key = take_buffer(holder.primary_key);
  out.new_keys = take_key_buffers(holder.new_keys);
  out.replaced_keys = take_key_buffers(holder.replaced_keys);
  out.completed = take_buffer(holder.completed);
  out.completed_offsets = take_buffer(holder.completed_offsets);
  return out;
}

void recycle_update_buffers(ObjectScratch& b, ObjectScratch& holder) {
  recycle_buffer(b.record, holder.record);
  recycle_buffer(b.offsets, holder.offsets);
  recycle_buffer(b.primary_key, holder.primary_key);
  recycle_key_buffers(b.new_keys, holder.new_keys);
  recycle_key_buffers(b.replaced_keys, holder.replaced_keys);
  recycle_buffer(b.completed, holder.completed);
  recycle_buffer(b.completed_offsets, holder.completed_offsets);
}

// Works out the new record into `output` and the keys into the context, but writes to no tree
// itself.
Result<RewriteOutcome> run_update(ByteView stored, UpdateContext& context, std::vector<uint8_t>& output) {
  const Collection& collection = context.collection;
  auto decoded = decode_object_ordered(stored, collection.fields, context.field_order);
  if (!decoded) return fail(object_error(context.store, collection.name, decoded.error()));
  ObjectEntries& object = *decoded;
  // The values are moved out in the loop below, while the names stay in this list for the check on
  // defaults further down. The context's list is left empty, so another run would apply no
  // changes.
  std::vector<FieldChange> changes = std::move(context.changes);
  context.changes.clear();
  for (FieldChange& change : changes) {
    // Changes apply in list order, so when a name occurs twice the last one wins: a = 1 followed
    // by a = 2 stores 2.
    FieldSearch at = object_find_field(object, change.first);
    if (at.found) {
      object[at.index].value = std::move(change.second);
    } else {
      // Inserting at the index the search gave keeps the entries in the order that later searches
      // rely on.
      object.insert(object.begin() + static_cast<ptrdiff_t>(at.index),
                    ObjectEntry{EntryName(change.first), std::move(change.second)});
    }
  }

  // The slots are pointers, matched only after the last insert, since an insert can move the
  // entries of `object`.
  ObjectSlots fields = match_object_fields(object, collection, context.field_order);
  std::vector<const Value*>& slots = fields.slots;

  // An optional field with a default that the stored record leaves out
  // decodes to its default; unless a change names it, it stays left out,
  // so that an update that changes nothing rewrites nothing.
  for (size_t p = 0; p < collection.fields.size(); ++p) {
    const Field& field = collection.fields[p];
    if (!field.optional || !field.default_value || slots[p] == nullptr) continue;
    if (std::ranges::any_of(changes, [&](const FieldChange& c) { return c.first == field.name; })) continue;
    auto stored_field = find_record_field(stored, field.id);
    // Clearing the slot acts on `fields` too, because `slots` refers into it, so the record and
    // the index keys below both see the field as absent. A failed lookup leaves the slot alone.
    if (stored_field && !*stored_field) slots[p] = nullptr;
  }

  TAMSOR_TRY(write_object_record(collection, object, fields, context.links, output));
  TAMSOR_TRY(index_keys_of_object(context.new_keys, collection, ObjectFields::of_values(slots), context.primary_key,
                                  nullptr));

  // Leaving here keeps `rewritten` false, so the caller skips the unique check and the index
  // entries and still reports the object as found.
  if (output.size() == stored.size() && std::equal(output.begin(), output.end(), stored.begin()))
    return RewriteOutcome::Unchanged;
  TAMSOR_TRY(check_record_limits(collection, output, context.new_keys, context.key_limit));
  TAMSOR_TRY(
      index_keys_of_stored_record(context.replaced_keys, context.store, collection, stored, context.primary_key));
  // The old bytes are copied only when the unique check could refuse. Changing a unique value from
  // 5 to 6 keeps a copy; changing only a field outside unique indexes does not.
  if (unique_entries_changed(context.new_keys, context.replaced_keys, collection)) {
    context.replaced.kind = ReplacedRecord::Kind::KeptCopy;
    context.replaced.copy.assign(stored.begin(), stored.end());
  } else {
    context.replaced.kind = ReplacedRecord::Kind::UniquesUnchanged;
  }
  context.rewritten = true;
  return RewriteOutcome::Changed;
}

Result<bool> update_stored_object(const CollectionContext& context, const Value& key,
                                  std::vector<FieldChange> changes) {
  WriteTxn& txn = context.txn;
  const Collection& collection = context.collection();
  if (const Field* key_field = collection.key_field()) {
    for (const FieldChange& change : changes) {
      // Naming the key field with its present value is allowed: for key 7, a change to 7 passes
      // and a change to 8 is refused.
      if (change.first == key_field->name && !(change.second == key)) {
        return fail(Error::invalid_argument(std::format(
            "an update of an object of `{}` cannot change its primary key; delete the object and insert it again",
            collection.name)));
      }
    }
  }
  if (context.field_order().size() != collection.fields.size())
    return fail(Error::internal("a collection has no order of its fields"));
  ObjectScratch& holder = object_scratch(txn);
  ObjectScratch b = take_update_buffers(holder);
  // The steps run in a lambda so that an early return from any of them still reaches the recycling
  // of the buffers below.
  auto result = [&]() -> Result<bool> {
    TAMSOR_TRY(encode_primary_key(collection, key, b.primary_key));
    TAMSOR_TRY(txn.check_key_length(b.primary_key));
    UpdateContext update{txn,
                         collection,
                         context.field_order(),
                         context.schema.link_lookup(),
                         std::move(changes),
                         txn.key_limit(),
                         b.primary_key,
                         {},
                         false,
                         b.new_keys,
                         b.replaced_keys};
    TAMSOR_ASSIGN_OR_RETURN(bool found, txn.update_in_tree(as_bytes(context.names().record_tree), b.primary_key,
                                                           b.record, [&](ByteView stored, std::vector<uint8_t>& out) {
                                                             return run_update(stored, update, out);
                                                           }));
    // Gives false for a missing object and true for one that was found but needed no rewrite.
    if (!found || !update.rewritten) return found;
    TAMSOR_TRY(check_unique_values(context, b.primary_key, b.new_keys, b.replaced_keys, &update.replaced));
    TAMSOR_TRY(move_index_entries(context, b.primary_key, b.new_keys, b.replaced_keys));
    return true;
  }();
  recycle_update_buffers(b, holder);
  return result;
}

Result<bool> delete_stored_object(const CollectionContext& context, const Value& key) {
  WriteTxn& txn = context.txn;
  const Collection& collection = context.collection();
  ObjectScratch& holder = object_scratch(txn);
  ScratchLoan<uint8_t> pk(holder.primary_key);
  KeyBatchLoan keys(holder.replaced_keys);
  TAMSOR_TRY(encode_primary_key(collection, key, *pk));
  TAMSOR_TRY(txn.check_key_length(*pk));
  // The old entries can be computed only from the record's bytes, so this runs as the delete's
  // visitor; the keys stay in the batch for the step after it.
  auto capture = [&](ByteView stored) -> Status {
    return index_keys_of_stored_record(*keys, txn, collection, stored, *pk);
  };
  TAMSOR_ASSIGN_OR_RETURN(
      bool existed, txn.delete_in_tree(as_bytes(context.names().record_tree), *pk, DeleteMode::WithVisitor, capture));
  if (!existed) return false;
  // The deleted object's entries move to an object that has none.
  const IndexKeyBatch none;
  TAMSOR_TRY(move_index_entries(context, *pk, none, *keys));
  return true;
}

}  // namespace

Result<bool> update_object(const CollectionContext& context, const Value& key, std::vector<FieldChange> changes) {
  return context.txn.run_operation(
      [&]() -> Result<bool> { return update_stored_object(context, key, std::move(changes)); });
}

Result<bool> update_object(const CollectionContext& context, const LayoutShape& layout, const Value& key,
                           std::vector<FieldChange> changes) {
  return context.txn.run_operation([&]() -> Result<bool> {
    // The binding itself is not used; only its refusal matters, and it has to come before the
    // update starts.
    TAMSOR_TRY(bind_class(context, layout));
    return update_stored_object(context, key, std::move(changes));
  });
}

Result<bool> delete_object_by_key(const CollectionContext& context, const Value& key) {
  return context.txn.run_operation([&]() -> Result<bool> { return delete_stored_object(context, key); });
}

Result<bool> update_object(WriteTxn& txn, std::string_view collection, const LayoutShape& layout, const Value& key,
                           std::vector<FieldChange> changes) {
  // The inner update_object enters run_operation again, nested in the one that covers the lookup.
  return run_on_collection(txn, collection, [&](const CollectionContext& context) {
    return update_object(context, layout, key, std::move(changes));
  });
}

Result<bool> delete_object_by_key(WriteTxn& txn, std::string_view collection, const Value& key) {
  return run_on_collection(txn, collection,
                           [&](const CollectionContext& context) { return delete_object_by_key(context, key); });
}

}  // namespace tamsor
