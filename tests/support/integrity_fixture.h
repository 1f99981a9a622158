// A database of two collections for the integrity tests: "items" with an
// auto-increment key, a unique index on its name, an index on its list of
// tags and, now and then, a value long enough for an overflow run; "users"
// keyed by e-mail with an index on age. Objects are written the way the
// object layer lays them out, counters included, so that a sound workload
// leaves a file the check finds nothing wrong with.
#pragma once

#include <format>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/open_file.h"
#include "format/object/tree_name.h"
#include "schema/open_schema.h"
#include "support/migration_scenario.h"
#include "support/object_files.h"
#include "support/schema_decls.h"
#include "tools/check.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor::testing {

inline SchemaDecl shop_schema() {
  return schema_decl(
      1,
      {collection("items",
                  {required("name", t_string()), optional("tags", t_list(t_string())), optional("blob", t_bytes())},
                  "", {index_on("name", true), index_on("tags")}),
       collection("users", {required("email", t_string()), required("age", t_int())}, "email", {index_on("age")})});
}

inline Value shop_item(int64_t i, int version = 0) {
  std::vector<uint8_t> blob(i % 10 == 3 ? 9000 + size_t(i) : 24, uint8_t(i + version));
  return object_of({{"id", Value::integer(i)},
                    {"name", Value::string(std::format("item-{}", i))},
                    {"tags", Value::list({Value::string(std::format("t{}", i % 5)),
                                          Value::string(std::format("s{}", i % 7 + version))})},
                    {"blob", Value::bytes(std::move(blob))}});
}

inline Value shop_user(int64_t i) {
  return object_of({{"email", Value::string(std::format("u{}@example.org", i))}, {"age", Value::integer(i % 50)}});
}

inline Database open_shop(const std::string& path, OpenOptions options = scenario_options(shop_schema())) {
  auto opened = open_database(path, options);
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return {};
  auto* db = std::get_if<Database>(&*opened);
  EXPECT_NE(db, nullptr);
  return db ? *db : Database{};
}

inline const Collection& shop_collection(const Database& db, std::string_view name) {
  return *db.schema->schema.collection_named(name);
}

inline Status put_counter(WriteTxn& txn, const Collection& c, uint64_t next) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(next >> (8 * i));
  return txn.put(as_bytes(kMetaTreeName), counter_key(c.id).bytes(), ByteView(bytes, 8));
}

// Items and users first..last, the items' counter past the last.
inline Status fill_shop(const Database& db, int64_t first, int64_t last, bool deferred = false) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(db.instance, db.schema));
  for (int64_t i = first; i <= last; ++i) {
    TAMSOR_TRY(put_object(*txn, db.schema->schema, "items", shop_item(i)));
    TAMSOR_TRY(put_object(*txn, db.schema->schema, "users", shop_user(i)));
  }
  TAMSOR_TRY(put_counter(*txn, shop_collection(db, "items"), uint64_t(last + 1)));
  return deferred ? WriteTxn::commit_deferred(std::move(txn)) : WriteTxn::commit(std::move(txn));
}

// Removes an object with its index entries.
inline Status remove_object(WriteTxn& txn, const Collection& c, const Value& object) {
  const Value* key = object_get_field(object.as_object(), c.key_field()->name);
  std::vector<uint8_t> pk;
  TAMSOR_TRY(encode_primary_key(c, *key, pk));
  TAMSOR_TRY(txn.delete_key(record_tree_name(c.id).bytes(), pk, DeleteMode::IfPresent));
  for (const Index& index : c.indexes) {
    std::vector<IndexEntry> entries;
    TAMSOR_TRY(index_entries_of_object(c, index, object.as_object(), pk, entries));
    for (const IndexEntry& e : entries) {
      TAMSOR_TRY(txn.delete_key(index_tree_name(index.id).bytes(), e.key, DeleteMode::IfPresent));
    }
  }
  return {};
}

inline Status remove_items(const Database& db, const std::vector<int64_t>& ids) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(db.instance, db.schema));
  for (int64_t i : ids) TAMSOR_TRY(remove_object(*txn, shop_collection(db, "items"), shop_item(i)));
  return WriteTxn::commit(std::move(txn));
}

inline std::string describe(const CheckReport& report) {
  std::string out;
  for (const CheckProblem& p : report.problems) {
    out +=
        std::format("[page {}] [{}] {}\n", p.page ? std::to_string(*p.page) : "-", p.tree ? *p.tree : "-", p.message);
  }
  return out;
}

inline CheckReport check_ok(const Database& db) {
  auto report = check_database(db);
  EXPECT_TRUE(report) << report.error().text();
  return report ? std::move(*report) : CheckReport{};
}

// The descriptor the published catalog holds for `name`.
inline std::optional<TreeDescriptor> published_descriptor(const Database& db, std::string_view name) {
  auto read = ReadTxn::begin(db.instance);
  EXPECT_TRUE(read);
  auto cursor = Cursor::range(db.instance->store(), kCatalogTreeId, (*read)->record().catalog_root,
                              KeyBound::included(as_bytes(name)), KeyBound::included(as_bytes(name)), false);
  EXPECT_TRUE(cursor);
  auto item = cursor->next();
  if (!item || !*item) return std::nullopt;
  auto d = TreeDescriptor::decode((*item)->value);
  return d ? std::optional<TreeDescriptor>(*d) : std::nullopt;
}

}  // namespace tamsor::testing
