// The resolution of a declared schema against the stored one: which stored
// collection, field and index each declared one is (so which identifiers
// survive), which changes are refused, which index trees must be built or
// dropped and which collections the migration steps delete. The declaration
// says what the schema is after the change; the steps say only what names
// cannot tell: renames, deletions and fields whose values are replaced.
//
// A resolution is a pure computation over copies: nothing in the file
// changes, and identifiers only ever grow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "format/object/schema.h"
#include "schema/schema_decl.h"

namespace tamsor {

// An index whose tree has to be built from its collection's objects.
struct IndexBuild {
  uint64_t collection_id = 0;
  Index index;
};

// The action of the migration step to `version`.
struct StepAction {
  uint64_t version = 0;
  std::shared_ptr<const MigrationAction> action;
};

// What the file has to become.
struct SchemaResolution {
  Schema schema;                          // to store under "schema"
  std::vector<IndexBuild> index_builds;   // in the order they got their ids
  std::vector<uint64_t> dropped_indexes;  // index ids whose trees go
  std::vector<uint64_t> deleted_collections;  // in the order the steps deleted them
  std::vector<StepAction> step_actions;       // in version order
  // The stored schema before the change; none when the file stored none.
  std::optional<Schema> previous;
};

// Declared collection names and the ids the resolution gives them.
using CollectionIdMap = std::map<std::string, uint64_t, std::less<>>;

// A stored field list with the id its next new field would get.
struct StoredFields {
  std::span<const Field> fields;
  uint64_t next_field_id = 1;
};

struct ResolvedFields {
  std::vector<Field> fields;  // by ascending id
  uint64_t next_field_id = 1;
};

// Resolves a declared field list (a collection's effective fields, or an
// embedded object's) against the stored list, none for a new collection or
// object. Stored fields whose ids are in `replaced` match no declared field.
Result<ResolvedFields> resolve_fields(std::string_view context, std::span<const FieldDecl> declared,
                                      const std::optional<StoredFields>& stored, std::span<const uint64_t> replaced,
                                      const CollectionIdMap& collection_ids);

// The stored type of a declared field; an embedded object's fields are
// resolved against `stored_object`'s when one is given.
Result<FieldType> resolve_type(std::string_view context, const FieldDecl& declared, const FieldType* stored_object,
                               const CollectionIdMap& collection_ids);

// The stored form of a declared default: NaN made the canonical quiet NaN,
// -0.0 made +0.0, lists element by element.
Value normalize_default(const Value& value);

// Resolves the declaration against the stored schema through the steps,
// given in ascending version order. Every refusal is an invalid argument.
Result<SchemaResolution> resolve_migration(const SchemaDecl& declared, const Schema& stored,
                                           std::span<const Migration> steps);

// A change the resolution refuses: an invalid argument with its message.
std::unexpected<Error> refuse_declaration(std::string message);

}  // namespace tamsor
