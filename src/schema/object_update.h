// Updating a stored object in place and deleting one, with its index
// entries kept right. The stored record is found once: the tree hands its
// bytes to a callback during the same descent that rewrites or removes it,
// and the callback computes the old index keys from them.
//
// update_object and delete_object_by_key perform a whole update or delete
// in the order the pieces below must run in; the pieces are public for
// callers that drive them themselves.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/key.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "schema/object_scratch.h"
#include "schema/object_store.h"

namespace tamsor {

class WriteTxn;

// One change of an update: a field by its stored name and its new value
// (null clears an optional field).
using FieldChange = std::pair<std::string, Value>;

// All of a transaction's object buffers, taken out for one update.
struct UpdateScratch {
  ObjectScratch buffers;
};
UpdateScratch take_update_buffers(ObjectScratch& holder);
void recycle_update_buffers(UpdateScratch& scratch, ObjectScratch& holder);

// What the update callback works with.
struct UpdateContext {
  const Collection& collection;
  const std::vector<uint64_t>& field_order;
  LinkLookup links;
  // Taken out by the first run of the callback.
  std::vector<FieldChange> changes;
  size_t key_limit = 0;
  ByteView primary_key;
  // The message of a stored record that did not decode.
  std::string message;
  // A copy of the old record when the rewrite changed a unique value.
  ReplacedRecord replaced;
  bool rewritten = false;
  IndexKeyBatch& new_keys;
  IndexKeyBatch& replaced_keys;
};

// Rewrites the record under the key through the update callback; whether
// the object was there. `output` receives the new record.
Result<bool> rewrite_object(WriteTxn& txn, std::string_view record_tree, ByteView primary_key,
                            std::vector<uint8_t>& output, UpdateContext& context);

// After rewrite_object: a damaged stored record becomes corruption, unique
// values are checked (the record is put back on a conflict), and the index
// entries are moved. Returns whether the object was there.
Result<bool> update_index_entries(const CollectionContext& context, ByteView primary_key, Result<bool> rewritten,
                                  UpdateContext& update);

// Changes fields of the object with the key; whether it was there. A change
// of the key field to another value is refused before anything is written.
Result<bool> update_object(const CollectionContext& context, const Value& key, std::vector<FieldChange> changes);
// The same for the changes of a class's object: the class is bound to the
// collection first (bind_class), so that a class that does not match
// changes nothing.
Result<bool> update_object(const CollectionContext& context, const LayoutShape& layout, const Value& key,
                           std::vector<FieldChange> changes);

// What the delete callback works with.
struct DeleteContext {
  const Collection& collection;
  IndexKeyBatch& deleted_keys;
  ByteView primary_key;
  std::string message;
};

// Deletes the record under the key and captures the deleted object's index
// keys; whether it was there.
Result<bool> delete_object(WriteTxn& txn, std::string_view record_tree, ByteView primary_key, DeleteContext& context);

// Deletes the object with the key and every index entry it had; whether it
// was there.
Result<bool> delete_object_by_key(const CollectionContext& context, const Value& key);

}  // namespace tamsor
