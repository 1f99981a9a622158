// A database file with a declared schema for the object tests, and short
// ways to run object operations on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "schema/object_insert.h"
#include "schema/object_reads.h"
#include "schema/object_store.h"
#include "schema/object_update.h"
#include "schema/open_schema.h"
#include "support/object_files.h"
#include "support/schema_decls.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor::testing {

inline Database open_object_db(const std::string& path, SchemaDecl declared, uint32_t page_size = 4096) {
  OpenOptions options;
  options.busy_timeout = std::chrono::seconds(20);
  options.page_size = page_size;
  options.schema = std::make_shared<SchemaDecl>(std::move(declared));
  options.migrations = std::make_shared<std::vector<Migration>>();
  auto opened = open_database(path, options);
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  auto* db = std::get_if<Database>(&*opened);
  EXPECT_NE(db, nullptr);
  return db ? *db : Database{};
}

// A write transaction with the context of one collection.
struct ObjectTxn {
  std::unique_ptr<WriteTxn> txn;
  std::shared_ptr<const OpenedSchema> schema;

  static ObjectTxn begin(const Database& db) {
    auto txn = WriteTxn::begin(db.instance, db.schema);
    EXPECT_TRUE(txn) << txn.error().text();
    return ObjectTxn{std::move(*txn), db.schema};
  }
  // Through the entry every object operation takes, which also checks the
  // stored schema once per transaction.
  CollectionContext context(std::string_view name) {
    auto ref = find_collection(*txn, name);
    EXPECT_TRUE(ref) << name;
    if (!ref) return CollectionContext{*txn, *schema, 0};
    EXPECT_EQ(ref->schema, schema);
    return collection_context(*txn, *ref);
  }
  Result<Value> insert(std::string_view collection, Value object, StoreMode mode = StoreMode::Insert) {
    return store_object_value(context(collection), std::move(object.as_object()), mode);
  }
  Result<Value> put(std::string_view collection, Value object) {
    return insert(collection, std::move(object), StoreMode::Put);
  }
  Result<bool> update(std::string_view collection, const Value& key, std::vector<FieldChange> changes) {
    return update_object(context(collection), key, std::move(changes));
  }
  Result<bool> remove(std::string_view collection, const Value& key) {
    return delete_object_by_key(context(collection), key);
  }
  Result<std::optional<Value>> get(std::string_view collection, const Value& key) {
    return get_object(*txn, schema->schema, collection, key);
  }
  Status commit() { return WriteTxn::commit(std::move(txn)); }
};

inline std::string error_text(const Error& e) { return std::format("{}: {}", e.code_string(), e.text()); }

// Every entry of the schema's trees as the transaction sees them; values
// staged for the commit are moved into their trees first.
inline TreeContents txn_contents(WriteTxn& txn, const Schema& schema) {
  EXPECT_TRUE(txn.store_pending_values());
  auto c = tree_contents(txn, schema_trees(schema));
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : TreeContents{};
}

template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : error_text(r.error());
}

}  // namespace tamsor::testing
