/*
 * Carries out a migration inside one write transaction: it walks the versions from the old schema
 * to the target, runs the actions attached to them, and reads old objects under the relaxed schema
 * meanwhile. Two cursors, one over versions and one over the ascending actions, only move forward,
 * so steps taken by hand and steps taken by finish continue one another. The trees of deleted
 * collections stay until every step has run, since an action may still read them.
 */
#include "schema/migration_txn.h"

#include <algorithm>

#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/store_decode.h"

namespace tamsor {

// The relaxed schema is built from the member and not from the parameter, which has been moved
// from by then. This needs previous_ to stay declared before relaxed_.
MigrationTxn::MigrationTxn(std::unique_ptr<WriteTxn> txn, Schema previous, std::vector<uint64_t> deleted_collections,
                           std::vector<StepAction> actions, std::shared_ptr<const OpenedSchema> target)
    : txn_(std::move(txn)),
      previous_(std::move(previous)),
      relaxed_(previous_.with_optional_fields()),
      actions_(std::move(actions)),
      deleted_collections_(std::move(deleted_collections)),
      target_(std::move(target)) {
  next_version_ = previous_.version + 1;
  const uint64_t last = target_->schema.version;
  // From version 3 to 6 the first step is 4 and three are left: 4, 5 and 6. Without the test, a
  // target of 2 would wrap around to a huge count.
  steps_left_ = last >= next_version_ ? last - next_version_ + 1 : 0;
}

Result<std::optional<uint64_t>> MigrationTxn::run_next_step() {
  if (steps_left_ == 0) return std::optional<uint64_t>();
  const uint64_t version = next_version_++;
  --steps_left_;
  while (next_action_ < actions_.size() && actions_[next_action_].version < version) ++next_action_;
  // At most one action runs per step, so the list must hold one per version. The cursor moves on
  // before the call, and a failed action is not run again.
  if (next_action_ < actions_.size() && actions_[next_action_].version == version) {
    const StepAction& step = actions_[next_action_++];
    if (step.action && *step.action) TAMSOR_TRY((*step.action)(*txn_, relaxed_));
  }
  return std::optional<uint64_t>(version);
}

void MigrationTxn::skip_steps_without_actions() {
  while (next_action_ < actions_.size() && actions_[next_action_].version < next_version_) ++next_action_;
  uint64_t skip = steps_left_;
  // With version 4 next, seven steps left and an action at 9, five are skipped, leaving 9 next and
  // two to go. The loop above keeps the subtraction from wrapping, and the minimum stops at the
  // target.
  if (next_action_ < actions_.size()) skip = std::min(skip, actions_[next_action_].version - next_version_);
  next_version_ += skip;
  steps_left_ -= skip;
}

Result<std::vector<Value>> MigrationTxn::previous_keys(std::string_view name) {
  TAMSOR_ASSIGN_OR_RETURN(const Collection* collection, named_collection(relaxed_, name));
  std::vector<Value> keys;
  keys.reserve(4);
  TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor, txn_->scan(record_tree_name(collection->id).bytes()));
  // A collection without a record tree has no objects, so the list is empty and no error is
  // raised.
  if (!cursor) return keys;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Value> key, next_primary_key(*cursor, *collection, *txn_));
    if (!key) return keys;
    keys.push_back(std::move(*key));
  }
}

Result<std::optional<Value>> MigrationTxn::previous(std::string_view name, const Value& key) {
  TAMSOR_ASSIGN_OR_RETURN(const Collection* collection, named_collection(relaxed_, name));
  std::vector<uint8_t> encoded;
  TAMSOR_TRY(encode_primary_key(*collection, key, encoded));
  TAMSOR_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> record,
                          txn_->get(record_tree_name(collection->id).bytes(), encoded));
  if (!record) return std::optional<Value>();
  auto entries = decode_object(*record, collection->fields);
  if (!entries) return fail(object_error(*txn_, collection->name, entries.error()));
  return std::optional<Value>(Value::object(std::move(*entries)));
}

Result<Database> MigrationTxn::finish(std::unique_ptr<MigrationTxn> migration) {
  for (;;) {
    migration->skip_steps_without_actions();
    TAMSOR_ASSIGN_OR_RETURN(std::optional<uint64_t> step, migration->run_next_step());
    if (!step) break;
  }
  // An early return from here on destroys the migration with its uncommitted transaction.
  WriteTxn& txn = *migration->txn_;
  for (uint64_t id : migration->deleted_collections_) {
    TAMSOR_TRY(txn.drop_tree(record_tree_name(id).bytes()));
    // The indexes are looked up in the previous schema, which still describes the deleted
    // collection.
    if (const Collection* before = migration->previous_.collection_by_id(id)) {
      for (const Index& index : before->indexes) TAMSOR_TRY(txn.drop_tree(index_tree_name(index.id).bytes()));
    }
    TAMSOR_TRY(txn.delete_key(as_bytes(kMetaTreeName), counter_key(id).bytes(), DeleteMode::IfPresent));
  }
  // The handle is made before the commit, which takes the transaction away and leaves the
  // reference to it unusable.
  Database database{txn.instance(), migration->target_};
  TAMSOR_TRY(WriteTxn::commit(std::move(migration->txn_)));
  return database;
}

}  // namespace tamsor
