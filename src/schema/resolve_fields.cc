// Matching declared fields with stored ones: a field keeps its id while its
// name and type stay; changes that would leave stored objects without a
// value are refused; new and replaced fields take new ids.
#include <algorithm>
#include <bit>
#include <cmath>
#include <format>

#include "schema/resolution.h"

namespace tamsor {

// Turns a declared field list into typed fields with ids, or refuses it. resolve_fields looks up
// each declared name among the stored fields, resolves its type and then decides between the
// stored id and a fresh one. Object types make it recursive: resolve_type_decl calls
// resolve_fields again with the nested fields and the counter of the stored object. Defaults pass
// through normalize_default before they are kept. Refusals all leave through refuse_declaration as
// invalid-argument errors, and the first one ends the whole resolution.
std::unexpected<Error> refuse_declaration(std::string message) {
  return fail(Error::invalid_argument(std::move(message)));
}

namespace {

using DK = FieldTypeDecl::Kind;

Result<FieldType> resolve_type_decl(std::string_view context, const FieldTypeDecl& type,
                                    const FieldType* stored_object, const CollectionIdMap& collection_ids) {
  switch (type.kind()) {
    case DK::Link: {
      // The map must already hold the ids of all declared collections, including ones declared
      // later, or a valid link would be refused here.
      auto it = collection_ids.find(type.target());
      if (it == collection_ids.end()) {
        return refuse_declaration(
            std::format("`{}` links to `{}`, which is not a collection", context, type.target()));
      }
      return FieldType::link(it->second);
    }
    case DK::List: {
      // The element gets no stored counterpart, so an object inside a list numbers its fields from
      // 1 on each resolution.
      TAMSOR_ASSIGN_OR_RETURN(FieldType element, resolve_type_decl(context, type.element(), nullptr, collection_ids));
      return FieldType::list(std::move(element));
    }
    case DK::Object: {
      std::optional<StoredFields> stored;
      if (stored_object) stored = StoredFields{stored_object->fields(), stored_object->next_field_id()};
      // The empty replaced list means nested fields always match by name; a migration can replace
      // only top-level fields.
      TAMSOR_ASSIGN_OR_RETURN(ResolvedFields fields,
                              resolve_fields(context, type.fields(), stored, {}, collection_ids));
      return FieldType::object(std::move(fields.fields), fields.next_field_id);
    }
    // The cast carries the number of the kind over unchanged, so both enums must give their scalar
    // kinds equal values.
    default: return FieldType::scalar(static_cast<FieldType::Kind>(type.kind()));
  }
}

// Whether a matched field keeps its type: list levels walked together, an
// object against an object passes (its fields were resolved on their own),
// everything else must be equal.
bool same_type(const FieldType& resolved, const FieldType& stored) {
  if (resolved.kind() != stored.kind()) return false;
  switch (resolved.kind()) {
    case FieldType::Kind::List: return same_type(resolved.element(), stored.element());
    case FieldType::Kind::Object: return true;
    case FieldType::Kind::Link: return resolved.link_target() == stored.link_target();
    default: return true;
  }
}

const Field* stored_field_named(const std::optional<StoredFields>& stored, std::string_view name,
                                std::span<const uint64_t> replaced) {
  if (!stored) return nullptr;
  for (const Field& f : stored->fields) {
    // A replaced field counts as not found even though its name matches, so the caller treats it
    // as new and gives it a new id.
    if (f.name == name) return std::ranges::find(replaced, f.id) == replaced.end() ? &f : nullptr;
  }
  return nullptr;
}

}  // namespace

Value normalize_default(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Float: {
      const double d = value.as_float();
      // Every NaN becomes this one bit pattern, whatever its sign or payload.
      if (std::isnan(d)) return Value::floating(std::bit_cast<double>(uint64_t{0x7FF8000000000000}));
      // Negative zero also compares equal to 0.0, so -0.0 comes out as 0.0.
      return Value::floating(d == 0.0 ? 0.0 : d);
    }
    case ValueKind::List: {
      ValueList items;
      items.reserve(value.as_list().size());
      for (const Value& item : value.as_list()) items.push_back(normalize_default(item));
      return Value::list(std::move(items));
    }
    default: return value.clone();
  }
}

Result<FieldType> resolve_type(std::string_view context, const FieldDecl& declared, const FieldType* stored_object,
                               const CollectionIdMap& collection_ids) {
  return resolve_type_decl(context, declared.type, stored_object, collection_ids);
}

Result<ResolvedFields> resolve_fields(std::string_view context, std::span<const FieldDecl> declared,
                                      const std::optional<StoredFields>& stored, std::span<const uint64_t> replaced,
                                      const CollectionIdMap& collection_ids) {
  ResolvedFields out;
  // Numbering continues from the stored counter, so the id of a removed field is not given out
  // again. With a stored counter of 5, the first new field gets 5 and the counter moves to 6.
  out.next_field_id = stored ? stored->next_field_id : 1;
  out.fields.reserve(declared.size());
  // Only declared fields are visited: a stored field that is no longer declared drops out without
  // a refusal.
  for (const FieldDecl& d : declared) {
    const std::string path = std::format("{}.{}", context, d.name);
    const bool required_without_default = !d.optional && !d.default_value;
    Field field;
    field.name = d.name;
    field.optional = d.optional;
    if (d.default_value) field.default_value = normalize_default(*d.default_value);
    if (const Field* match = stored_field_named(stored, d.name, replaced)) {
      // If the stored type is no object but the declared one is, the nested fields resolve as new
      // and same_type then refuses the differing kinds.
      const FieldType* stored_object = match->type.is(FieldType::Kind::Object) ? &match->type : nullptr;
      TAMSOR_ASSIGN_OR_RETURN(field.type, resolve_type(path, d, stored_object, collection_ids));
      if (!same_type(field.type, match->type)) {
        return refuse_declaration(
            std::format("the type of `{}` changed; a migration has to replace the field", path));
      }
      if (match->optional && required_without_default) {
        return refuse_declaration(
            std::format("`{}` became required without a default; objects without it would have no value", path));
      }
      if (match->default_value && required_without_default) {
        return refuse_declaration(std::format(
            "`{}` lost its default; objects written before it existed read the default, so it has to keep one",
            path));
      }
      // Only the id comes from the stored field; name, optional flag and default are those of the
      // declaration.
      field.id = match->id;
    } else {
      // Without stored fields there are no objects to protect, so a new collection may have
      // required fields without defaults. A replaced field also lands here and needs a default or
      // the optional flag.
      if (stored && required_without_default) {
        return refuse_declaration(std::format(
            "the new field `{}` is required without a default; the objects already there would have no value", path));
      }
      TAMSOR_ASSIGN_OR_RETURN(field.type, resolve_type(path, d, nullptr, collection_ids));
      field.id = out.next_field_id++;
    }
    out.fields.push_back(std::move(field));
  }
  // Reordering a declaration does not change the result: a new field 5 declared before a kept
  // field 2 still ends up after it.
  std::ranges::stable_sort(out.fields, {}, &Field::id);
  return out;
}

}  // namespace tamsor
