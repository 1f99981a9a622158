// The declared schema: what an application says its collections look like,
// by name, with a version number, and the migration steps that lead a file
// holding an older version up to it. Nothing here has identifiers yet; the
// open turns names into the stored schema's identifiers.
//
// The binding fills these from Python (NativeSchema, the migrations argument
// of open); engine tests build them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "format/object/value.h"

namespace tamsor {

class WriteTxn;
struct Schema;
struct FieldDecl;

// The type of a declared field. Copies are deep.
class FieldTypeDecl {
 public:
  enum class Kind : uint8_t { Bool = 0, Int = 1, Float = 2, String = 3, Bytes = 4, Link = 5, List = 6, Object = 7 };

  FieldTypeDecl();
  static FieldTypeDecl scalar(Kind kind) { return FieldTypeDecl(kind); }
  static FieldTypeDecl link(std::string target) {
    FieldTypeDecl t(Kind::Link);
    t.target_ = std::move(target);
    return t;
  }
  static FieldTypeDecl list(FieldTypeDecl element) {
    FieldTypeDecl t(Kind::List);
    t.element_ = std::make_unique<FieldTypeDecl>(std::move(element));
    return t;
  }
  static FieldTypeDecl object(std::vector<FieldDecl> fields);

  FieldTypeDecl(const FieldTypeDecl& other);
  FieldTypeDecl& operator=(const FieldTypeDecl& other);
  // Every constructor is defined where FieldDecl is complete: each may have
  // to destroy a field list.
  FieldTypeDecl(FieldTypeDecl&&) noexcept;
  FieldTypeDecl& operator=(FieldTypeDecl&&) noexcept;
  ~FieldTypeDecl();

  Kind kind() const { return kind_; }
  // Link: the target collection's name.
  const std::string& target() const { return target_; }
  // List: the element type.
  const FieldTypeDecl& element() const { return *element_; }
  // Object: the embedded object's fields, in declared order.
  const std::vector<FieldDecl>& fields() const { return *fields_; }

 private:
  explicit FieldTypeDecl(Kind kind);

  Kind kind_ = Kind::Bool;
  std::string target_;
  std::unique_ptr<FieldTypeDecl> element_;
  std::unique_ptr<std::vector<FieldDecl>> fields_;
};

struct FieldDecl {
  FieldTypeDecl type;
  std::string name;
  std::optional<Value> default_value;
  bool optional = false;
};

struct IndexDecl {
  std::string field;
  bool unique = false;
};

struct CollectionDecl {
  std::string name;
  std::vector<FieldDecl> fields;
  std::vector<IndexDecl> indexes;
  // The key field's name; absent means the engine adds the auto-increment
  // Int field "id" in front of the declared fields.
  std::optional<std::string> primary_key;

  // The declared fields, preceded by "id" when no primary key is declared.
  std::vector<FieldDecl> effective_fields() const;
  // The name of the key field among the effective fields.
  std::string_view primary_key_name() const { return primary_key ? std::string_view(*primary_key) : "id"; }
};

struct SchemaDecl {
  std::vector<CollectionDecl> collections;
  // The version the application declares; 1 is the first.
  uint64_t version = 1;
};

// What a migration step runs when its turn comes: the migration's write
// transaction and its working copy of the previous schema. The binding sets
// none; engine tests may.
using MigrationAction = std::function<Status(WriteTxn&, Schema&)>;

// One declared version step.
struct Migration {
  std::vector<std::pair<std::string, std::string>> collection_renames;  // (old, new)
  struct FieldRename {
    std::string collection;
    std::string old_name;
    std::string new_name;
  };
  std::vector<FieldRename> field_renames;
  std::vector<std::string> deleted_collections;
  struct ReplacedField {
    std::string collection;
    std::string field;
  };
  std::vector<ReplacedField> replaced_fields;
  // The version this step leads to.
  uint64_t version = 0;
  std::shared_ptr<const MigrationAction> action;
};

}  // namespace tamsor
