#include "schema/object_update.h"

#include <algorithm>
#include <format>

#include "format/object/typed_decode.h"
#include "format/object/value_writer.h"
#include "format/page_ref.h"
#include "schema/index_entries.h"
#include "schema/object_insert.h"
#include "schema/store_decode.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

Result<RewriteOutcome> run_update(ByteView stored, UpdateContext& context, std::vector<uint8_t>& output) {
  const Collection& collection = context.collection;
  auto decoded = decode_object_ordered(stored, collection.fields, context.field_order);
  if (!decoded) {
    context.message = decoded.error();
    return fail(Error::internal(decoded.error()));
  }
  ObjectEntries& object = *decoded;
  std::vector<FieldChange> changes = std::move(context.changes);
  context.changes.clear();
  for (FieldChange& change : changes) {
    FieldSearch at = object_find_field(object, change.first);
    if (at.found) {
      object[at.index].value = std::move(change.second);
    } else {
      object.insert(object.begin() + static_cast<ptrdiff_t>(at.index),
                    ObjectEntry{EntryName(change.first), std::move(change.second)});
    }
  }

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
    if (stored_field && !*stored_field) slots[p] = nullptr;
  }

  TAMSOR_TRY(write_object_record(collection, object, fields, context.links, output));
  TAMSOR_TRY(index_keys_of_object(context.new_keys, collection, ObjectFields::of_values(slots), context.primary_key,
                                  nullptr));

  if (output.size() == stored.size() && std::equal(output.begin(), output.end(), stored.begin()))
    return RewriteOutcome::Unchanged;
  if (output.size() >= kValueLengthLimit)
    return fail(Error::invalid_argument(std::format("an object of `{}` is 4 GiB long or more", collection.name)));
  for (size_t i = 0; i < context.new_keys.entries.size(); ++i) {
    if (context.new_keys.key(i).size() > context.key_limit)
      return fail(key_too_long_error(collection, context.key_limit));
  }
  TAMSOR_TRY(index_keys_of_record(context.replaced_keys, collection, stored, context.primary_key, context.message));
  if (unique_entries_changed(context.new_keys, context.replaced_keys, collection)) {
    context.replaced.kind = ReplacedRecord::Kind::KeptCopy;
    context.replaced.copy.assign(stored.begin(), stored.end());
  }
  context.rewritten = true;
  return RewriteOutcome::Changed;
}

}  // namespace

UpdateScratch take_update_buffers(ObjectScratch& holder) {
  UpdateScratch out;
  out.buffers.record = take_buffer(holder.record);
  out.buffers.offsets = take_buffer(holder.offsets);
  out.buffers.primary_key = take_buffer(holder.primary_key);
  out.buffers.new_keys = take_key_buffers(holder.new_keys);
  out.buffers.replaced_keys = take_key_buffers(holder.replaced_keys);
  out.buffers.completed = take_buffer(holder.completed);
  out.buffers.completed_offsets = take_buffer(holder.completed_offsets);
  return out;
}

void recycle_update_buffers(UpdateScratch& scratch, ObjectScratch& holder) {
  ObjectScratch& b = scratch.buffers;
  recycle_buffer(b.record, holder.record);
  recycle_buffer(b.offsets, holder.offsets);
  recycle_buffer(b.primary_key, holder.primary_key);
  recycle_key_buffers(b.new_keys, holder.new_keys);
  recycle_key_buffers(b.replaced_keys, holder.replaced_keys);
  recycle_buffer(b.completed, holder.completed);
  recycle_buffer(b.completed_offsets, holder.completed_offsets);
}

Result<bool> rewrite_object(WriteTxn& txn, std::string_view record_tree, ByteView primary_key,
                            std::vector<uint8_t>& output, UpdateContext& context) {
  TAMSOR_TRY(check_poisoned(txn));
  const ByteView tree_name = as_bytes(record_tree);
  if (const std::vector<uint8_t>* pending = txn.pending_value(tree_name, primary_key)) {
    const std::vector<uint8_t> stored = *pending;
    TAMSOR_ASSIGN_OR_RETURN(RewriteOutcome outcome, run_update(stored, context, output));
    if (outcome == RewriteOutcome::Changed) {
      if (output.size() >= kValueLengthLimit) {
        return fail(
            Error::invalid_argument(std::format("a value is less than 4 GiB long, not {} bytes", output.size())));
      }
      TAMSOR_TRY(txn.put(tree_name, primary_key, output));
    }
    return true;
  }
  const size_t limit = key_limit(txn);
  if (primary_key.size() > limit) {
    return fail(Error::invalid_argument(
        std::format("a key is at most {} bytes long with this page size, not {}", limit, primary_key.size())));
  }
  return txn.update_in_tree(tree_name, primary_key, output, [&](ByteView stored, std::vector<uint8_t>& out) {
    return run_update(stored, context, out);
  });
}

Result<bool> update_index_entries(const CollectionContext& context, ByteView primary_key, Result<bool> rewritten,
                                  UpdateContext& update) {
  WriteTxn& txn = context.txn;
  const Collection& collection = context.collection();
  if (!rewritten) {
    if (!update.message.empty()) return fail(object_error(txn, collection.name, update.message));
    return fail(std::move(rewritten).error());
  }
  if (!update.rewritten) return *rewritten;

  TAMSOR_ASSIGN_OR_RETURN(const Index* conflict,
                          find_unique_conflict(context, primary_key, update.new_keys, update.replaced_keys));
  if (conflict != nullptr) {
    TAMSOR_TRY(undo_record_write(context, primary_key, update.replaced));
    return fail(unique_conflict_error(collection, *conflict));
  }
  TAMSOR_TRY(move_index_entries(context, primary_key, update.new_keys, update.replaced_keys));
  return true;
}

Result<bool> update_object(const CollectionContext& context, const Value& key, std::vector<FieldChange> changes) {
  const Collection& collection = context.collection();
  if (const Field* key_field = collection.key_field()) {
    for (const FieldChange& change : changes) {
      if (change.first == key_field->name && !(change.second == key)) {
        return fail(Error::invalid_argument(std::format(
            "an update of an object of `{}` cannot change its primary key; delete the object and insert it again",
            collection.name)));
      }
    }
  }
  if (context.field_order().size() != collection.fields.size())
    return fail(Error::internal("a collection has no order of its fields"));
  ObjectScratch& holder = object_scratch(context.txn);
  UpdateScratch scratch = take_update_buffers(holder);
  ObjectScratch& b = scratch.buffers;
  auto result = [&]() -> Result<bool> {
    TAMSOR_TRY(encode_primary_key(collection, key, b.primary_key));
    UpdateContext update{collection,
                         context.field_order(),
                         context.schema.link_lookup(),
                         std::move(changes),
                         key_limit(context.txn),
                         b.primary_key,
                         {},
                         {},
                         false,
                         b.new_keys,
                         b.replaced_keys};
    auto rewritten = rewrite_object(context.txn, context.names().record_tree, b.primary_key, b.record, update);
    return update_index_entries(context, b.primary_key, std::move(rewritten), update);
  }();
  recycle_update_buffers(scratch, holder);
  return result;
}

Result<bool> update_object(const CollectionContext& context, const LayoutShape& layout, const Value& key,
                           std::vector<FieldChange> changes) {
  TAMSOR_TRY(bind_class(context, layout));
  return update_object(context, key, std::move(changes));
}

Result<bool> delete_object(WriteTxn& txn, std::string_view record_tree, ByteView primary_key,
                           DeleteContext& context) {
  TAMSOR_TRY(check_poisoned(txn));
  const ByteView tree_name = as_bytes(record_tree);
  auto capture = [&context](ByteView stored) -> Status {
    return index_keys_of_record(context.deleted_keys, context.collection, stored, context.primary_key,
                                context.message);
  };
  if (const std::vector<uint8_t>* pending = txn.pending_value(tree_name, primary_key)) {
    const std::vector<uint8_t> stored = *pending;
    TAMSOR_TRY(capture(stored));
    return txn.delete_key(tree_name, primary_key, DeleteMode::IfPresent);
  }
  return txn.delete_in_tree(tree_name, primary_key, DeleteMode::WithVisitor, capture);
}

Result<bool> delete_object_by_key(const CollectionContext& context, const Value& key) {
  WriteTxn& txn = context.txn;
  const Collection& collection = context.collection();
  ObjectScratch& holder = object_scratch(txn);
  ScratchLoan<uint8_t> pk(holder.primary_key);
  KeyBatchLoan keys(holder.replaced_keys);
  TAMSOR_TRY(encode_primary_key(collection, key, *pk));
  DeleteContext deletion{collection, *keys, *pk, {}};
  auto existed = delete_object(txn, context.names().record_tree, *pk, deletion);
  if (!existed) {
    if (!deletion.message.empty()) return fail(object_error(txn, collection.name, deletion.message));
    return fail(std::move(existed).error());
  }
  if (!*existed) return false;
  const CollectionNames& names = context.names();
  for (size_t i = 0; i < keys->entries.size(); ++i) {
    TAMSOR_TRY(txn.delete_key(as_bytes(names.index_trees[keys->entries[i].index_position]), keys->key(i),
                              DeleteMode::Unconditional));
  }
  return true;
}

}  // namespace tamsor
