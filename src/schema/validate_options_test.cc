/*
 * Pins down OpenOptions::validate() by its exact messages, with "passes" standing for success.
 * Each check ends in validated(), which turns the result into text; with_schema() first wraps a
 * declaration and its migrations in otherwise default options, so page size and password do not
 * interfere. The table of schema cases starts from sound_schema() and applies one change per case,
 * so a message can be traced to that change.
 */
#include <gtest/gtest.h>

#include <format>
#include <functional>

#include "database/open_options.h"
#include "format/object/schema.h"
#include "schema/schema_decl.h"
#include "support/schema_decls.h"

namespace tamsor {
namespace {

using namespace testing;

// A declaration that passes: people keyed by the automatic id, with a link,
// an embedded object, lists and indexes; notes keyed by a string.
SchemaDecl sound_schema() {
  // Version 3 leaves room for migration steps to 2 and 3. The cases below reach in by position:
  // fields 0 to 4 of people are name, boss, home, tags and friends, and notes is collection 1, so
  // a new order here would redirect their changes.
  return schema_decl(
      3, {collection("people",
                     {required("name", t_string()), optional("boss", t_link("people")),
                      required("home", t_object({required("street", t_string()), optional("zip", t_int())})),
                      defaulted("tags", t_list(t_int()), Value::list({Value::integer(1), Value::integer(2)})),
                      defaulted("friends", t_list(t_link("notes")), Value::list({}))},
                     "", {index_on("name", true), index_on("tags"), index_on("boss")}),
          collection("notes", {required("slug", t_string()), required("text", t_string())}, "slug")});
}

std::string validated(const OpenOptions& options) {
  auto r = options.validate();
  if (r) return "passes";
  // The code is checked here for every refusal, which lets callers compare the text alone.
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidArgument);
  return r.error().text();
}

std::string with_schema(SchemaDecl schema, std::vector<Migration> migrations = {}) {
  OpenOptions options;
  options.schema = std::make_shared<SchemaDecl>(std::move(schema));
  // Without steps the options hold an empty list, not a missing one; validate() treats both alike.
  options.migrations = std::make_shared<std::vector<Migration>>(std::move(migrations));
  return validated(options);
}

TEST(OpenOptionChecks, PageSizePasswordAndHashing) {
  OpenOptions options;
  // Untouched options must pass, otherwise the failures below could not be pinned on the value
  // just set.
  EXPECT_EQ(validated(options), "passes");
  // Both ends of the allowed range, each of them included.
  for (uint32_t ok : {4096u, 65536u}) {
    options.page_size = ok;
    EXPECT_EQ(validated(options), "passes");
  }
  // 2048 and 131072 are powers of two just outside the range; 6144 lies inside it but is no power
  // of two.
  for (uint32_t bad : {2048u, 6144u, 131072u}) {
    options.page_size = bad;
    EXPECT_EQ(validated(options),
              std::format("the page size must be a power of two from 4096 to 65536, not {}", bad));
  }
  // Restores a valid size, since the last bad one would be reported ahead of the password.
  options.page_size = 4096;
  options.set_password({});
  // The password is refused before anything about the schema is looked at.
  options.migrations = std::make_shared<std::vector<Migration>>(std::vector<Migration>{step_to(2)});
  EXPECT_EQ(validated(options), "the password is empty");
  // Setting a key gets past the empty password, so validation now reaches the migrations that have
  // no schema.
  options.set_key(std::vector<uint8_t>(32, 1));
  EXPECT_EQ(validated(options), "migrations are declared without a schema to migrate to");
  options.migrations.reset();
  // Two lanes at 8 KiB each need 16 KiB, so 16 is the smallest memory that passes here and 15 is
  // refused below.
  options.password_hashing = {16, 2, 2};
  EXPECT_EQ(validated(options), "passes");
  options.password_hashing = {15, 2, 2};
  EXPECT_EQ(validated(options), "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB");
  // Memory and parallelism are in range, which leaves the zero iterations as the only fault.
  options.password_hashing = {19456, 0, 1};
  EXPECT_EQ(validated(options), "the password hashing iterations must be from 1 to 1024");
  // 65 lanes need 520 KiB, well within 19456, so only the lane count is out of range.
  options.password_hashing = {19456, 2, 65};
  EXPECT_EQ(validated(options), "the password hashing parallelism must be from 1 to 64");
}

TEST(OpenOptionChecks, DeclaredSchemasEveryMessageInOrder) {
  using Change = std::function<void(SchemaDecl&)>;
  // Returns a reference so that a case edits its own schema. The cases capture this lambda by
  // reference, so it has to live until the loop below is done.
  auto people = [](SchemaDecl& s) -> CollectionDecl& { return s.collections[0]; };
  struct Case {
    const char* what;
    Change change;
    std::string want;
  };
  // A change may break more than one rule, and the earliest check wins. Emptying the name of
  // people also leaves boss linking to a collection that is gone, yet the empty name is what gets
  // reported, because it is tested before any field.
  const Case cases[] = {
      {"sound", [](SchemaDecl&) {}, "passes"},
      {"version 0", [](SchemaDecl& s) { s.version = 0; }, "a schema's version starts at 1"},
      {"version 2^63", [](SchemaDecl& s) { s.version = uint64_t{1} << 63; },
       "a schema's version must be below 2^63, not 9223372036854775808"},
      {"empty collection name", [&](SchemaDecl& s) { people(s).name = ""; }, "a collection's name is empty"},
      {"collection twice", [](SchemaDecl& s) { s.collections.push_back(collection("notes", {})); },
       "the collection `notes` is declared twice"},
      {"field id without a key", [&](SchemaDecl& s) { people(s).fields.push_back(required("id", t_int())); },
       "`people` has a field called `id` but no primary key: name it with `primary_key`, since `id` is the "
       "auto-increment's"},
      {"empty field name", [&](SchemaDecl& s) { people(s).fields[0].name = ""; },
       "a field of `people` has an empty name"},
      {"field twice", [&](SchemaDecl& s) { people(s).fields[1].name = "name"; },
       "`people` declares the field `name` twice"},
      {"the automatic id declared again with a key",
       [&](SchemaDecl& s) {
         // With `name` as the declared key no automatic field is added, so `id` is free to be an
         // ordinary field.
         people(s).fields.push_back(required("id", t_int()));
         people(s).primary_key = "name";
       },
       "passes"},
      {"list of lists", [&](SchemaDecl& s) { people(s).fields[3] = required("tags", t_list(t_list(t_int()))); },
       "`people.tags` is a list of lists or objects, which v1 does not have"},
      {"list of objects", [&](SchemaDecl& s) { people(s).fields[3] = required("tags", t_list(t_object({}))); },
       "`people.tags` is a list of lists or objects, which v1 does not have"},
      {"link to no collection", [&](SchemaDecl& s) { people(s).fields[1].type = t_link("People"); },
       "`people.boss` links to `People`, which is not a collection"},
      {"list of links to no collection", [&](SchemaDecl& s) { people(s).fields[4].type = t_list(t_link("x")); },
       "`people.friends` links to `x`, which is not a collection"},
      {"empty name inside an object",
       [&](SchemaDecl& s) { people(s).fields[2].type = t_object({required("", t_int())}); },
       "a field of `people.home` has an empty name"},
      {"default of an embedded field",
       [&](SchemaDecl& s) { people(s).fields[2].type = t_object({defaulted("zip", t_int(), Value::string("1"))}); },
       "the default of `people.home.zip` does not have the field's type"},
      {"default of another type", [&](SchemaDecl& s) { people(s).fields[0].default_value = Value::integer(1); },
       "the default of `people.name` does not have the field's type"},
      {"null default", [&](SchemaDecl& s) { people(s).fields[0].default_value = Value::null(); },
       "the default of `people.name` does not have the field's type"},
      {"list default holding a string",
       [&](SchemaDecl& s) {
         // One element of the wrong type is enough: 1 fits the list of ints, "a" does not.
         people(s).fields[3].default_value = Value::list({Value::integer(1), Value::string("a")});
       },
       "the default of `people.tags` does not have the field's type"},
      {"list of links with a default",
       [&](SchemaDecl& s) { people(s).fields[4].default_value = Value::list({Value::string("a")}); },
       "the default of `people.friends` does not have the field's type"},
      {"link with a default", [&](SchemaDecl& s) { people(s).fields[1].default_value = Value::integer(1); },
       "the default of `people.boss` does not have the field's type"},
      {"key names no field", [](SchemaDecl& s) { s.collections[1].primary_key = "nope"; },
       "`notes` has no primary key field"},
      {"float key",
       [](SchemaDecl& s) {
         // The Float field is added so that the key names a field that exists; otherwise the
         // missing field would be reported in place of its type.
         s.collections[1].fields.push_back(required("f", t_float()));
         s.collections[1].primary_key = "f";
       },
       "the primary key of `notes` is not an int, a string or bytes"},
      {"optional key", [](SchemaDecl& s) { s.collections[1].fields[0].optional = true; },
       "the primary key of `notes` cannot be optional"},
      {"index on no field", [&](SchemaDecl& s) { people(s).indexes.push_back(index_on("nope")); },
       "`people` indexes `nope`, which it does not have"},
      {"index on an object", [&](SchemaDecl& s) { people(s).indexes.push_back(index_on("home")); },
       "`people.home` cannot be indexed: it is an object or a list of them"},
      {"two indexes on one field", [&](SchemaDecl& s) { people(s).indexes.push_back(index_on("name", false)); },
       "`people` indexes `name` twice"},
      {"index on the automatic id", [&](SchemaDecl& s) { people(s).indexes.push_back(index_on("id")); }, "passes"},
      {"a collection of nothing but its id", [](SchemaDecl& s) { s.collections.push_back(collection("bare", {})); },
       "passes"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no change leaks into the next one.
    SchemaDecl s = sound_schema();
    c.change(s);
    EXPECT_EQ(with_schema(std::move(s)), c.want) << c.what;
  }
}

TEST(OpenOptionChecks, MigrationVersionsLeadUpToTheDeclaredOne) {
  EXPECT_EQ(with_schema(sound_schema(), {step_to(2), step_to(3)}), "passes");
  EXPECT_EQ(with_schema(sound_schema(), {step_to(3), step_to(3)}), "passes") << "refused only when both are due";
  // 1 and, further down, 4 are the nearest versions outside the accepted 2 to 3.
  EXPECT_EQ(with_schema(sound_schema(), {step_to(1)}),
            "a migration to version 1 does not lead from version 1 up to the declared version 3");
  // The sound step to 2 stands first, which shows that the check goes on past a step that passes.
  EXPECT_EQ(with_schema(sound_schema(), {step_to(2), step_to(4)}),
            "a migration to version 4 does not lead from version 1 up to the declared version 3");
}

TEST(OpenOptionChecks, EmbeddedObjectsNestAsDeepAsTheStoredSchemaHolds) {
  EXPECT_EQ(with_schema(nested_objects(kMaxEmbeddedObjectDepth)), "passes");
  // The path runs from the outermost object to the innermost. Twenty objects, o19 down to o0, sit
  // inside `c`; o0 has 19 around it, and 19 + 1 exceeds the limit, so the message names o0 as the
  // one refused.
  EXPECT_EQ(with_schema(nested_objects(kMaxEmbeddedObjectDepth + 1)),
            "`c.o19.o18.o17.o16.o15.o14.o13.o12.o11.o10.o9.o8.o7.o6.o5.o4.o3.o2.o1.o0` nests embedded objects "
            "more than 19 deep, which a schema cannot hold");
}

}  // namespace
}  // namespace tamsor
