/*
 * Reads the stored schema record and decides what a declaration means for it. load_stored_schema
 * fetches and decodes the record; reconcile_schema then compares versions and either reports no
 * change, refuses, or passes the due steps in version order to resolve_migration. Nothing is
 * written here: the caller acts on the resolution.
 */
#include "schema/reconcile.h"

#include <algorithm>
#include <format>
#include <limits>

#include "format/object/tree_name.h"

namespace tamsor {

Result<Schema> read_stored_schema(const std::string& path, const TreeStore& store, ByteView bytes) {
  auto decoded = Schema::decode(bytes);
  if (decoded) return std::move(*decoded);
  const SchemaDecodeError& e = decoded.error();
  if (!e.unsupported_format()) return fail(store.corrupted(std::format("the stored schema: {}", e.message)));
  constexpr int64_t kLargest = std::numeric_limits<uint32_t>::max();
  // Fits the format number into the error's 32 bits: 2 stays 2, while -1 or anything above
  // 4294967295 is reported as 4294967295.
  const auto found = static_cast<uint32_t>(e.format >= 0 && e.format <= kLargest ? e.format : kLargest);
  return fail(Error::unsupported_format_version(path, found, static_cast<uint32_t>(kStoredSchemaFormat)));
}

Result<std::optional<StoredSchema>> load_stored_schema(const std::string& path, TreeStore& store) {
  TAMSOR_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> bytes,
                          store.get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey)));
  if (!bytes) return std::optional<StoredSchema>();
  TAMSOR_ASSIGN_OR_RETURN(Schema schema, read_stored_schema(path, store, *bytes));
  return std::optional<StoredSchema>(StoredSchema{std::move(schema), std::move(*bytes)});
}

Result<std::optional<SchemaResolution>> reconcile_schema(const SchemaDecl& declared, const Schema* stored,
                                                         std::span<const Migration> migrations) {
  // A file without a schema has no objects to migrate, so the caller's steps are ignored. Clearing
  // `previous` makes apply_resolution commit at once instead of returning a migration.
  if (stored == nullptr) {
    TAMSOR_ASSIGN_OR_RETURN(SchemaResolution resolution, resolve_migration(declared, Schema::empty(), {}));
    resolution.previous.reset();
    return std::optional<SchemaResolution>(std::move(resolution));
  }
  const uint64_t s = stored->version, d = declared.version;
  // Checked before anything is resolved, so an older declaration gets this error whatever else it
  // contains.
  if (d < s) return fail(Error::schema_too_new(s, d));
  if (d == s) {
    auto mismatch = [s](std::string_view why) {
      return fail(Error::schema_mismatch(std::format(
          "the schema declared at version {} does not match: {}; raise the version to change it", s, why)));
    };
    // Resolving without steps gives the declaration the stored ids, which makes the two encodings
    // comparable. A refusal is reworded as a mismatch.
    auto resolution = resolve_migration(declared, *stored, {});
    if (!resolution) return mismatch(resolution.error().text());
    // Catches changes the resolution accepts, such as a new optional field.
    if (resolution->schema.encode() != stored->encode()) {
      return mismatch("it differs from the schema the file holds at that version");
    }
    return std::optional<SchemaResolution>();
  }
  std::vector<Migration> due;
  for (const Migration& m : migrations)
    if (m.version > s && m.version <= d) due.push_back(m);
  // Sorting puts equal versions side by side, so the loop below need only compare neighbours.
  // Duplicates that are not due have already been left out.
  std::ranges::stable_sort(due, {}, &Migration::version);
  for (size_t i = 1; i < due.size(); ++i) {
    if (due[i].version == due[i - 1].version) {
      return fail(Error::invalid_argument(std::format("two migrations to version {}", due[i].version)));
    }
  }
  TAMSOR_ASSIGN_OR_RETURN(SchemaResolution resolution, resolve_migration(declared, *stored, due));
  return std::optional<SchemaResolution>(std::move(resolution));
}

}  // namespace tamsor
