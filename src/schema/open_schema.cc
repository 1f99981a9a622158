/*
 * Opens a file and settles its schema, yielding either a ready database or a pending migration.
 * Control runs from open_database through open_with_schema to apply_resolution, and an open
 * without a declared schema leaves after the first of these. The schema record, the dropped index
 * trees and the built ones go through one write transaction, which is either committed here or
 * passed on uncommitted inside the MigrationTxn. The OpenedSchema handed to the database holds the
 * same bytes as the stored record, since later transactions compare against them.
 */
#include "schema/open_schema.h"

#include <format>

#include "database/open_file.h"
#include "format/object/tree_name.h"
#include "schema/build_index.h"
#include "schema/reconcile.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

// Keeps the bytes as they were read instead of encoding the schema again, so the handle compares
// later transactions with the record really in the file.
Database database_with(const std::shared_ptr<Instance>& instance, StoredSchema stored) {
  return Database{instance, OpenedSchema::make(std::move(stored.schema), std::move(stored.bytes))};
}

}  // namespace

Result<SchemaOpen> open_database(const std::string& path, const OpenOptions& options) {
  TAMSOR_TRY(options.validate());
  TAMSOR_ASSIGN_OR_RETURN(std::shared_ptr<Instance> instance, open_database_file(path, options));
  // The null schema marks a handle without collections; checked_opened_schema turns it into an
  // invalid argument. Any migrations in the options are ignored on this path.
  if (!options.schema) return SchemaOpen(Database{std::move(instance), nullptr});
  std::span<const Migration> migrations;
  if (options.migrations) migrations = *options.migrations;
  return open_with_schema(instance, *options.schema, migrations);
}

Result<SchemaOpen> open_with_schema(const std::shared_ptr<Instance>& instance, const SchemaDecl& declared,
                                    std::span<const Migration> migrations) {
  const std::string& path = instance->path();
  {
    // Most opens find the declared schema stored: a snapshot is enough.
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> read, ReadTxn::begin(instance));
    TAMSOR_ASSIGN_OR_RETURN(std::optional<StoredSchema> stored, load_stored_schema(path, *read));
    // With nothing stored there is no way to be unchanged, so the open goes straight on to the
    // writer.
    if (stored) {
      TAMSOR_ASSIGN_OR_RETURN(std::optional<SchemaResolution> change,
                              reconcile_schema(declared, &stored->schema, migrations));
      if (!change) return SchemaOpen(database_with(instance, std::move(*stored)));
    }
  }
  // The snapshot's transaction ended with the block above. Its resolution is discarded too,
  // because it may rest on a schema that has since been replaced.
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(instance));
  TAMSOR_ASSIGN_OR_RETURN(std::optional<StoredSchema> stored, load_stored_schema(path, *txn));
  TAMSOR_ASSIGN_OR_RETURN(std::optional<SchemaResolution> change,
                          reconcile_schema(declared, stored ? &stored->schema : nullptr, migrations));
  if (!change) {
    // reconcile_schema answers a null stored schema with a resolution or an error, so this guards
    // the dereference below should that rule ever change.
    if (!stored) return fail(Error::internal("an unchanged schema that is not stored"));
    return SchemaOpen(database_with(instance, std::move(*stored)));
  }
  return apply_resolution(std::move(txn), std::move(*change));
}

Result<SchemaOpen> apply_resolution(std::unique_ptr<WriteTxn> txn, SchemaResolution resolution) {
  std::vector<uint8_t> bytes = resolution.schema.encode();
  // A schema that would not read back would lock the file out of every
  // later open with a schema: never store one.
  if (auto back = Schema::decode(bytes); !back || *back != resolution.schema) {
    return fail(Error::internal(std::format("the new schema does not read back as itself: {}",
                                            back                                ? "it reads as another"
                                            : back.error().unsupported_format() ? "its format is not read"
                                                                                : back.error().message)));
  }
  // `bytes` is copied here because the put below still needs it. `resolution.schema` is moved
  // from, so the code after this reads `opened->schema`.
  std::shared_ptr<const OpenedSchema> opened = OpenedSchema::make(std::move(resolution.schema), bytes);
  txn->set_schema(opened);

  TAMSOR_TRY(txn->put(as_bytes(kMetaTreeName), as_bytes(kSchemaKey), bytes));
  for (uint64_t index_id : resolution.dropped_indexes) TAMSOR_TRY(txn->drop_tree(index_tree_name(index_id).bytes()));
  for (const IndexBuild& build : resolution.index_builds) {
    TAMSOR_TRY(build_index(*txn, opened->schema.collections, build.collection_id, build.index));
  }
  // A previous schema means the file may already hold objects, so nothing is committed here: the
  // migration takes over the transaction, the old schema and the step actions.
  if (resolution.previous) {
    return SchemaOpen(std::make_unique<MigrationTxn>(std::move(txn), std::move(*resolution.previous),
                                                     std::move(resolution.deleted_collections),
                                                     std::move(resolution.step_actions), std::move(opened)));
  }
  // Built before the commit, which consumes `txn` and with it the access to the instance. If the
  // commit fails, this database is dropped and the error returned.
  Database database{txn->instance(), std::move(opened)};
  TAMSOR_TRY(WriteTxn::commit(std::move(txn)));
  return SchemaOpen(std::move(database));
}

}  // namespace tamsor
