// One migration that the schema tests and their helper process share.
//
// Version 1: people (automatic id; name; optional age, indexed; email,
// unique), notes (keyed by slug; text; optional author linking to people)
// and scratch (automatic id; blob, indexed).
// Step to 2: people.name becomes full_name, then people becomes persons.
// Step to 3: scratch is deleted and notes.text is replaced.
// Version 3: persons, and notes whose text is bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "schema/migration_txn.h"
#include "schema/open_schema.h"
#include "support/object_files.h"
#include "support/schema_decls.h"
#include "txn/write_txn.h"

namespace tamsor::testing {

inline SchemaDecl scenario_v1() {
  return schema_decl(
      1,
      {collection("people", {required("name", t_string()), optional("age", t_int()), required("email", t_string())},
                  "", {index_on("age"), index_on("email", true)}),
       collection("notes",
                  {required("slug", t_string()), required("text", t_string()), optional("author", t_link("people"))},
                  "slug"),
       collection("scratch", {required("blob", t_bytes())}, "", {index_on("blob")})});
}

inline SchemaDecl scenario_v3() {
  return schema_decl(
      3,
      {collection("persons",
                  {required("full_name", t_string()), optional("age", t_int()), required("email", t_string())}, "",
                  {index_on("age"), index_on("email", true)}),
       collection("notes",
                  {required("slug", t_string()), optional("text", t_bytes()), optional("author", t_link("persons"))},
                  "slug")});
}

inline std::vector<Migration> scenario_steps() {
  Migration to2 = step_to(2);
  to2.field_renames.push_back({"people", "name", "full_name"});
  to2.collection_renames.push_back({"people", "persons"});
  Migration to3 = step_to(3);
  to3.deleted_collections.push_back("scratch");
  to3.replaced_fields.push_back({"notes", "text"});
  return {to2, to3};
}

inline OpenOptions scenario_options(SchemaDecl declared, std::vector<Migration> steps = {}) {
  OpenOptions options;
  options.busy_timeout = std::chrono::seconds(20);
  options.schema = std::make_shared<SchemaDecl>(std::move(declared));
  options.migrations = std::make_shared<std::vector<Migration>>(std::move(steps));
  return options;
}

// The version-1 objects, with the counter of scratch at 3.
inline Status fill_scenario_v1(const Database& db) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(db.instance, db.schema));
  const Schema& s = db.schema->schema;
  for (int64_t i = 1; i <= 3; ++i) {
    TAMSOR_TRY(put_object(*txn, s, "people",
                          object_of({{"id", Value::integer(i)},
                                     {"name", Value::string("p" + std::to_string(i))},
                                     {"age", Value::integer(30 + i)},
                                     {"email", Value::string("p" + std::to_string(i) + "@x")}})));
  }
  TAMSOR_TRY(put_object(
      *txn, s, "notes",
      object_of({{"slug", Value::string("n1")}, {"text", Value::string("hello")}, {"author", Value::integer(1)}})));
  TAMSOR_TRY(
      put_object(*txn, s, "notes", object_of({{"slug", Value::string("n2")}, {"text", Value::string("world")}})));
  for (int64_t i = 1; i <= 2; ++i) {
    TAMSOR_TRY(put_object(*txn, s, "scratch",
                          object_of({{"id", Value::integer(i)}, {"blob", Value::bytes(ByteString{uint8_t(i)})}})));
  }
  const uint8_t counter[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  TAMSOR_TRY(txn->put(as_bytes(kMetaTreeName), counter_key(s.collection_named("scratch")->id).bytes(), counter));
  return WriteTxn::commit(std::move(txn));
}

// What the application does during the step to 3: every note of the
// previous schema is written again with its text as bytes.
inline Status rewrite_notes(MigrationTxn& migration) {
  TAMSOR_ASSIGN_OR_RETURN(std::vector<Value> slugs, migration.previous_keys("notes"));
  for (const Value& slug : slugs) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Value> before, migration.previous("notes", slug));
    if (!before) return fail(Error::internal("a listed note is gone"));
    ObjectEntries after = before->as_object();
    if (Value* text = object_get_field(after, "text"); text && !text->is_null()) {
      *text = Value::bytes(as_bytes(text->as_string()));
    }
    TAMSOR_TRY(put_object(migration.txn(), migration.target()->schema, "notes", Value::object(std::move(after))));
  }
  return {};
}

}  // namespace tamsor::testing
