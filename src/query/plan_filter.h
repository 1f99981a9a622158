// A filter compiled against one collection: every path resolved to the
// fields it crosses, every parameter replaced by its value, every operand
// checked against the type it is compared with. The evaluator runs it
// without looking at the schema again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "query/filter.h"
#include "query/operator.h"
#include "query/query.h"

namespace tamsor {

struct PathStep {
  enum class Kind : uint8_t { NamedField, EachElement, FollowLink };
  Kind kind = Kind::NamedField;
  std::string name;                    // NamedField: the field, spelled as in the schema
  const Collection* target = nullptr;  // FollowLink: the linked collection
};

struct ResolvedPath {
  std::vector<PathStep> steps;
  // The type of the values the path reaches: a list's element type, a
  // link's target key type.
  FieldType value_type;
  // The collection's field when the path has exactly one name.
  const Field* top_level_field = nullptr;
  // The first name's field of the collection.
  const Field* first_field = nullptr;
  bool last_is_list = false;  // the last named field is a list
  bool several = false;       // some field on the path is a list
  std::string text;           // the names joined by "."
};

struct CompiledTest {
  enum class Kind : uint8_t { Compare, Between, In, ContainsElement, Contains, StartsWith, EndsWith, IsNull };
  Kind kind = Kind::IsNull;
  Operator op = Operator::IsNull;
  // Compare, ContainsElement: one; Between: low, high; In: sorted, each
  // once; Contains, StartsWith, EndsWith: one string.
  std::vector<Value> operands;
};

struct PlanFilter {
  enum class Kind : uint8_t { And, Or, Not, Test };
  Kind kind = Kind::Test;
  std::vector<PlanFilter> children;  // And, Or: the children; Not: one
  ResolvedPath path;                 // Test
  CompiledTest test;                 // Test
};

struct ResolvedSortKey {
  ResolvedPath path;
  bool descending = false;
};

struct CompileContext {
  const Schema& schema;
  const Collection& collection;
  std::span<const Value> parameters;  // empty when none were given
};

inline constexpr unsigned kMaxFilterDepth = 24;
inline constexpr size_t kMaxPathNames = 32;

Result<PlanFilter> compile_filter(const CompileContext& context, const Filter& filter, unsigned depth);
Result<ResolvedPath> resolve_field_path(const Schema& schema, const Collection& collection, const FieldPath& names);
Result<std::vector<ResolvedSortKey>> compile_sort_keys(const Schema& schema, const Collection& collection,
                                                       const std::vector<SortKey>& keys);

// "invalid query: ..." helpers for messages of this stage.
std::string type_name_of(const FieldType& type);

}  // namespace tamsor
