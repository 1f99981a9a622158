// The open options' own checks, run before any file is touched. A declared
// schema that passes is self-consistent; how it fits the schema a file holds
// is decided at open by the reconciliation.
#include <format>
#include <set>
#include <string_view>

#include "database/open_options.h"
#include "format/object/schema.h"
#include "schema/schema_decl.h"

namespace tamsor {

namespace {

using DK = FieldTypeDecl::Kind;

// Renumbering Link or Object in just one of the two enums stops the build here.
static_assert(int(DK::Link) == int(FieldType::Kind::Link) && int(DK::Object) == int(FieldType::Kind::Object),
              "declared and stored kinds are numbered alike");

std::unexpected<Error> refuse(std::string message) { return fail(Error::invalid_argument(std::move(message))); }

// True for a list of int lists or of objects, false for a list of ints or links. The kind is
// tested first because element() dereferences a pointer that only lists set.
bool list_of_containers(const FieldTypeDecl& type) {
  return type.kind() == DK::List && (type.element().kind() == DK::List || type.element().kind() == DK::Object);
}

// Collects all collection names before any field is checked, so a link may point to its own
// collection or to one declared later. The names are views into the schema, which must outlive
// this object.
class DeclarationCheck {
 public:
  explicit DeclarationCheck(const SchemaDecl& schema) {
    for (const CollectionDecl& c : schema.collections) collection_names_.insert(c.name);
  }

  // Checks a field list; `context` is the collection's name or the dotted
  // path of an embedded object, `depth` the number of objects around it.
  Status check_fields(std::string_view context, const std::vector<FieldDecl>& fields, unsigned depth) const {
    // One set per field list: `people.name` and `people.home.name` do not clash, while two `name`
    // fields side by side do.
    std::set<std::string_view> seen;
    for (const FieldDecl& f : fields) {
      if (f.name.empty()) return refuse(std::format("a field of `{}` has an empty name", context));
      if (!seen.insert(f.name).second)
        return refuse(std::format("`{}` declares the field `{}` twice", context, f.name));
      // The type comes before the default, so a default is compared only with a type that has
      // itself passed.
      TAMSOR_TRY(check_type(context, f.name, f.type, depth));
      if (f.default_value && !default_has_type(*f.default_value, f.type)) {
        return refuse(std::format("the default of `{}.{}` does not have the field's type", context, f.name));
      }
    }
    return {};
  }

 private:
  Status check_type(std::string_view context, std::string_view field, const FieldTypeDecl& type,
                    unsigned depth) const {
    switch (type.kind()) {
      case DK::List:
        if (list_of_containers(type)) {
          return refuse(std::format("`{}.{}` is a list of lists or objects, which v1 does not have", context, field));
        }
        // The element is not a list or an object at this point, so the recursion goes one level.
        // The field name is passed on unchanged, and a bad link inside a list is reported under
        // the list's own name.
        return check_type(context, field, type.element(), depth);
      case DK::Link:
        if (!collection_names_.contains(type.target())) {
          return refuse(
              std::format("`{}.{}` links to `{}`, which is not a collection", context, field, type.target()));
        }
        return {};
      case DK::Object:
        // The object being checked counts as one more than those around it. With a limit of 19, a
        // field at depth 18 may be an object and one at depth 19 may not, which also bounds the
        // recursion.
        if (depth + 1 > kMaxEmbeddedObjectDepth) {
          return refuse(std::format("`{}.{}` nests embedded objects more than {} deep, which a schema cannot hold",
                                    context, field, kMaxEmbeddedObjectDepth));
        }
        return check_fields(std::format("{}.{}", context, field), type.fields(), depth + 1);
      default: return {};
    }
  }

  std::set<std::string_view> collection_names_;
};

Status check_collection(const CollectionDecl& c, const DeclarationCheck& check) {
  // Has to run before effective_fields() adds the automatic `id`; after that, the clash would be
  // reported as a field declared twice.
  if (!c.primary_key) {
    for (const FieldDecl& f : c.fields) {
      if (f.name == "id") {
        return refuse(std::format(
            "`{}` has a field called `{}` but no primary key: name it with `primary_key`, since `{}` is the "
            "auto-increment's",
            c.name, "id", "id"));
      }
    }
  }
  // Kept for the whole function, since field_named returns pointers into this vector.
  const std::vector<FieldDecl> fields = c.effective_fields();
  TAMSOR_TRY(check.check_fields(c.name, fields, 0));

  auto field_named = [&](std::string_view name) -> const FieldDecl* {
    for (const FieldDecl& f : fields)
      if (f.name == name) return &f;
    return nullptr;
  };
  // Null only when a declared key names no field: without a declared key, the automatic `id` is in
  // the list.
  const FieldDecl* key = field_named(c.primary_key_name());
  if (key == nullptr) return refuse(std::format("`{}` has no primary key field", c.name));
  const DK key_kind = key->type.kind();
  if (key_kind != DK::Int && key_kind != DK::String && key_kind != DK::Bytes) {
    return refuse(std::format("the primary key of `{}` is not an int, a string or bytes", c.name));
  }
  // Every object has its key: a stored schema cannot hold an optional one.
  if (key->optional) return refuse(std::format("the primary key of `{}` cannot be optional", c.name));

  std::set<std::string_view> indexed;
  for (const IndexDecl& index : c.indexes) {
    const FieldDecl* field = field_named(index.field);
    if (field == nullptr)
      return refuse(std::format("`{}` indexes `{}`, which it does not have", c.name, index.field));
    if (field->type.kind() == DK::Object || list_of_containers(field->type)) {
      return refuse(std::format("`{}.{}` cannot be indexed: it is an object or a list of them", c.name, index.field));
    }
    // Only the field name counts, so a unique and a plain index on the same field are still a
    // duplicate.
    if (!indexed.insert(index.field).second)
      return refuse(std::format("`{}` indexes `{}` twice", c.name, index.field));
  }
  return {};
}

Status check_schema(const SchemaDecl& schema, const std::vector<Migration>& migrations) {
  if (schema.version == 0) return refuse("a schema's version starts at 1");
  if (schema.version >= kVersionLimit) {
    return refuse(std::format("a schema's version must be below 2^63, not {}", schema.version));
  }
  const DeclarationCheck check(schema);
  std::set<std::string_view> names;
  for (const CollectionDecl& c : schema.collections) {
    if (c.name.empty()) return refuse("a collection's name is empty");
    if (!names.insert(c.name).second) return refuse(std::format("the collection `{}` is declared twice", c.name));
    TAMSOR_TRY(check_collection(c, check));
  }
  for (const Migration& m : migrations) {
    // With a declared version of 3, steps to 2 and 3 pass, and steps to 1 and 4 are refused.
    // Repeated versions and gaps between them are not looked at here.
    if (m.version < 2 || m.version > schema.version) {
      return refuse(
          std::format("a migration to version {} does not lead from version 1 up to the declared version {}",
                      m.version, schema.version));
    }
  }
  return {};
}

}  // namespace

// Stops at the first problem, in the order page size, password, schema with its migrations,
// hashing limits.
Status OpenOptions::validate() const {
  if (!valid_page_size(page_size)) {
    return refuse(std::format("the page size must be a power of two from {} to {}, not {}", kMinPageSize,
                              kMaxPageSize, page_size));
  }
  if (const SecretBytes* password = secret_.as_password(); password && password->empty()) {
    return refuse("the password is empty");
  }
  const std::vector<Migration> no_migrations;
  // A missing list counts as an empty one. The empty vector is a named local so that the reference
  // stays valid to the end of the function.
  const std::vector<Migration>& steps = migrations ? *migrations : no_migrations;
  if (!schema) {
    if (!steps.empty()) return refuse("migrations are declared without a schema to migrate to");
  } else {
    TAMSOR_TRY(check_schema(*schema, steps));
  }
  // Runs whether or not a password is set; a null message means the limits are met.
  if (const char* problem = password_hashing_limit_message(password_hashing)) return refuse(problem);
  return {};
}

}  // namespace tamsor
