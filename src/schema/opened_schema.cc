/*
 * Builds the per-collection lookups of an opened schema and finds collections by name for a
 * transaction. The constructor fills two vectors that run parallel to the schema's collections, so
 * one position selects the collection, its names and its field order. Both find_collection
 * overloads share one template: it compares the stored schema with the handle's bytes unless the
 * transaction has already done so, then looks the name up and returns a reference that keeps the
 * schema alive.
 */
#include "schema/opened_schema.h"

#include <algorithm>
#include <format>

#include "format/object/tree_name.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

// Sorts positions and leaves the fields where they are: names z, m give {1, 0}. Fields whose names
// compare equal keep their position order.
std::vector<uint64_t> field_order_by_name(const std::vector<Field>& fields) {
  std::vector<uint64_t> order(fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order,
                           [&](uint64_t a, uint64_t b) { return compare_names(fields[a].name, fields[b].name) < 0; });
  return order;
}

CollectionNames names_of(const Collection& c) {
  CollectionNames names;
  names.record_tree = record_tree_name(c.id).str();
  names.counter_key = counter_key(c.id).str();
  names.index_trees.reserve(c.indexes.size());
  for (const Index& index : c.indexes) names.index_trees.push_back(index_tree_name(index.id).str());
  return names;
}

template <typename Txn>
Result<CollectionRef> find_collection_in(Txn& txn, std::string_view name) {
  // The flag travels through a local copy and is noted on the transaction only after success; a
  // failed comparison returns first, so the next call compares again.
  bool checked = txn.schema_checked();
  TAMSOR_ASSIGN_OR_RETURN(std::shared_ptr<const OpenedSchema> schema,
                          checked_opened_schema(txn, txn.schema(), checked));
  if (checked) txn.note_schema_checked();
  TAMSOR_ASSIGN_OR_RETURN(const Collection* collection, named_collection(schema->schema, name));
  // The pointer difference is the index in the collections vector, 1 for the second collection. It
  // relies on named_collection returning a pointer into that same vector, not to a copy.
  const auto position = static_cast<size_t>(collection - schema->schema.collections.data());
  return CollectionRef{std::move(schema), position};
}

}  // namespace

// The loop reads the member `schema`, since the parameter `s` has been moved from by then.
OpenedSchema::OpenedSchema(Schema s, std::vector<uint8_t> b) : schema(std::move(s)), bytes(std::move(b)) {
  field_orders.reserve(schema.collections.size());
  names.reserve(schema.collections.size());
  for (const Collection& c : schema.collections) {
    field_orders.push_back(field_order_by_name(c.fields));
    names.push_back(names_of(c));
  }
}

std::shared_ptr<const OpenedSchema> OpenedSchema::make(Schema schema, std::vector<uint8_t> bytes) {
  return std::make_shared<const OpenedSchema>(std::move(schema), std::move(bytes));
}

std::optional<size_t> OpenedSchema::position_of(std::string_view name) const {
  for (size_t i = 0; i < schema.collections.size(); ++i)
    if (schema.collections[i].name == name) return i;
  return std::nullopt;
}

Result<std::shared_ptr<const OpenedSchema>> checked_opened_schema(TreeStore& store,
                                                                  const std::shared_ptr<const OpenedSchema>& schema,
                                                                  bool& checked) {
  // Tested before the flag, so a handle without a schema is refused even when `checked` is set.
  if (!schema) {
    return fail(Error::invalid_argument(
        "the database was opened without a schema, so it has no collections; declare one with "
        "`OpenOptions::schema`"));
  }
  if (checked) return schema;
  // Compares encoded bytes and decodes nothing. On a mismatch `checked` stays false.
  TAMSOR_ASSIGN_OR_RETURN(bool equal, store.schema_equals(schema->bytes));
  if (!equal) {
    return fail(Error::schema_mismatch(
        "another process migrated the database's schema since this handle opened it; open it again with the "
        "new schema"));
  }
  checked = true;
  return schema;
}

Result<CollectionRef> find_collection(ReadTxn& txn, std::string_view name) { return find_collection_in(txn, name); }

Result<CollectionRef> find_collection(WriteTxn& txn, std::string_view name) { return find_collection_in(txn, name); }

// The result points into `schema`, so the caller must keep that schema alive while using it.
Result<const Collection*> named_collection(const Schema& schema, std::string_view name) {
  const Collection* c = schema.collection_named(name);
  if (c == nullptr)
    return fail(Error::invalid_argument(std::format("the schema has no collection called `{}`", name)));
  return c;
}

Status visit_indexed_record(TreeStore& store, std::string_view record_tree, std::string_view collection_name,
                            ByteView primary_key, const ValueVisitor& visitor) {
  TAMSOR_ASSIGN_OR_RETURN(bool found, store.visit(as_bytes(record_tree), primary_key, visitor));
  if (!found) {
    return fail(store.corrupted(std::format("an index of `{}` names an object that is not there", collection_name)));
  }
  return {};
}

}  // namespace tamsor
