#include <algorithm>
#include <cstring>

#include "format/object/key.h"
#include "query/plan.h"

namespace tamsor {

namespace {

// One side of a range of values.
struct ValueBound {
  enum Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Unbounded;
  Value value;
};

enum class Target : uint8_t { PrimaryKey = 0, UniqueIndex = 1, Index = 2 };
enum class Shape : uint8_t { Equality, ValueList, Range };

// What one test of the filter's top level offers as an access.
struct RangeCandidate {
  size_t position = 0;
  const Field* field = nullptr;
  FieldType value_type;
  Target target = Target::PrimaryKey;
  Index index;
  Shape shape = Shape::Range;
  ValueBound lower;
  ValueBound upper;
  std::optional<std::string> prefix;  // STARTSWITH
  std::vector<Value> values;          // Equality, ValueList
};

int rank_of(const RangeCandidate& c) {
  const bool direct = c.target != Target::Index;
  switch (c.shape) {
    case Shape::Equality: return direct ? 0 : 2;
    case Shape::ValueList: return direct ? 1 : 3;
    case Shape::Range: return 4;
  }
  return 4;
}

bool better(const RangeCandidate& a, const RangeCandidate& b) {
  int ra = rank_of(a), rb = rank_of(b);
  if (ra != rb) return ra < rb;
  if (a.target != b.target) return a.target < b.target;
  return a.position < b.position;
}

std::optional<RangeCandidate> key_range_for_test(const Collection& collection, size_t position,
                                                 const PlanFilter& node) {
  if (node.kind != PlanFilter::Kind::Test || !node.path.top_level_field) return std::nullopt;
  const Field* field = node.path.top_level_field;
  RangeCandidate c;
  c.position = position;
  c.field = field;
  c.value_type = node.path.value_type;
  if (field->id == collection.primary_key_field) {
    c.target = Target::PrimaryKey;
  } else {
    auto it = std::find_if(collection.indexes.begin(), collection.indexes.end(),
                           [&](const Index& i) { return i.field_id == field->id; });
    if (it == collection.indexes.end()) return std::nullopt;
    c.index = *it;
    c.target = it->unique ? Target::UniqueIndex : Target::Index;
  }
  const CompiledTest& t = node.test;
  switch (t.kind) {
    case CompiledTest::Kind::Compare:
      switch (t.op) {
        case Operator::Eq:
          c.shape = Shape::Equality;
          c.values.push_back(t.operands[0]);
          return c;
        case Operator::Lt: c.upper = {ValueBound::Excluded, t.operands[0]}; break;
        case Operator::Le: c.upper = {ValueBound::Included, t.operands[0]}; break;
        case Operator::Gt: c.lower = {ValueBound::Excluded, t.operands[0]}; break;
        case Operator::Ge: c.lower = {ValueBound::Included, t.operands[0]}; break;
        default: return std::nullopt;
      }
      c.shape = Shape::Range;
      return c;
    case CompiledTest::Kind::Between:
      c.shape = Shape::Range;
      c.lower = {ValueBound::Included, t.operands[0]};
      c.upper = {ValueBound::Included, t.operands[1]};
      return c;
    case CompiledTest::Kind::In:
      c.shape = Shape::ValueList;
      c.values = t.operands;
      return c;
    case CompiledTest::Kind::ContainsElement:
      c.shape = Shape::Equality;
      c.values.push_back(t.operands[0]);
      return c;
    case CompiledTest::Kind::StartsWith:
      c.shape = Shape::Range;
      c.prefix = t.operands[0].as_string();
      return c;
    case CompiledTest::Kind::IsNull:
      if (c.target == Target::PrimaryKey) return std::nullopt;
      c.shape = Shape::Equality;
      c.values.push_back(Value::null());
      return c;
    case CompiledTest::Kind::Contains:
    case CompiledTest::Kind::EndsWith: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<uint8_t> key_of(const Value& v) {
  std::vector<uint8_t> out;
  (void)encode_key(v, out);  // compiled operands are scalars, which always encode
  return out;
}

int compare_key_bytes(ByteView a, ByteView b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The tighter of two lower (upper) key bounds; at equal keys the excluded one.
Bound tighter(Bound a, Bound b, bool lower) {
  if (a.kind == Bound::Unbounded) return b;
  if (b.kind == Bound::Unbounded) return a;
  int c = compare_key_bytes(a.key, b.key);
  if (c == 0) return a.kind == Bound::Excluded ? a : b;
  return (lower ? c > 0 : c < 0) ? a : b;
}

void merge_lower(ValueBound& into, const ValueBound& b) {
  if (b.kind == ValueBound::Unbounded) return;
  if (into.kind == ValueBound::Unbounded) {
    into = b;
    return;
  }
  auto c = compare_values(b.value, into.value);
  if (c > 0 || (c == 0 && b.kind == ValueBound::Excluded)) into = b;
}

void merge_upper(ValueBound& into, const ValueBound& b) {
  if (b.kind == ValueBound::Unbounded) return;
  if (into.kind == ValueBound::Unbounded) {
    into = b;
    return;
  }
  auto c = compare_values(b.value, into.value);
  if (c < 0 || (c == 0 && b.kind == ValueBound::Excluded)) into = b;
}

std::pair<uint8_t, uint8_t> type_key_span(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::Bool: return {0x02, 0x04};
    case FieldType::Kind::Int: return {0x04, 0x15};
    case FieldType::Kind::Float: return {0x15, 0x16};
    case FieldType::Kind::String: return {0x16, 0x17};
    default: return {0x17, 0x18};
  }
}

Bound upper_after(const std::vector<uint8_t>& key, bool include) {
  if (!include) return Bound::excluded(key);
  auto next = key_successor(key);
  return next ? Bound::excluded(*next) : Bound::unbounded();
}

const Field* first_test_field(const PlanFilter* f) {
  while (f) {
    switch (f->kind) {
      case PlanFilter::Kind::And:
      case PlanFilter::Kind::Or:
      case PlanFilter::Kind::Not:
        if (f->children.empty()) return nullptr;
        f = &f->children[0];
        break;
      case PlanFilter::Kind::Test: return f->path.top_level_field;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<uint8_t>> key_successor(ByteView key) {
  std::vector<uint8_t> out(key.begin(), key.end());
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  ++out.back();
  return out;
}

Result<Plan> plan_query(const Schema& schema, const Collection& collection, const BoundQuery& bound) {
  const Query& query = bound.query();
  std::span<const Value> params;
  if (bound.parameters) params = std::span<const Value>(*bound.parameters);
  CompileContext context{schema, collection, params};

  Plan plan;
  plan.collection = &collection;
  plan.limit = query.limit;
  plan.offset = query.offset;
  if (query.filter) {
    TAMSOR_ASSIGN_OR_RETURN(PlanFilter f, compile_filter(context, *query.filter, 1));
    plan.filter = std::move(f);
  }
  TAMSOR_ASSIGN_OR_RETURN(plan.sort_keys, compile_sort_keys(schema, collection, query.sort_keys));
  const bool has_sort = !plan.sort_keys.empty();

  // A single sort key on a top-level field may be served by the access.
  const Field* hint_field = nullptr;
  bool hint_descending = false;
  if (plan.sort_keys.size() == 1 && plan.sort_keys[0].path.top_level_field) {
    hint_field = plan.sort_keys[0].path.top_level_field;
    hint_descending = plan.sort_keys[0].descending;
  }

  std::vector<const PlanFilter*> tests;
  if (plan.filter) {
    if (plan.filter->kind == PlanFilter::Kind::And) {
      for (const PlanFilter& c : plan.filter->children) tests.push_back(&c);
    } else {
      tests.push_back(&*plan.filter);
    }
  }
  std::vector<std::optional<RangeCandidate>> candidates;
  std::optional<size_t> best;
  for (size_t i = 0; i < tests.size(); ++i) {
    candidates.push_back(key_range_for_test(collection, i, *tests[i]));
    if (candidates.back() && (!best || better(*candidates.back(), *candidates[*best]))) best = i;
  }

  std::vector<bool> absorbed(tests.size(), false);
  if (!best) {
    if (hint_field && hint_field->id == collection.primary_key_field) {
      plan.access = PrimaryRange{Bound::unbounded(), Bound::unbounded(), hint_descending};
      plan.in_scan_order = true;
    } else if (auto it = hint_field ? std::find_if(collection.indexes.begin(), collection.indexes.end(),
                                                   [&](const Index& i) { return i.field_id == hint_field->id; })
                                    : collection.indexes.end();
               it != collection.indexes.end()) {
      IndexRanges r;
      r.ranges.push_back(IndexRange{Bound::unbounded(), Bound::unbounded()});
      r.index = *it;
      r.descending = hint_descending;
      plan.access = std::move(r);
      plan.in_scan_order = true;
    } else {
      plan.access = PrimaryRange{Bound::unbounded(), Bound::unbounded(), false};
      plan.in_scan_order = !has_sort;
    }
  } else {
    RangeCandidate& c = *candidates[*best];
    const bool sort_matches = hint_field && hint_field->id == c.field->id;
    const bool descending = sort_matches && hint_descending;
    const bool is_list = c.field->type.is(FieldType::Kind::List);
    if (c.shape != Shape::Range && c.target == Target::PrimaryKey) {
      PrimaryKeys keys;
      for (const Value& v : c.values) keys.keys.push_back(key_of(v));
      keys.descending = descending;
      plan.access = std::move(keys);
      plan.in_scan_order = !has_sort || sort_matches;
      absorbed[*best] = true;
    } else if (c.shape != Shape::Range) {
      IndexRanges r;
      for (const Value& v : c.values) {
        auto k = key_of(v);
        r.ranges.push_back(IndexRange{Bound::included(k), upper_after(k, true)});
      }
      r.index = c.index;
      r.descending = descending;
      r.may_repeat = c.values.size() > 1 && is_list;
      r.exact = true;
      plan.in_scan_order = (c.values.size() == 1 && !has_sort) || (sort_matches && !is_list);
      plan.access = std::move(r);
      absorbed[*best] = true;
    } else {
      ValueBound lower, upper;
      std::optional<std::string> prefix;
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i] || candidates[i]->shape != Shape::Range) continue;
        const RangeCandidate& o = *candidates[i];
        if (i != *best && (is_list || o.field->id != c.field->id)) continue;
        if (o.prefix) {
          if (prefix) continue;  // only the first STARTSWITH is merged
          prefix = o.prefix;
        }
        merge_lower(lower, o.lower);
        merge_upper(upper, o.upper);
        absorbed[i] = true;
      }
      const bool primary = c.target == Target::PrimaryKey;
      auto [lo_tag, hi_tag] = type_key_span(c.value_type);
      Bound lo = Bound::included(std::vector<uint8_t>{lo_tag});
      Bound hi = Bound::excluded(std::vector<uint8_t>{hi_tag});
      if (lower.kind != ValueBound::Unbounded) {
        auto k = key_of(lower.value);
        if (lower.kind == ValueBound::Included) {
          lo = Bound::included(k);
        } else if (primary) {
          lo = Bound::excluded(k);
        } else {
          auto next = key_successor(k);
          lo = next ? Bound::included(*next) : Bound::excluded(k);
        }
      }
      if (upper.kind != ValueBound::Unbounded) {
        auto k = key_of(upper.value);
        if (upper.kind == ValueBound::Excluded) {
          hi = Bound::excluded(k);
        } else if (primary) {
          hi = Bound::included(k);
        } else {
          hi = upper_after(k, true);
        }
      }
      if (prefix) {
        std::vector<uint8_t> p;
        encode_key_bytes(key_tag::kString, as_bytes(std::string_view(*prefix)), p);
        p.resize(p.size() - 2);  // without the terminator
        lo = tighter(std::move(lo), Bound::included(p), true);
        if (auto next = key_successor(p)) hi = tighter(std::move(hi), Bound::excluded(*next), false);
      }
      if (primary) {
        plan.access = PrimaryRange{std::move(lo), std::move(hi), descending};
        plan.in_scan_order = !has_sort || sort_matches;
      } else {
        IndexRanges r;
        r.ranges.push_back(IndexRange{std::move(lo), std::move(hi)});
        r.index = c.index;
        r.descending = descending;
        r.may_repeat = is_list;
        r.exact = false;
        plan.access = std::move(r);
        plan.in_scan_order = sort_matches && !is_list;
      }
    }
  }

  // The residual filter: what the access does not guarantee.
  if (plan.filter) {
    if (plan.filter->kind == PlanFilter::Kind::And) {
      std::vector<PlanFilter> kept;
      for (size_t i = 0; i < plan.filter->children.size(); ++i)
        if (!absorbed[i]) kept.push_back(std::move(plan.filter->children[i]));
      if (kept.empty()) {
        plan.filter.reset();
      } else {
        plan.filter->children = std::move(kept);
      }
    } else if (!absorbed.empty() && absorbed[0]) {
      plan.filter.reset();
    }
    plan.range_is_exact = !plan.filter;
  }

  if (plan.filter) {
    plan.cache_field = first_test_field(&*plan.filter);
  } else if (has_sort) {
    plan.cache_field = plan.sort_keys[0].path.top_level_field;
  }
  return plan;
}

}  // namespace tamsor
