// The opened schema: the stored schema a database handle was opened with,
// the stored bytes it was read from (or written as), and what object
// operations would otherwise work out on every call: each collection's tree
// names and its fields' order by name, and the cache of class layouts bound
// to its collections. Shared by the handle, its transactions and a
// migration; never changed after it is built except for the layout cache.
//
// Every object operation reaches its collection through find_collection,
// which also makes sure, once per transaction, that no other process has
// changed the stored schema since the handle was opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "format/object/schema.h"
#include "format/object/value_writer.h"
#include "schema/layout_binding.h"
#include "txn/tree_store.h"

namespace tamsor {

class ReadTxn;
class WriteTxn;

// The engine's names of one collection's trees and keys.
struct CollectionNames {
  std::string record_tree;               // "\0rec/<collection id>"
  std::string counter_key;               // "next/<collection id>" in "\0meta"
  std::vector<std::string> index_trees;  // "\0idx/<index id>", in the collection's index order
};

struct OpenedSchema {
  // Takes both; builds the names and the field orders.
  OpenedSchema(Schema schema, std::vector<uint8_t> bytes);
  static std::shared_ptr<const OpenedSchema> make(Schema schema, std::vector<uint8_t> bytes);

  OpenedSchema(const OpenedSchema&) = delete;
  OpenedSchema& operator=(const OpenedSchema&) = delete;

  const Collection& collection(size_t position) const { return schema.collections[position]; }
  // The position of the first collection with exactly this name.
  std::optional<size_t> position_of(std::string_view name) const;
  // Links into this schema's collections.
  LinkLookup link_lookup() const { return LinkLookup::of(schema); }

  Schema schema;
  // The stored-schema record this handle opened with: the file's schema is
  // compared with these bytes, not with the decoded schema.
  std::vector<uint8_t> bytes;
  // Per collection, the positions of its top-level fields sorted by name.
  std::vector<std::vector<uint64_t>> field_orders;
  // Per collection, its tree names.
  std::vector<CollectionNames> names;
  // Class layouts bound to collections; filled by the object operations.
  mutable LayoutCache layouts;
};

// The opened schema of a transaction, after comparing the stored schema
// with its bytes once per transaction (`checked` is the transaction's flag).
// No opened schema: the database was opened without one.
Result<std::shared_ptr<const OpenedSchema>> checked_opened_schema(TreeStore& store,
                                                                  const std::shared_ptr<const OpenedSchema>& schema,
                                                                  bool& checked);

// A collection of an opened schema, as object operations name it.
struct CollectionRef {
  std::shared_ptr<const OpenedSchema> schema;
  size_t position = 0;

  const Collection& collection() const { return schema->collection(position); }
  const CollectionNames& names() const { return schema->names[position]; }
  const std::vector<uint64_t>& field_order() const { return schema->field_orders[position]; }
};

// The entry of every object operation: the checked opened schema of the
// transaction and the first collection with exactly this name.
Result<CollectionRef> find_collection(ReadTxn& txn, std::string_view name);
Result<CollectionRef> find_collection(WriteTxn& txn, std::string_view name);

// The collection named `name` of `schema`, or the invalid argument "the
// schema has no collection called `{}`".
Result<const Collection*> named_collection(const Schema& schema, std::string_view name);

// Visits the record that a unique-index entry names: its primary key in the
// collection's record tree. A record that is not there is damage: "an
// index of `{}` names an object that is not there".
Status visit_indexed_record(TreeStore& store, std::string_view record_tree, std::string_view collection_name,
                            ByteView primary_key, const ValueVisitor& visitor);

}  // namespace tamsor
