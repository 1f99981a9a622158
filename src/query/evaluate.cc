/*
 * Decides whether a record matches a plan's filter, and collects the values its sort keys need.
 * matches_record is the way in: it answers a test on a single top-level field at once and leaves
 * other filters to evaluate, which walks the filter tree. Each test there sends a visitor along
 * its path, through fields, list elements and links, until the visitor returns true. Values travel
 * as FieldValueRef, which borrows from the record or from a Value, so the source must stay alive
 * while the reference is in use.
 */
#include "query/evaluate.h"

#include <algorithm>
#include <cstring>
#include <format>

#include "format/object/key_tag.h"
#include "format/object/record.h"
#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/store_decode.h"

namespace tamsor {

namespace {

// What a path continues with when a field, list or linked object is missing. It is passed on by
// reference, so it has to outlive the walk.
const Value kNullValue;

// Orders by unsigned bytes, then by length, so a prefix comes before the longer string: "ab" is
// less than "abc". The check of n keeps memcmp away from the pointer of an empty view.
std::weak_ordering compare_byte_strings(ByteView a, ByteView b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

// The rank orders values of different kinds and must agree with value_rank, which ranks the
// operands. False and true have ranks of their own, so a rank settles bools completely; ints share
// a single rank and are then compared by value.
uint8_t rank_of(const FieldValueRef& v) {
  switch (v.kind) {
    case FieldValueRef::Kind::Null: return key_tag::kNull;
    case FieldValueRef::Kind::Bool: return v.bool_value ? key_tag::kTrue : key_tag::kFalse;
    case FieldValueRef::Kind::Int: return key_tag::kMostNegativeInt;
    case FieldValueRef::Kind::Float: return key_tag::kFloat;
    case FieldValueRef::Kind::String: return key_tag::kString;
    case FieldValueRef::Kind::Bytes: return key_tag::kBytes;
    case FieldValueRef::Kind::Ref: return kUnkeyedRank;
  }
  return kUnkeyedRank;
}

// A field's value read from the record: a view into it, or a value decoded
// from it (a list, an embedded object or a link) that the view refers to.
struct FieldRead {
  // After a decode this may point into `owned` beside it, so a filled FieldRead must stay where it
  // is while ref is used.
  FieldValueRef ref;
  Value owned;
  bool decoded = false;
};

// Finds the field by the scan's hint when the hint is for this field, else by a search of the
// record. A hint of 0 says that the field is absent, so `located` stays empty and the search is
// saved.
Status read_top_field(const RecordView& view, const Field& field, FieldRead& out) {
  CodecResult<std::optional<FieldView>> located = std::optional<FieldView>();
  if (view.cache_field && view.cache_field->id == field.id && view.hint != kFieldOffsetUnknown) {
    if (view.hint != 0) {
      auto at = read_field_view_at(view.record, view.hint);
      if (!at) return fail(query_object_error(view, at.error()));
      located = std::optional<FieldView>(*at);
    }
  } else {
    located = find_record_field(view.record, field.id);
    if (!located) return fail(query_object_error(view, located.error()));
  }
  // An absent field reads as its default, or as null when optional. If it is required, the record
  // is reported as damaged; the default is checked first, so it wins for an optional field too.
  if (!*located) {
    if (field.default_value) {
      out.ref = FieldValueRef::of(*field.default_value);
    } else if (field.optional) {
      out.ref = FieldValueRef();
    } else {
      return fail(query_object_error(view, kRecordLacksRequired));
    }
    return {};
  }
  const FieldView& fv = **located;
  using K = FieldType::Kind;
  const K type = field.type.kind();
  FieldValueRef& r = out.ref;
  // The stored kind must be the one the schema declares. A mismatch breaks out of the switch to
  // the error at the end: an int stored in a float field is an error, not a conversion.
  switch (fv.kind) {
    case FieldView::Kind::Bool:
      if (type != K::Bool) break;
      r.kind = FieldValueRef::Kind::Bool;
      r.bool_value = fv.bool_value;
      return {};
    case FieldView::Kind::Int:
      if (type != K::Int) break;
      r.kind = FieldValueRef::Kind::Int;
      r.int_value = fv.int_value;
      return {};
    case FieldView::Kind::Float:
      if (type != K::Float) break;
      r.kind = FieldValueRef::Kind::Float;
      r.float_value = fv.float_value;
      return {};
    case FieldView::Kind::String:
      if (type != K::String) break;
      r.kind = FieldValueRef::Kind::String;
      r.bytes = fv.bytes;
      return {};
    case FieldView::Kind::Bytes:
      if (type != K::Bytes) break;
      r.kind = FieldValueRef::Kind::Bytes;
      r.bytes = fv.bytes;
      return {};
    case FieldView::Kind::Encoded: {
      if (type != K::List && type != K::Object && type != K::Link) break;
      auto decoded = decode_field_value(fv.bytes, field.type);
      if (!decoded) return fail(query_object_error(view, decoded.error()));
      // The decoded value moves into `out` before ref is taken, since a reference to the local
      // result would dangle after the return.
      out.owned = std::move(*decoded);
      out.decoded = true;
      out.ref = FieldValueRef::of(out.owned);
      return {};
    }
  }
  return fail(query_object_error(view, kRecordOtherType));
}

// Takes one step off the path and calls itself with the rest; with no step left, the visitor gets
// the value. True from the visitor means stop, and it is passed up through each level, so the
// final result tells whether some value was accepted.
template <typename Visitor>
Result<bool> visit_value_path(QueryRun& run, const Value& current, std::span<const PathStep> steps,
                              Visitor& visitor) {
  if (steps.empty()) return visitor(FieldValueRef::of(current));
  const PathStep& step = steps.front();
  std::span<const PathStep> rest = steps.subspan(1);
  switch (step.kind) {
    case PathStep::Kind::NamedField: {
      const Value* next = nullptr;
      if (current.is(ValueKind::Object)) next = object_get_field(current.as_object(), step.name);
      // A missing field, or a value that is not an object, goes on as null instead of ending the
      // walk, so that a null test at the end of the path can still match.
      return visit_value_path(run, next ? *next : kNullValue, rest, visitor);
    }
    case PathStep::Kind::EachElement: {
      // Something other than a list counts as one null, but an empty list visits nothing, so even
      // a null test is false for it.
      if (!current.is(ValueKind::List)) return visit_value_path(run, kNullValue, rest, visitor);
      for (const Value& element : current.as_list()) {
        TAMSOR_ASSIGN_OR_RETURN(bool stopped, visit_value_path(run, element, rest, visitor));
        if (stopped) return true;
      }
      return false;
    }
    case PathStep::Kind::FollowLink: {
      if (current.is_null()) return visit_value_path(run, kNullValue, rest, visitor);
      const Collection& target = *step.target;
      const Field* key_field = target.key_field();
      std::vector<uint8_t> key;
      // The link holds the target's key as a plain value. It must encode as that collection's
      // primary key, both to serve as the cache key and to show that its type fits.
      if (!key_field || !encode_primary_key(target, current, key))
        return fail(run.store().corrupted(std::format("a link to `{}` holds a key of another type", target.name)));
      std::optional<Value> object;
      // A hit may hold an empty optional: the target was looked up before and not found, and it is
      // not fetched again. The result is copied out, so it does not depend on the cache entry
      // while deeper steps add others.
      if (const std::optional<Value>* hit = run.links().find(target.id, key)) {
        object = *hit;
      } else {
        const TreeName tree = record_tree_name(target.id);
        TAMSOR_ASSIGN_OR_RETURN(object, fetch_linked_object(run.store(), target, tree.view(), current));
        run.links().add(target.id, key, object);
      }
      // A link whose target does not exist reads as null, the same as a null link.
      return visit_value_path(run, object ? *object : kNullValue, rest, visitor);
    }
  }
  return false;
}

// Reads the first step from the record's bytes and walks the remaining steps over decoded values.
// `read` must live until the visitor is done, as the reference may point into it. A path that does
// not start at a named field visits nothing.
template <typename Visitor>
Result<bool> visit_path_values(QueryRun& run, const RecordView& view, const ResolvedPath& path, Visitor& visitor) {
  if (path.steps.empty() || path.steps[0].kind != PathStep::Kind::NamedField || !path.first_field) return false;
  FieldRead read;
  TAMSOR_TRY(read_top_field(view, *path.first_field, read));
  if (path.steps.size() == 1) return visitor(read.ref);
  if (read.decoded) return visit_value_path(run, read.owned, std::span(path.steps).subspan(1), visitor);
  // Scalars were only viewed in the record, while the walk needs a Value, so one is made here.
  // Decoded lists, objects and links already have theirs in `read`.
  const Value current = read.ref.to_value();
  return visit_value_path(run, current, std::span(path.steps).subspan(1), visitor);
}

// Unequal lengths are settled without reading a byte, and two empty views are equal without a call
// to memcmp.
bool bytes_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// Borrows from v: strings and bytes keep a view and lists and objects a pointer, so v must outlive
// the result. Null, bools and numbers are copied.
FieldValueRef FieldValueRef::of(const Value& v) {
  FieldValueRef r;
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Bool:
      r.kind = Kind::Bool;
      r.bool_value = v.as_bool();
      break;
    case ValueKind::Int:
      r.kind = Kind::Int;
      r.int_value = v.as_int();
      break;
    case ValueKind::Float:
      r.kind = Kind::Float;
      r.float_value = v.as_float();
      break;
    case ValueKind::String:
      r.kind = Kind::String;
      r.bytes = v.byte_view();
      break;
    case ValueKind::Bytes:
      r.kind = Kind::Bytes;
      r.bytes = v.byte_view();
      break;
    case ValueKind::List:
    case ValueKind::Object:
      r.kind = Kind::Ref;
      r.ref = &v;
      break;
  }
  return r;
}

Value FieldValueRef::to_value() const {
  switch (kind) {
    case Kind::Null: return Value::null();
    case Kind::Bool: return Value::boolean(bool_value);
    case Kind::Int: return Value::integer(int_value);
    case Kind::Float: return Value::floating(float_value);
    case Kind::String:
      return Value::string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    case Kind::Bytes: return Value::bytes(bytes);
    case Kind::Ref: return *ref;
  }
  return Value::null();
}

Error query_object_error(const RecordView& view, std::string_view detail) {
  return object_error(view.store, view.collection.name, detail);
}

// Kinds are compared by rank first, so an int against a string is decided without looking at
// either value. Only equal ranks go on to the values; for null and bools nothing is left to
// compare then.
std::weak_ordering compare_with_operand(const FieldValueRef& value, const Value& operand) {
  const uint8_t a = rank_of(value), b = value_rank(operand);
  if (a != b) return a <=> b;
  switch (value.kind) {
    case FieldValueRef::Kind::Int: return value.int_value <=> operand.as_int();
    case FieldValueRef::Kind::Float:
      // Comparing doubles directly gives a partial order, which does not convert to weak_ordering.
      // The order bits are integers, and DirectCompare uses the same ones, so both paths agree.
      return float_order_bits(value.float_value) <=> float_order_bits(operand.as_float());
    case FieldValueRef::Kind::String:
    case FieldValueRef::Kind::Bytes: return compare_byte_strings(value.bytes, operand.byte_view());
    default: return std::weak_ordering::equivalent;
  }
}

// Null has to be dealt with before a comparison gets here: it has a rank like other values, so `!=
// 5` would hold for it. The callers in this code answer false for null themselves and leave only
// the null test to see it.
bool test_value(const CompiledTest& test, const FieldValueRef& value) {
  using K = CompiledTest::Kind;
  switch (test.kind) {
    case K::Compare: {
      auto c = compare_with_operand(value, test.operands[0]);
      switch (test.op) {
        case Operator::Eq: return c == 0;
        case Operator::Ne: return c != 0;
        case Operator::Lt: return c < 0;
        case Operator::Le: return c <= 0;
        case Operator::Gt: return c > 0;
        case Operator::Ge: return c >= 0;
        default: return false;
      }
    }
    case K::Between:
      return compare_with_operand(value, test.operands[0]) >= 0 && compare_with_operand(value, test.operands[1]) <= 0;
    case K::In: {
      // A binary search, so the operands must be ascending in the order of compare_with_operand.
      // With operands 2, 5, 9 and value 9, mid = 1 finds 5, lo becomes 2, and mid = 2 matches. An
      // empty list leaves lo equal to hi and gives false.
      size_t lo = 0, hi = test.operands.size();
      while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        auto c = compare_with_operand(value, test.operands[mid]);
        if (c == 0) return true;
        if (c > 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return false;
    }
    case K::ContainsElement: return compare_with_operand(value, test.operands[0]) == 0;
    case K::Contains:
    case K::StartsWith:
    case K::EndsWith: {
      if (value.kind != FieldValueRef::Kind::String) return false;
      ByteView s = value.bytes, p = test.operands[0].byte_view();
      if (test.kind == K::Contains) {
        // An empty pattern is contained in every string, the empty one included.
        if (p.empty()) return true;
        return std::search(s.begin(), s.end(), p.begin(), p.end()) != s.end();
      }
      // first and last require a length within the view, so a pattern longer than the string has
      // to be turned away before them.
      if (s.size() < p.size()) return false;
      ByteView part = test.kind == K::StartsWith ? s.first(p.size()) : s.last(p.size());
      return bytes_equal(part, p);
    }
    case K::IsNull: return value.is_null();
  }
  return false;
}

// And stops at the first false child and Or at the first true one, so later children are not read
// and cannot fail the query. Without children, And is true and Or is false.
Result<bool> evaluate(QueryRun& run, const PlanFilter& filter, const RecordView& view) {
  switch (filter.kind) {
    case PlanFilter::Kind::And:
      for (const PlanFilter& child : filter.children) {
        TAMSOR_ASSIGN_OR_RETURN(bool ok, evaluate(run, child, view));
        if (!ok) return false;
      }
      return true;
    case PlanFilter::Kind::Or:
      for (const PlanFilter& child : filter.children) {
        TAMSOR_ASSIGN_OR_RETURN(bool ok, evaluate(run, child, view));
        if (ok) return true;
      }
      return false;
    case PlanFilter::Kind::Not: {
      TAMSOR_ASSIGN_OR_RETURN(bool ok, evaluate(run, filter.children[0], view));
      // There is no third truth value: with a null field, `x < 5` is false, so its negation is
      // true and the record matches.
      return !ok;
    }
    case PlanFilter::Kind::Test:
      if (filter.test.kind == CompiledTest::Kind::IsNull) {
        auto null_visitor = [](const FieldValueRef& v) -> Result<bool> { return v.is_null(); };
        return visit_path_values(run, view, filter.path, null_visitor);
      }
      // The test holds if one value on the path passes. For elements 1, 3, 4 and `== 3`, the walk
      // stops at the second; null elements are passed over.
      auto test_visitor = [&](const FieldValueRef& v) -> Result<bool> {
        return !v.is_null() && test_value(filter.test, v);
      };
      return visit_path_values(run, view, filter.path, test_visitor);
  }
  return false;
}

// Keeps the first value the path yields and stops the walk there. When the path yields none, as
// with an empty list, the result is a default Value, so a sort key still gets its entry.
Result<Value> first_path_value(QueryRun& run, const RecordView& view, const ResolvedPath& path) {
  Value out;
  auto first = [&](const FieldValueRef& v) -> Result<bool> {
    out = v.to_value();
    return true;
  };
  TAMSOR_TRY(visit_path_values(run, view, path, first));
  return out;
}

Result<bool> matches_record(QueryRun& run, const Plan& plan, const RecordView& view, std::vector<Value>* values) {
  // Cleared before anything can return, so a vector reused between records never keeps the values
  // of an earlier one.
  if (values) values->clear();
  bool matched = true;
  if (plan.filter) {
    const PlanFilter& f = *plan.filter;
    // A shortcut for a test on one top-level field, without visitors or recursion. It must give
    // the same answers as evaluate, including false for null in tests other than the null test.
    if (f.kind == PlanFilter::Kind::Test && f.path.steps.size() == 1 && f.path.first_field) {
      FieldRead read;
      TAMSOR_TRY(read_top_field(view, *f.path.first_field, read));
      const FieldValueRef& v = read.ref;
      if (f.test.kind == CompiledTest::Kind::IsNull) {
        matched = v.is_null();
      } else if (v.is_null()) {
        matched = false;
      } else if (f.test.kind == CompiledTest::Kind::Compare && f.test.op == Operator::Eq) {
        const Value& operand = f.test.operands[0];
        if ((v.kind == FieldValueRef::Kind::String && operand.is(ValueKind::String)) ||
            (v.kind == FieldValueRef::Kind::Bytes && operand.is(ValueKind::Bytes))) {
          // Equality needs no order, so strings and bytes of different lengths are told apart
          // without reading them.
          matched = bytes_equal(v.bytes, operand.byte_view());
        } else {
          matched = compare_with_operand(v, operand) == 0;
        }
      } else {
        matched = test_value(f.test, v);
      }
    } else {
      TAMSOR_ASSIGN_OR_RETURN(matched, evaluate(run, f, view));
    }
  }
  if (matched && values) {
    // Done only for matches, to save the reads for rejected records. Each key adds exactly one
    // value, so values[i] belongs to sort_keys[i].
    for (const ResolvedSortKey& key : plan.sort_keys) {
      TAMSOR_ASSIGN_OR_RETURN(Value v, first_path_value(run, view, key.path));
      values->push_back(std::move(v));
    }
  }
  return matched;
}

}  // namespace tamsor
