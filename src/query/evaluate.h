// Filter evaluation on encoded records: only the fields a test names are
// read, scalars in place; only a list, an embedded object or a link that a
// path goes through is decoded.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/field_offset.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "query/plan.h"
#include "query/plan_filter.h"
#include "query/query_run.h"

namespace tamsor {

// A value as the evaluator sees it: scalars borrowed from the record (or
// copied out of a value), or a reference to a decoded list or object.
struct FieldValueRef {
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Bytes, Ref };
  Kind kind = Kind::Null;
  bool bool_value = false;
  int64_t int_value = 0;
  double float_value = 0;
  ByteView bytes;              // String (valid UTF-8), Bytes
  const Value* ref = nullptr;  // Ref: a list or an object

  static FieldValueRef of(const Value& v);
  bool is_null() const { return kind == Kind::Null; }
  Value to_value() const;
};

// One record as a scan hands it over.
struct RecordView {
  const TreeStore& store;
  const Collection& collection;
  ByteView record;
  const Field* cache_field = nullptr;
  uint16_t hint = kFieldOffsetUnknown;  // the offset of cache_field's tag (record_field_offset)
};

// Whether the record matches the plan's filter; with `values`, also the
// values of the plan's sort keys read from a matching record (null for a
// key whose path reaches no value).
Result<bool> matches_record(QueryRun& run, const Plan& plan, const RecordView& view, std::vector<Value>* values);
Result<bool> evaluate(QueryRun& run, const PlanFilter& filter, const RecordView& view);

// The first value the path reaches in the record (null when none).
Result<Value> first_path_value(QueryRun& run, const RecordView& view, const ResolvedPath& path);

bool test_value(const CompiledTest& test, const FieldValueRef& value);
std::weak_ordering compare_with_operand(const FieldValueRef& value, const Value& operand);

// "an object of `{}`: {}", as damage of the file.
Error query_object_error(const RecordView& view, std::string_view detail);

}  // namespace tamsor
