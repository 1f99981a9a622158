// Opening a database with a declared schema. The schema the file stores is
// read under a snapshot first: when the declaration is that schema, the
// open writes nothing and takes no writer. Otherwise the open takes the
// writer, reads and reconciles again (another process may have changed the
// schema in between), stores the new schema, drops and builds index trees,
// and then commits, or, when the file held an older version, hands the
// uncommitted work back as a migration transaction.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>

#include "common/error.h"
#include "database/database.h"
#include "database/open_options.h"
#include "schema/migration_txn.h"
#include "schema/resolution.h"
#include "schema/schema_decl.h"

namespace tamsor {

// The database, or the migration that has to run before it is one.
using SchemaOpen = std::variant<Database, std::unique_ptr<MigrationTxn>>;

// The whole open of the engine: checks the options, opens (or creates) the
// file and, with a declared schema, brings the file to it.
Result<SchemaOpen> open_database(const std::string& path, const OpenOptions& options);

// The schema stage of an open, on the file's instance.
Result<SchemaOpen> open_with_schema(const std::shared_ptr<Instance>& instance, const SchemaDecl& declared,
                                    std::span<const Migration> migrations);

// Carries a resolution out in the open's write transaction: stores the new
// schema (which the transaction then works under), drops the indexes that
// went, builds the new ones, and commits, or returns the migration when the
// file held a previous schema. A failure ends the transaction.
Result<SchemaOpen> apply_resolution(std::unique_ptr<WriteTxn> txn, SchemaResolution resolution);

}  // namespace tamsor
