// Bringing a declared schema together with the one a file stores, at open:
// the declaration is the stored schema (nothing to write), cannot be
// accepted (an error), or needs a resolution that the open carries out.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "format/object/schema.h"
#include "schema/resolution.h"
#include "schema/schema_decl.h"
#include "txn/tree_store.h"

namespace tamsor {

// Decodes the stored-schema record read from the file at `path`: a record
// that does not decode is damage ("the stored schema: {}"), a format other
// than 1 an unsupported format version.
Result<Schema> read_stored_schema(const std::string& path, const TreeStore& store, ByteView bytes);

// The stored schema of the store: none when "schema" is absent from
// "\0meta", else the decoded schema with the bytes it was read from.
struct StoredSchema {
  Schema schema;
  std::vector<uint8_t> bytes;
};
Result<std::optional<StoredSchema>> load_stored_schema(const std::string& path, TreeStore& store);

// None: the declaration is the stored schema, at the same version, byte for
// byte; nothing is to be written. Otherwise the resolution that brings the
// file to the declaration. Refusals: SchemaTooNew below the stored version,
// SchemaMismatch for any difference at the same version, and the errors of
// the migration steps due.
Result<std::optional<SchemaResolution>> reconcile_schema(const SchemaDecl& declared, const Schema* stored,
                                                         std::span<const Migration> migrations);

}  // namespace tamsor
