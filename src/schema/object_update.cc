#include "schema/object_update.h"

#include <algorithm>
#include <format>

#include "format/object/typed_decode.h"
#include "format/object/value_writer.h"
#include "format/object/varint.h"
#include "format/page_ref.h"
#include "schema/index_entries.h"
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

  std::vector<const Value*> slots(collection.fields.size(), nullptr);
  size_t matched = 0;
  for (size_t i = 0, j = 0; i < object.size() && j < context.field_order.size();) {
    const auto c = compare_names(object[i].name.view(), collection.fields[context.field_order[j]].name);
    if (c < 0) {
      ++i;
    } else if (c > 0) {
      ++j;
    } else {
      slots[context.field_order[j]] = &object[i].value;
      ++matched;
      ++i;
      ++j;
    }
  }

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

  output.clear();
  const uint64_t declared = collection.fields.size();
  append_varint(output, declared);
  const size_t count_length = output.size();
  auto written = write_record_fields(collection.fields, slots, context.links, output);
  if (auto names = check_field_names(object, collection.fields, written.has_value(), matched); !names)
    return fail(invalid_object_error(collection, names.error()));
  if (!written) return fail(invalid_object_error(collection, written.error()));
  splice_varint(output, 0, count_length, *written, declared);

  for (size_t i = 0; i < collection.indexes.size(); ++i) {
    const Index& index = collection.indexes[i];
    auto field = std::ranges::find(collection.fields, index.field_id, &Field::id);
    if (field == collection.fields.end())
      return fail(Error::internal("an index is on a field its collection does not have"));
    const Value* slot = slots[static_cast<size_t>(field - collection.fields.begin())];
    const Value& value = slot != nullptr && !slot->is_null() ? *slot : absent_field_index_value(*field);
    TAMSOR_TRY(index_keys_of_value(context.new_keys, i, index.unique, value, context.primary_key));
  }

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
  auto opened = txn.open_tree(tree_name, false);
  if (!opened) {
    txn.mark_failed();
    return fail(std::move(opened).error());
  }
  OpenTree* tree = *opened;
  if (tree == nullptr || tree->root.is_none()) return false;

  bool callback_failed = false;
  RewriteFn rewrite = [&](ByteView stored, std::vector<uint8_t>& out) -> Result<RewriteOutcome> {
    auto r = run_update(stored, context, out);
    if (!r) callback_failed = true;
    return r;
  };
  SpaceMap& space = txn.space();
  auto updated = [&]() -> Result<UpdateResult> {
    TAMSOR_ASSIGN_OR_RETURN(UpdateResult r, Tree::update_value(txn.store(), space, tree->tree_id, tree->root, false, 0,
                                                               primary_key, output, rewrite));
    if (r.kind == UpdateResult::Rewritten) {
      if (r.split) TAMSOR_TRY(grow_root(space, tree->root, std::move(*r.split)));
      if (r.old.overflow) free_overflow(space, r.old.ref);
    }
    return r;
  }();
  // The descent copies the path to the key into this transaction's pages
  // (freeing the old ones) even when nothing is rewritten: the commit must
  // write the tree whenever its root is a copy.
  if (tree->root.is_owned()) tree->dirty = true;
  if (!updated) {
    if (!callback_failed) txn.mark_failed();
    return fail(std::move(updated).error());
  }
  return updated->kind != UpdateResult::NotFound;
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

  const CollectionNames& names = context.names();
  const IndexKeyBatch& keys = update.new_keys;
  const IndexKeyBatch& old_keys = update.replaced_keys;
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    const size_t position = keys.entries[i].index_position;
    const Index& index = collection.indexes[position];
    if (!index.unique) continue;
    const ByteView key = keys.key(i);
    if (batch_holds(old_keys, position, key)) continue;
    bool other = false;
    TAMSOR_TRY(txn.visit(as_bytes(names.index_trees[position]), key, [&](ByteView holder) -> Status {
      other = !(holder.size() == primary_key.size() && std::equal(holder.begin(), holder.end(), primary_key.begin()));
      return {};
    }));
    if (other) {
      TAMSOR_TRY(undo_record_write(context, primary_key, update.replaced));
      const Field* field = collection.field_by_id(index.field_id);
      return fail(Error::duplicate_key(std::format("another object of `{}` holds this value of its unique field `{}`",
                                                   collection.name, field ? field->name : std::string())));
    }
  }
  for (size_t i = 0; i < old_keys.entries.size(); ++i) {
    const size_t position = old_keys.entries[i].index_position;
    const ByteView key = old_keys.key(i);
    if (batch_holds(keys, position, key)) continue;
    TAMSOR_TRY(txn.delete_key(as_bytes(names.index_trees[position]), key, DeleteMode::Unconditional));
  }
  for (size_t i = 0; i < keys.entries.size(); ++i) {
    const size_t position = keys.entries[i].index_position;
    const ByteView key = keys.key(i);
    if (batch_holds(old_keys, position, key)) continue;
    const ByteView value = collection.indexes[position].unique ? primary_key : ByteView();
    TAMSOR_TRY(txn.put(as_bytes(names.index_trees[position]), key, value));
  }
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

Result<bool> delete_object(WriteTxn& txn, std::string_view record_tree, ByteView primary_key, DeleteContext& context) {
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
  bool callback_failed = false;
  auto removed = txn.delete_in_tree(tree_name, primary_key, DeleteMode::WithVisitor, [&](ByteView stored) -> Status {
    Status s = capture(stored);
    if (!s) callback_failed = true;
    return s;
  });
  if (!removed) {
    if (!callback_failed) txn.mark_failed();
    return fail(std::move(removed).error());
  }
  return *removed;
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
