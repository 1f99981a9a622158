/*
 * Tests how a declaration is reconciled with a stored schema: which changes pass, the exact text
 * of each refusal, and which ids survive. Most tests make the stored schema with `stored`, which
 * resolves a declaration as for a new file, then change the declaration, raise its version and
 * resolve again. `outcome` reduces the result to a string for the tables of cases, and `resolved`
 * returns the resolution itself for checks on ids, builds and drops. No file is opened; the
 * schemas stay in memory.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <format>
#include <functional>

#include "schema/reconcile.h"
#include "schema/resolution.h"
#include "support/schema_decls.h"

namespace tamsor {
namespace {

using namespace testing;
using K = FieldType::Kind;

// The schema a new file stores for the declaration.
Schema stored(const SchemaDecl& declared) {
  // A null stored schema stands for a new file, so ids count from 1 and the tests can name them as
  // plain numbers.
  auto r = reconcile_schema(declared, nullptr, {});
  EXPECT_TRUE(r && *r) << (r ? "unchanged" : r.error().text());
  return (*r)->schema;
}

// "unchanged", "resolved", or the error's code and text.
std::string outcome(const SchemaDecl& declared, const Schema* on_file, std::vector<Migration> steps = {}) {
  // The result has two layers: the outer one holds an error or a value, the inner one is empty
  // when nothing has to change.
  auto r = reconcile_schema(declared, on_file, steps);
  if (!r) return std::format("{}: {}", r.error().code_string(), r.error().text());
  return *r ? "resolved" : "unchanged";
}

Result<SchemaResolution> resolved(const SchemaDecl& declared, const Schema& on_file,
                                  std::vector<Migration> steps = {}) {
  auto r = reconcile_schema(declared, &on_file, steps);
  if (!r) return fail(std::move(r).error());
  // Turns "no change" into an error, so a test that expects a resolution fails on its ASSERT
  // instead of reading an empty optional.
  if (!*r) return fail(Error::internal("unchanged"));
  return std::move(**r);
}

// Declarations of different versions differ in nothing else. `people` names no primary key and
// gets an automatic `id`, so its fields are id 1, name 2 and age 3. `notes` is keyed by `slug` and
// has only slug 1 and by 2. The tests below count on these numbers.
SchemaDecl people_v(uint64_t version) {
  return schema_decl(
      version,
      {collection("people", {required("name", t_string()), optional("age", t_int())}, "", {index_on("name", true)}),
       collection("notes", {required("slug", t_string()), optional("by", t_link("people"))}, "slug")});
}

TEST(Reconciliation, OutcomesAndTheirTexts) {
  const Schema v1 = stored(people_v(1));
  const Schema v2 = stored(people_v(2));
  // The added field is optional, a change the resolution would accept at a newer version. At the
  // same version only the comparison of the encodings refuses it.
  SchemaDecl added_field = people_v(1);
  added_field.collections[0].fields.push_back(optional("nick", t_string()));
  SchemaDecl lost_notes = people_v(1);
  lost_notes.collections.pop_back();
  SchemaDecl v3 = people_v(3);

  struct Case {
    const char* what;
    SchemaDecl declared;
    // Points at `v1` or `v2` above, or is null for a file that stores no schema.
    const Schema* on_file;
    std::vector<Migration> steps;
    std::string want;
  };
  // Covers each way the versions can compare: no stored schema, equal, older and newer. Steps
  // count only when they are due, so two steps to version 2 do no harm at version 1, nor do two to
  // version 7 when 3 is declared.
  const Case cases[] = {
      {"a file without a schema", people_v(5), nullptr, {}, "resolved"},
      {"the same declaration", people_v(1), &v1, {}, "unchanged"},
      {"the same declaration with steps that are not due", people_v(1), &v1, {step_to(2), step_to(2)}, "unchanged"},
      {"a field added at the same version",
       added_field,
       &v1,
       {},
       "SCHEMA_MISMATCH: the schema declared at version 1 does not match: it differs from the schema the file holds "
       "at that version; raise the version to change it"},
      {"a collection gone at the same version",
       lost_notes,
       &v1,
       {},
       "SCHEMA_MISMATCH: the schema declared at version 1 does not match: the collection `notes` is gone from the "
       "schema; a migration has to delete it; raise the version to change it"},
      {"an older declaration",
       people_v(1),
       &v2,
       {},
       "SCHEMA_TOO_NEW: the file holds schema version 2, newer than the version 1 declared"},
      {"an older declaration whatever it holds",
       lost_notes,
       &v2,
       {},
       "SCHEMA_TOO_NEW: the file holds schema version 2, newer than the version 1 declared"},
      {"a newer version without steps", v3, &v1, {}, "resolved"},
      {"steps due and one past the declaration", v3, &v1, {step_to(2), step_to(3), step_to(7)}, "resolved"},
      {"two steps to one version",
       v3,
       &v1,
       {step_to(3), step_to(2), step_to(3)},
       "INVALID_ARGUMENT: two migrations to version 3"},
      {"two steps to a version past the declaration", v3, &v1, {step_to(7), step_to(7)}, "resolved"},
      {"a collection gone at a newer version",
       [&] {
         // The same loss of `notes` as above, now at version 2. The refusal is an invalid argument
         // without the mismatch wording, because a newer version may change the schema if a step
         // deletes the collection.
         SchemaDecl d = lost_notes;
         d.version = 2;
         return d;
       }(),
       &v1,
       {},
       "INVALID_ARGUMENT: the collection `notes` is gone from the schema; a migration has to delete it"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.declared, c.on_file, c.steps), c.want) << c.what;
}

TEST(Reconciliation, ANewFileCountsIdsFromOne) {
  // Version 5 on a new file resolves in one go; the ids do not depend on the version number.
  auto r = reconcile_schema(people_v(5), nullptr, {});
  ASSERT_TRUE(r && *r);
  const SchemaResolution& res = **r;
  // No previous schema tells the open to commit directly.
  EXPECT_FALSE(res.previous);
  EXPECT_EQ(res.schema.version, 5u);
  ASSERT_EQ(res.schema.collections.size(), 2u);
  const Collection& people = res.schema.collections[0];
  EXPECT_EQ(people.id, 1u);
  EXPECT_TRUE(people.auto_increment);
  // The automatic `id` comes first, followed by the two declared fields, which leaves 4 as the
  // next field id.
  ASSERT_EQ(people.fields.size(), 3u);
  EXPECT_EQ(people.fields[0].name, "id");
  EXPECT_EQ(people.fields[0].id, 1u);
  EXPECT_EQ(people.fields[2].name, "age");
  EXPECT_EQ(people.next_field_id, 4u);
  // Index 1 is on field id 2, which is `name`, and is unique.
  EXPECT_EQ(people.indexes, (std::vector<Index>{Index{1, 2, true}}));
  const Collection& notes = res.schema.collections[1];
  EXPECT_EQ(notes.id, 2u);
  EXPECT_FALSE(notes.auto_increment);
  // A link is stored as the id of its target, here 1 for `people`, and not as its name.
  EXPECT_EQ(notes.fields[1].type, FieldType::link(1));
  EXPECT_EQ(res.schema.next_collection_id, 3u);
  EXPECT_EQ(res.schema.next_index_id, 2u);
  // An index on a new collection is also listed as a build, though there are no objects to read
  // yet.
  ASSERT_EQ(res.index_builds.size(), 1u);
  EXPECT_EQ(res.index_builds[0].collection_id, 1u);
  // With no change the resolution against the stored schema encodes alike.
  auto again = resolve_migration(people_v(5), res.schema, {});
  // Calls resolve_migration directly, since reconcile_schema would only answer "unchanged" here.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->schema.encode(), res.schema.encode());
  EXPECT_TRUE(again->index_builds.empty() && again->dropped_indexes.empty() && again->deleted_collections.empty());
}

TEST(Reconciliation, FieldRulesWithoutAMigration) {
  // Fields 3 to 5 hold a list, a list of links and a link, whose targets may
  // be `a` itself or `t`.
  const SchemaDecl base =
      schema_decl(1, {collection("a", {required("n", t_int()), optional("o", t_int()),
                                       defaulted("d", t_int(), Value::integer(0)), optional("li", t_list(t_int())),
                                       optional("ll", t_list(t_link("a"))), optional("lk", t_link("a"))}),
                      collection("t", {})});
  // One stored schema serves all the cases; each resolves its own changed copy of `base` against
  // it.
  const Schema on_file = stored(base);
  using Change = std::function<void(CollectionDecl&)>;
  struct Case {
    const char* what;
    Change change;
    std::string want;
  };
  // The indexes into `c.fields` are declared positions, from 0 for `n` to 5 for `lk`; the
  // automatic `id` is not among them. The refused changes would leave existing objects with a
  // value of the wrong type or with no value, or would alter the primary key. The accepted ones
  // leave each stored object readable.
  const Case cases[] = {
      {"int to string", [](CollectionDecl& c) { c.fields[0].type = t_string(); },
       "INVALID_ARGUMENT: the type of `a.n` changed; a migration has to replace the field"},
      {"int to a list of ints", [](CollectionDecl& c) { c.fields[0].type = t_list(t_int()); },
       "INVALID_ARGUMENT: the type of `a.n` changed; a migration has to replace the field"},
      {"a list of ints to a list of strings", [](CollectionDecl& c) { c.fields[3].type = t_list(t_string()); },
       "INVALID_ARGUMENT: the type of `a.li` changed; a migration has to replace the field"},
      {"a list of ints to an int", [](CollectionDecl& c) { c.fields[3].type = t_int(); },
       "INVALID_ARGUMENT: the type of `a.li` changed; a migration has to replace the field"},
      {"a list of links to a list of links to another collection",
       [](CollectionDecl& c) { c.fields[4].type = t_list(t_link("t")); },
       "INVALID_ARGUMENT: the type of `a.ll` changed; a migration has to replace the field"},
      {"a list of links to a list of strings", [](CollectionDecl& c) { c.fields[4].type = t_list(t_string()); },
       "INVALID_ARGUMENT: the type of `a.ll` changed; a migration has to replace the field"},
      {"a link to a link to another collection", [](CollectionDecl& c) { c.fields[5].type = t_link("t"); },
       "INVALID_ARGUMENT: the type of `a.lk` changed; a migration has to replace the field"},
      {"required to optional", [](CollectionDecl& c) { c.fields[0].optional = true; }, "resolved"},
      {"optional to required with a default",
       [](CollectionDecl& c) { c.fields[1] = defaulted("o", t_int(), Value::integer(3)); }, "resolved"},
      {"optional to required", [](CollectionDecl& c) { c.fields[1].optional = false; },
       "INVALID_ARGUMENT: `a.o` became required without a default; objects without it would have no value"},
      {"default dropped, made optional", [](CollectionDecl& c) { c.fields[2] = optional("d", t_int()); }, "resolved"},
      {"default dropped", [](CollectionDecl& c) { c.fields[2] = required("d", t_int()); },
       "INVALID_ARGUMENT: `a.d` lost its default; objects written before it existed read the default, so it has to "
       "keep one"},
      {"a new required field", [](CollectionDecl& c) { c.fields.push_back(required("x", t_int())); },
       "INVALID_ARGUMENT: the new field `a.x` is required without a default; the objects already there would have "
       "no value"},
      {"a new optional field", [](CollectionDecl& c) { c.fields.push_back(optional("x", t_int())); }, "resolved"},
      {"a link to nothing", [](CollectionDecl& c) { c.fields.push_back(optional("l", t_link("zz"))); },
       "INVALID_ARGUMENT: `a.l` links to `zz`, which is not a collection"},
      {"an index on nothing", [](CollectionDecl& c) { c.indexes.push_back(index_on("zz")); },
       "INVALID_ARGUMENT: `a` indexes `zz`, which it does not have"},
      {"a primary key named id for the automatic one",
       [](CollectionDecl& c) {
         // A declared `id` has the same name and type as the automatic field, yet the collection
         // would go from an automatic key to a declared one, and that counts as a changed key.
         c.fields.insert(c.fields.begin(), required("id", t_int()));
         c.primary_key = "id";
       },
       "INVALID_ARGUMENT: the primary key of `a` changed, which a migration cannot do"},
      {"another key", [](CollectionDecl& c) { c.primary_key = "n"; },
       "INVALID_ARGUMENT: the primary key of `a` changed, which a migration cannot do"},
  };
  for (const Case& c : cases) {
    SchemaDecl d = base;
    // The version has to rise, or every difference would end as a mismatch at version 1.
    d.version = 2;
    c.change(d.collections[0]);
    EXPECT_EQ(outcome(d, &on_file), c.want) << c.what;
  }
  // A new required field passes in a new collection.
  SchemaDecl with_new = base;
  with_new.version = 2;
  // Collection `b` is new and has no objects that could lack a value for `x`, so the rule against
  // new required fields does not apply.
  with_new.collections.push_back(collection("b", {required("x", t_int())}));
  EXPECT_EQ(outcome(with_new, &on_file), "resolved");
}

TEST(Reconciliation, EmbeddedFieldsKeepTheirIdsAndFollowTheSameRules) {
  const SchemaDecl base = schema_decl(1, {collection("a", {required("o", t_object({required("x", t_int())}))})});
  const Schema on_file = stored(base);
  // `y` is declared ahead of `x`, but `x` keeps id 1 and stays first, because stored fields are in
  // id order. `y` gets 2 and the next id is 3.
  SchemaDecl d =
      schema_decl(2, {collection("a", {required("o", t_object({optional("y", t_int()), required("x", t_int())}))})});
  auto r = resolved(d, on_file);
  ASSERT_TRUE(r) << r.error().text();
  // Position 1, as the automatic `id` of `a` takes position 0.
  const FieldType& o = r->schema.collections[0].fields[1].type;
  ASSERT_EQ(o.fields().size(), 2u);
  EXPECT_EQ(o.fields()[0].name, "x");
  EXPECT_EQ(o.fields()[0].id, 1u);
  EXPECT_EQ(o.fields()[1].id, 2u);
  EXPECT_EQ(o.next_field_id(), 3u);
  // The field is named by its whole path, `a.o.x`, so the message points inside the embedded
  // object.
  d = schema_decl(2, {collection("a", {required("o", t_object({required("x", t_string())}))})});
  EXPECT_EQ(outcome(d, &on_file),
            "INVALID_ARGUMENT: the type of `a.o.x` changed; a migration has to replace the field");
  // The objects already stored hold an `o` without `z`, so the rule for new required fields
  // reaches into embedded objects.
  d = schema_decl(2, {collection("a", {required("o", t_object({required("x", t_int()), required("z", t_int())}))})});
  EXPECT_EQ(outcome(d, &on_file),
            "INVALID_ARGUMENT: the new field `a.o.z` is required without a default; the objects already there would "
            "have no value");
}

TEST(Reconciliation, DefaultsAreStoredNormalized) {
  // The second default is a NaN with the sign bit set, the quiet bit clear and a payload of 0x42;
  // the third is an ordinary quiet NaN. Both must end up as the same bits. The list checks that
  // elements are normalized too.
  const SchemaDecl d = schema_decl(
      1, {collection("a",
                     {defaulted("z", t_float(), Value::floating(-0.0)),
                      defaulted("n", t_float(), Value::floating(std::bit_cast<double>(uint64_t{0xFFF0000000000042}))),
                      defaulted("m", t_float(), Value::floating(std::nan(""))),
                      defaulted("l", t_list(t_float()), Value::list({Value::floating(-0.0)}))})});
  const Schema s = stored(d);
  const auto& f = s.collections[0].fields;
  // Compares bits, because -0.0 == +0.0 holds for doubles and would hide a zero that kept its
  // sign. Position 0 is the automatic `id`, so the declared defaults start at 1.
  EXPECT_EQ(std::bit_cast<uint64_t>(f[1].default_value->as_float()), 0u);
  EXPECT_EQ(std::bit_cast<uint64_t>(f[2].default_value->as_float()), 0x7FF8000000000000u);
  // Uses the equality of Value on two stored defaults that were declared with different NaN bits.
  EXPECT_EQ(*f[2].default_value, *f[3].default_value) << "NaNs with different payloads are stored alike";
  EXPECT_EQ(std::bit_cast<uint64_t>(f[4].default_value->as_list()[0].as_float()), 0u);
}

// ---- Migrations ---------------------------------------------------------

TEST(Migrations, IdentifiersSurviveRenames) {
  // Ids tie the stored data to the schema: tree names are built from collection and index ids. A
  // rename that kept the name but changed the id would lose sight of the existing objects.
  const Schema v1 = stored(people_v(1));
  Migration to2 = step_to(2);
  // The field rename gives the collection's old name although the same step renames the
  // collection.
  to2.field_renames.push_back({"people", "name", "full_name"});
  to2.collection_renames.push_back({"people", "persons"});
  SchemaDecl v2 = schema_decl(
      2, {collection("persons", {required("full_name", t_string()), optional("age", t_int())}, "",
                     {index_on("full_name", true)}),
          collection("notes", {required("slug", t_string()), optional("by", t_link("persons"))}, "slug")});
  auto r = resolved(v2, v1, {to2});
  ASSERT_TRUE(r) << r.error().text();
  const Collection& persons = r->schema.collections[0];
  EXPECT_EQ(persons.name, "persons");
  EXPECT_EQ(persons.id, v1.collections[0].id);
  EXPECT_EQ(persons.fields[1].name, "full_name");
  EXPECT_EQ(persons.fields[1].id, v1.collections[0].fields[1].id);
  // An index refers to its field by id, so renaming `name` to `full_name` leaves the index as it
  // was and its tree needs no work.
  EXPECT_EQ(persons.indexes, v1.collections[0].indexes) << "the index is kept, not rebuilt";
  EXPECT_TRUE(r->index_builds.empty());
  EXPECT_TRUE(r->dropped_indexes.empty());
  // The declaration now links to `persons`, which resolves to the same id as `people` did.
  EXPECT_EQ(r->schema.collections[1].fields[1].type, FieldType::link(persons.id));
  ASSERT_TRUE(r->previous);
  // The migration receives the old schema unchanged, under its old names and version.
  EXPECT_EQ(*r->previous, v1);

  // A field rename sees the names before the same step's collection rename.
  Migration late = step_to(2);
  late.collection_renames.push_back({"people", "persons"});
  late.field_renames.push_back({"persons", "name", "full_name"});
  EXPECT_EQ(resolved(v2, v1, {late}).error().text(),
            "the migration to version 2 names `persons`, which the schema before it does not have");
  // Split over two steps, the same renames work: the step to 3 starts from the schema that the
  // step to 2 left, where the collection is already `persons`.
  Migration first = step_to(2), then = step_to(3);
  first.collection_renames.push_back({"people", "persons"});
  then.field_renames.push_back({"persons", "name", "full_name"});
  // The declaration has to reach version 3, otherwise the second step would not be due.
  v2.version = 3;
  EXPECT_TRUE(resolved(v2, v1, {first, then}));
}

TEST(Migrations, DeletionRunsBeforeRenamesAndIdsAreNeverReused) {
  const Schema v1 = stored(people_v(1));
  // Delete notes and call people notes: people's id, fields and index go on.
  Migration to2 = step_to(2);
  // Deleting `notes` frees its name within the step. Without the deletion, renaming `people` to
  // `notes` would be refused because the target exists.
  to2.deleted_collections.push_back("notes");
  to2.collection_renames.push_back({"people", "notes"});
  SchemaDecl v2 = schema_decl(
      2, {collection("notes", {required("name", t_string()), optional("age", t_int())}, "", {index_on("name", true)}),
          collection("people", {required("slug", t_string())}, "slug")});
  auto r = resolved(v2, v1, {to2});
  ASSERT_TRUE(r) << r.error().text();
  // Lists id 2, the one `notes` had. The name alone would be ambiguous, since the collection now
  // called `notes` is the old `people`.
  EXPECT_EQ(r->deleted_collections, std::vector<uint64_t>{2});
  EXPECT_EQ(r->schema.collections[0].name, "notes");
  EXPECT_EQ(r->schema.collections[0].id, 1u);
  EXPECT_EQ(r->schema.collections[1].name, "people");
  // Ids 1 and 2 are taken and 2 is not given out again, although its collection is gone.
  EXPECT_EQ(r->schema.collections[1].id, 3u) << "a new collection under an old name gets a new id";
  EXPECT_EQ(r->schema.next_collection_id, 4u);

  // A field dropped and declared again later gets a new id.
  SchemaDecl dropped = people_v(2);
  // Removes `age`, the last declared field, which had id 3. Dropping a field needs no step, unlike
  // dropping a collection.
  dropped.collections[0].fields.pop_back();
  auto r2 = resolved(dropped, v1);
  ASSERT_TRUE(r2);
  SchemaDecl again = people_v(3);
  // Resolves against the result of the first change, which still carries 4 as its next field id.
  // Given 3 again, the new `age` could be taken for the values that older objects stored under the
  // old one.
  auto r3 = resolved(again, r2->schema);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->schema.collections[0].fields[2].name, "age");
  EXPECT_EQ(r3->schema.collections[0].fields[2].id, 4u);
}

TEST(Migrations, ReplacedFieldsTakeNewIds) {
  const Schema v1 = stored(people_v(1));
  Migration to2 = step_to(2);
  // The replaced field no longer matches its stored counterpart, so the declared `age` counts as
  // new and gets id 4 instead of 3.
  to2.replaced_fields.push_back({"people", "age"});
  SchemaDecl v2 = people_v(2);
  auto r = resolved(v2, v1, {to2});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->schema.collections[0].fields[2].name, "age");
  EXPECT_EQ(r->schema.collections[0].fields[2].id, 4u);
  // Replaced with another type: allowed; required without a default: not.
  v2.collections[0].fields[1] = optional("age", t_string());
  // The change from int to string passes because no stored value is read as the new field.
  EXPECT_TRUE(resolved(v2, v1, {to2}));
  // As a new field it also falls under the rule for new fields: objects already there would have
  // no value for a required one.
  v2.collections[0].fields[1] = required("age", t_string());
  EXPECT_EQ(
      resolved(v2, v1, {to2}).error().text(),
      "the new field `people.age` is required without a default; the objects already there would have no value");
}

TEST(Migrations, StepRefusals) {
  const Schema v1 = stored(people_v(1));
  // Builds a step to version 2 and lets the case fill in a single action, so each refusal has one
  // cause.
  auto step = [](auto fill) {
    Migration m = step_to(2);
    fill(m);
    return m;
  };
  struct Case {
    Migration m;
    std::string want;
  };
  // Each case names something the schema before the step lacks, renames onto a name already in
  // use, or replaces the primary key. Renaming `name` to itself counts as a rename onto an
  // existing name.
  const Case cases[] = {
      {step([](Migration& m) { m.field_renames.push_back({"ghosts", "a", "b"}); }),
       "the migration to version 2 names `ghosts`, which the schema before it does not have"},
      {step([](Migration& m) { m.field_renames.push_back({"people", "name", "age"}); }),
       "the migration to version 2 renames `people.name` to `age`, which exists"},
      {step([](Migration& m) { m.field_renames.push_back({"people", "name", "name"}); }),
       "the migration to version 2 renames `people.name` to `name`, which exists"},
      {step([](Migration& m) { m.field_renames.push_back({"people", "nope", "x"}); }),
       "the migration to version 2 renames `people.nope`, which does not exist"},
      {step([](Migration& m) { m.replaced_fields.push_back({"people", "nope"}); }),
       "the migration to version 2 replaces `people.nope`, which does not exist"},
      {step([](Migration& m) { m.replaced_fields.push_back({"people", "id"}); }),
       "the migration to version 2 replaces the primary key of `people`, which cannot change"},
      {step([](Migration& m) { m.deleted_collections.push_back("ghosts"); }),
       "the migration to version 2 names `ghosts`, which the schema before it does not have"},
      {step([](Migration& m) { m.collection_renames.push_back({"ghosts", "x"}); }),
       "the migration to version 2 names `ghosts`, which the schema before it does not have"},
      {step([](Migration& m) { m.collection_renames.push_back({"people", "notes"}); }),
       "the migration to version 2 renames `people` to `notes`, which exists"},
  };
  for (const Case& c : cases) {
    // The declaration would resolve without the step, so the refusal comes from the step alone.
    auto r = resolved(people_v(2), v1, {c.m});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The same collection deleted by a step is no longer gone.
  SchemaDecl no_notes = people_v(2);
  // Without the step this declaration would be refused, as the table in OutcomesAndTheirTexts
  // shows.
  no_notes.collections.pop_back();
  EXPECT_EQ(outcome(no_notes, &v1, {step([](Migration& m) { m.deleted_collections.push_back("notes"); })}),
            "resolved");
}

TEST(Migrations, IndexesAreRebuiltWhenTheirDefaultOrUniqueFlagChanges) {
  const SchemaDecl base = schema_decl(
      1, {collection("a",
                     {defaulted("n", t_int(), Value::integer(0)), optional("s", t_string()), optional("t", t_int())},
                     "", {index_on("n"), index_on("s", true)})});
  const Schema v1 = stored(base);
  // Field ids are id 1, n 2, s 3 and t 4. The index on `n` is therefore {1, 2, false}, and the
  // unique one on `s` is {2, 3, true}.
  ASSERT_EQ(v1.collections[0].indexes, (std::vector<Index>{Index{1, 2, false}, Index{2, 3, true}}));

  SchemaDecl d = base;
  d.version = 2;
  // An object without `n` is indexed under the default, so the entries in the old tree would be
  // wrong once the default is 1.
  d.collections[0].fields[0].default_value = Value::integer(1);  // n's default
  // Unique and non-unique entries are laid out differently: one keeps the primary key in the
  // value, the other in the key. The old tree cannot serve after the flag changes.
  d.collections[0].indexes[1].unique = false;                    // s no longer unique
  d.collections[0].indexes.push_back(index_on("t"));
  d.collections.push_back(collection("b", {optional("u", t_int())}, "", {index_on("u")}));
  auto r = resolved(d, v1);
  ASSERT_TRUE(r) << r.error().text();
  // Both old indexes get new ids, 3 and 4, and the new one on `t` gets 5. The ids 1 and 2 are not
  // used again.
  EXPECT_EQ(r->schema.collections[0].indexes,
            (std::vector<Index>{Index{3, 2, false}, Index{4, 3, false}, Index{5, 4, false}}));
  // Three builds belong to `a` and one to the new collection `b`, whose index takes the next id,
  // 6. Index ids are counted across the whole schema, not per collection.
  ASSERT_EQ(r->index_builds.size(), 4u);
  EXPECT_EQ(r->index_builds[0].index.id, 3u) << "ids in declared order";
  EXPECT_EQ(r->index_builds[3].collection_id, 2u);
  EXPECT_EQ(r->index_builds[3].index.id, 6u);
  // The changed indexes are dropped under their old ids and built under new ones, so the old and
  // the new trees have different names.
  EXPECT_EQ(r->dropped_indexes, (std::vector<uint64_t>{1, 2}));

  // Indexes declared in another order keep their ids.
  SchemaDecl same = base;
  same.version = 2;
  // Only the declared order changes. The stored list stays in id order, so it equals the old one
  // and nothing is built.
  std::swap(same.collections[0].indexes[0], same.collections[0].indexes[1]);
  auto kept = resolved(same, v1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->schema.collections[0].indexes, v1.collections[0].indexes);
  EXPECT_TRUE(kept->index_builds.empty());
}

TEST(Migrations, CollectionsAreStoredInIdOrder) {
  const Schema v1 = stored(people_v(1));
  SchemaDecl d = people_v(2);
  // After the insertion and the swap the declared order is zeta, notes, people. The stored order
  // is people, notes, zeta: the first two keep ids 1 and 2, and `zeta` gets 3 although it is
  // declared first.
  d.collections.insert(d.collections.begin(), collection("zeta", {}));
  std::swap(d.collections[1], d.collections[2]);
  auto r = resolved(d, v1);
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const Collection& c : r->schema.collections) got.emplace_back(c.name, c.id);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"people", 1}, {"notes", 2}, {"zeta", 3}}));
}

TEST(Migrations, StepActionsAreKeptInVersionOrder) {
  const Schema v1 = stored(people_v(1));
  // The action does nothing and is shared by both steps, as the test looks only at the version
  // recorded with each.
  auto action = std::make_shared<const MigrationAction>([](WriteTxn&, Schema&) -> Status { return {}; });
  Migration to3 = step_to(3), to2 = step_to(2);
  to3.action = action;
  to2.action = action;
  // The steps are passed as 3, then 2. reconcile_schema sorts them before resolving, so the
  // actions come out as 2, then 3.
  auto r = resolved(people_v(3), v1, {to3, to2});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->step_actions.size(), 2u);
  EXPECT_EQ(r->step_actions[0].version, 2u);
  EXPECT_EQ(r->step_actions[1].version, 3u);
}

TEST(Migrations, TheDeepestDeclaredSchemaReadsBack) {
  // Tries the deepest nesting that reads back and one level more. Reconciling accepts both, so the
  // limit shows only when the encoded schema is decoded.
  for (unsigned depth : {kMaxEmbeddedObjectDepth, kMaxEmbeddedObjectDepth + 1}) {
    auto r = reconcile_schema(nested_objects(depth), nullptr, {});
    ASSERT_TRUE(r && *r);
    // apply_resolution makes the same round trip before it stores a schema, which is how the
    // deeper one is kept out of a file.
    auto back = Schema::decode((*r)->schema.encode());
    if (depth <= kMaxEmbeddedObjectDepth) {
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, (*r)->schema);
    } else {
      ASSERT_FALSE(back) << "one level more is past the record's depth limit";
      EXPECT_STREQ(back.error().message, "a record nests too deeply");
    }
  }
}

}  // namespace
}  // namespace tamsor
