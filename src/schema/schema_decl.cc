/*
 * Gives declared field types their deep copies and builds a collection's full field list. A type
 * owns its list element or object fields through unique pointers, so copying rebuilds that tree,
 * while moving hands the pointers over.
 */
#include "schema/schema_decl.h"

namespace tamsor {

FieldTypeDecl::FieldTypeDecl() = default;
FieldTypeDecl::FieldTypeDecl(Kind kind) : kind_(kind) {}

FieldTypeDecl FieldTypeDecl::object(std::vector<FieldDecl> fields) {
  FieldTypeDecl t(Kind::Object);
  t.fields_ = std::make_unique<std::vector<FieldDecl>>(std::move(fields));
  return t;
}

FieldTypeDecl::FieldTypeDecl(const FieldTypeDecl& other) : kind_(other.kind_), target_(other.target_) {
  if (other.element_) element_ = std::make_unique<FieldTypeDecl>(*other.element_);
  if (other.fields_) fields_ = std::make_unique<std::vector<FieldDecl>>(*other.fields_);
}

FieldTypeDecl& FieldTypeDecl::operator=(const FieldTypeDecl& other) {
  // The copy is finished before this object changes, so a copy that throws leaves it intact, and a
  // source inside this type's own tree is read before that tree is freed.
  if (this != &other) *this = FieldTypeDecl(other);
  return *this;
}

FieldTypeDecl::FieldTypeDecl(FieldTypeDecl&&) noexcept = default;
FieldTypeDecl& FieldTypeDecl::operator=(FieldTypeDecl&&) noexcept = default;
FieldTypeDecl::~FieldTypeDecl() = default;

std::vector<FieldDecl> CollectionDecl::effective_fields() const {
  std::vector<FieldDecl> out;
  out.reserve(fields.size() + 1);
  if (!primary_key)
    out.push_back(FieldDecl{FieldTypeDecl::scalar(FieldTypeDecl::Kind::Int), "id", std::nullopt, false});
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

}  // namespace tamsor
