// Short ways to write declared schemas and migration steps in tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/schema_decl.h"

namespace tamsor::testing {

using DK = FieldTypeDecl::Kind;

inline FieldTypeDecl t_bool() { return FieldTypeDecl::scalar(DK::Bool); }
inline FieldTypeDecl t_int() { return FieldTypeDecl::scalar(DK::Int); }
inline FieldTypeDecl t_float() { return FieldTypeDecl::scalar(DK::Float); }
inline FieldTypeDecl t_string() { return FieldTypeDecl::scalar(DK::String); }
inline FieldTypeDecl t_bytes() { return FieldTypeDecl::scalar(DK::Bytes); }
inline FieldTypeDecl t_link(std::string target) { return FieldTypeDecl::link(std::move(target)); }
inline FieldTypeDecl t_list(FieldTypeDecl element) { return FieldTypeDecl::list(std::move(element)); }
inline FieldTypeDecl t_object(std::vector<FieldDecl> fields) { return FieldTypeDecl::object(std::move(fields)); }

inline FieldDecl required(std::string name, FieldTypeDecl type) {
  return FieldDecl{std::move(type), std::move(name), std::nullopt, false};
}
inline FieldDecl optional(std::string name, FieldTypeDecl type) {
  return FieldDecl{std::move(type), std::move(name), std::nullopt, true};
}
inline FieldDecl defaulted(std::string name, FieldTypeDecl type, Value value, bool is_optional = false) {
  return FieldDecl{std::move(type), std::move(name), std::move(value), is_optional};
}

// A collection keyed by `key` (a field of `fields`), or by the automatic
// "id" when `key` is empty.
inline CollectionDecl collection(std::string name, std::vector<FieldDecl> fields, std::string key = "",
                                 std::vector<IndexDecl> indexes = {}) {
  CollectionDecl c;
  c.name = std::move(name);
  c.fields = std::move(fields);
  if (!key.empty()) c.primary_key = std::move(key);
  c.indexes = std::move(indexes);
  return c;
}

inline IndexDecl index_on(std::string field, bool unique = false) { return IndexDecl{std::move(field), unique}; }

inline SchemaDecl schema_decl(uint64_t version, std::vector<CollectionDecl> collections) {
  SchemaDecl s;
  s.version = version;
  s.collections = std::move(collections);
  return s;
}

inline Migration step_to(uint64_t version) {
  Migration m;
  m.version = version;
  return m;
}

// Collection "c" whose field "o<depth-1>" nests `depth` embedded objects,
// o<depth-1> around o<depth-2> ... around o0, which holds a list of links:
// the deepest part of a stored schema.
inline SchemaDecl nested_objects(unsigned depth) {
  std::vector<FieldDecl> fields = {required("deepest", t_list(t_link("c")))};
  for (unsigned i = 0; i < depth; ++i) fields = {required("o" + std::to_string(i), t_object(std::move(fields)))};
  return schema_decl(1, {collection("c", std::move(fields))});
}

}  // namespace tamsor::testing
