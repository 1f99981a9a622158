/*
 * Turns a bound query into a Plan: how the collection is read, which tests are left to run on what
 * is read, and whether the results already come out in the wanted order. plan_query compiles the
 * filter and the sort keys, lets each top-level test offer a key range or a set of exact keys, and
 * takes the best offer, or a full scan when there is none. The flags in `absorbed`, one per
 * top-level test, record what the chosen access guarantees; those tests are then dropped. Trimming
 * must follow the choice, since the list of tests points into the untrimmed filter.
 */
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
  // Has no meaning while kind is Unbounded.
  Value value;
};

// The numeric order matters: better() prefers the smaller target when two candidates rank the
// same.
enum class Target : uint8_t { PrimaryKey = 0, UniqueIndex = 1, Index = 2 };
enum class Shape : uint8_t { Equality, ValueList, Range };

// What one test of the filter's top level offers as an access.
struct RangeCandidate {
  // Index of the test among the top-level tests; it breaks the last tie in better(), so the
  // earlier test wins.
  size_t position = 0;
  const Field* field = nullptr;
  FieldType value_type;
  Target target = Target::PrimaryKey;
  // Set only when target is not PrimaryKey.
  Index index;
  Shape shape = Shape::Range;
  // Used by Range only; both sides stay Unbounded for a STARTSWITH, whose limits come from
  // `prefix`.
  ValueBound lower;
  ValueBound upper;
  std::optional<std::string> prefix;  // STARTSWITH
  std::vector<Value> values;          // Equality, ValueList
};

// Lower is better. An exact lookup through the primary key or a unique index goes before one
// through a plain index, so `IN` on the primary key (1) beats `=` on a plain index (2). A range
// ranks last whatever its target.
int rank_of(const RangeCandidate& c) {
  const bool direct = c.target != Target::Index;
  switch (c.shape) {
    case Shape::Equality: return direct ? 0 : 2;
    case Shape::ValueList: return direct ? 1 : 3;
    case Shape::Range: return 4;
  }
  return 4;
}

// A strict order without ties, as no two candidates share a position; the same query therefore
// gets the same access each time.
bool better(const RangeCandidate& a, const RangeCandidate& b) {
  int ra = rank_of(a), rb = rank_of(b);
  if (ra != rb) return ra < rb;
  if (a.target != b.target) return a.target < b.target;
  return a.position < b.position;
}

// Describes the test as an access on its field, or returns nothing when it cannot be one. A test
// without an offer is never absorbed and so stays in the residual filter. AND, OR and NOT nodes
// and paths of several names get no offer.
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
    // Takes the first index on the field; a field that is neither indexed nor the primary key
    // offers nothing.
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
      // Compiled operands are sorted and hold each value once, so the lookups run in ascending
      // order and no value is looked up twice.
      c.values = t.operands;
      return c;
    // value_type is the list's element type, so looking for an element is an exact lookup of that
    // one value.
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
      // Null is looked up like any other value, under its own key.
      c.values.push_back(Value::null());
      return c;
    // The matches are scattered over the key order: "xab" and "yab" both end in "ab" with other
    // strings between them, so no single range fits.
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

// Orders keys byte by byte as unsigned values, a key before its own extensions: {01} < {01 00} <
// {02}. The test of n keeps memcmp from being handed the null pointer an empty view may have.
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
  // Excluding the key leaves out more than including it, for lower and upper bounds alike.
  if (c == 0) return a.kind == Bound::Excluded ? a : b;
  return (lower ? c > 0 : c < 0) ? a : b;
}

// Narrows `into` to the stricter lower bound: `>= 3` then `> 5` gives `> 5`, and `>= 5` then `> 5`
// also gives `> 5`, because at equal values the excluded bound wins. An Unbounded `b` changes
// nothing.
void merge_lower(ValueBound& into, const ValueBound& b) {
  if (b.kind == ValueBound::Unbounded) return;
  if (into.kind == ValueBound::Unbounded) {
    into = b;
    return;
  }
  auto c = compare_values(b.value, into.value);
  if (c > 0 || (c == 0 && b.kind == ValueBound::Excluded)) into = b;
}

// The mirror of merge_lower: the smaller value wins, so `<= 9` then `< 7` gives `< 7`.
void merge_upper(ValueBound& into, const ValueBound& b) {
  if (b.kind == ValueBound::Unbounded) return;
  if (into.kind == ValueBound::Unbounded) {
    into = b;
    return;
  }
  auto c = compare_values(b.value, into.value);
  if (c < 0 || (c == 0 && b.kind == ValueBound::Excluded)) into = b;
}

// An upper bound placed after all keys that start with `key`, or just before them when `include`
// is false. With {03 07} included the range ends before {03 08}; without a successor it stays
// open.
Bound upper_after(const std::vector<uint8_t>& key, bool include) {
  if (!include) return Bound::excluded(key);
  auto next = key_successor(key);
  return next ? Bound::excluded(*next) : Bound::unbounded();
}

// Follows the first child down to the leftmost test. Returns null if that test's path has several
// names or a node on the way has no children; later tests are not tried.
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

// ---- The steps of planning ----------------------------------------------

// The filter and the sort keys, compiled against the collection.
Status compile_query(const Schema& schema, const Collection& collection, const BoundQuery& bound, Plan& plan) {
  const Query& query = bound.query();
  std::span<const Value> params;
  if (bound.parameters) params = std::span<const Value>(*bound.parameters);
  CompileContext context{schema, collection, params};
  if (query.filter) {
    // The root of the filter counts as depth 1.
    TAMSOR_ASSIGN_OR_RETURN(PlanFilter f, compile_filter(context, *query.filter, 1));
    plan.filter = std::move(f);
  }
  TAMSOR_ASSIGN_OR_RETURN(plan.sort_keys, compile_sort_keys(schema, collection, query.sort_keys));
  return {};
}

// A single sort key on a top-level field, which the access may serve.
struct SortHint {
  const Field* field = nullptr;
  bool descending = false;
  // Tells "no sort" apart from "a sort that no access can serve": with two sort keys this is true
  // while field stays null.
  bool has_sort = false;  // any sort key at all

  bool served_by(const Field& f) const { return field && field->id == f.id; }
};

SortHint sort_hint_of(const Plan& plan) {
  SortHint hint;
  hint.has_sort = !plan.sort_keys.empty();
  if (plan.sort_keys.size() == 1 && plan.sort_keys[0].path.top_level_field) {
    hint.field = plan.sort_keys[0].path.top_level_field;
    hint.descending = plan.sort_keys[0].descending;
  }
  return hint;
}

// The tests of the filter's top level: the children of an And, else the
// filter itself.
std::vector<const PlanFilter*> top_level_tests(const Plan& plan) {
  // The pointers lead into plan.filter and hold only until trim_filter moves its children. An OR
  // or NOT at the top yields one entry, which key_range_for_test then declines.
  std::vector<const PlanFilter*> tests;
  if (!plan.filter) return tests;
  if (plan.filter->kind == PlanFilter::Kind::And) {
    for (const PlanFilter& c : plan.filter->children) tests.push_back(&c);
  } else {
    tests.push_back(&*plan.filter);
  }
  return tests;
}

// What each top-level test offers as an access, and the best of them.
struct Candidates {
  std::vector<std::optional<RangeCandidate>> offers;  // one per test
  // Position in `offers`, which runs parallel to the tests; empty when no test made an offer.
  std::optional<size_t> best;
};

Candidates rank_candidates(const Collection& collection, const std::vector<const PlanFilter*>& tests) {
  Candidates out;
  for (size_t i = 0; i < tests.size(); ++i) {
    out.offers.push_back(key_range_for_test(collection, i, *tests[i]));
    if (out.offers.back() && (!out.best || better(*out.offers.back(), *out.offers[*out.best]))) out.best = i;
  }
  return out;
}

// No test offers an access: the primary key or an index in the sort
// order, else the whole collection in primary-key order.
void choose_scan(const Collection& collection, const SortHint& hint, Plan& plan) {
  if (hint.field && hint.field->id == collection.primary_key_field) {
    plan.access = PrimaryRange{Bound::unbounded(), Bound::unbounded(), hint.descending};
    plan.in_scan_order = true;
    return;
  }
  auto it = hint.field ? std::find_if(collection.indexes.begin(), collection.indexes.end(),
                                      [&](const Index& i) { return i.field_id == hint.field->id; })
                       : collection.indexes.end();
  if (it != collection.indexes.end()) {
    IndexRanges r;
    // Open at both ends rather than limited to the value type's keys as in key_bounds, so that
    // entries under the null key, the ones an IsNull lookup reads, are scanned too.
    r.ranges.push_back(IndexRange{Bound::unbounded(), Bound::unbounded()});
    r.index = *it;
    r.descending = hint.descending;
    plan.access = std::move(r);
    plan.in_scan_order = true;
    return;
  }
  plan.access = PrimaryRange{Bound::unbounded(), Bound::unbounded(), false};
  // Primary-key order is enough when no sort was asked for; otherwise the results still have to be
  // sorted.
  plan.in_scan_order = !hint.has_sort;
}

// An Equality or ValueList test: its values looked up exactly.
void choose_lookups(const RangeCandidate& c, const SortHint& hint, Plan& plan) {
  const bool sort_matches = hint.served_by(*c.field);
  // Without a matching sort key the direction does not matter, and the access runs upwards.
  const bool descending = sort_matches && hint.descending;
  const bool is_list = c.field->type.is(FieldType::Kind::List);
  if (c.target == Target::PrimaryKey) {
    PrimaryKeys keys;
    for (const Value& v : c.values) keys.keys.push_back(key_of(v));
    keys.descending = descending;
    plan.access = std::move(keys);
    plan.in_scan_order = !hint.has_sort || sort_matches;
    return;
  }
  IndexRanges r;
  for (const Value& v : c.values) {
    auto k = key_of(v);
    // An index entry's key is the value's key followed by the primary key, so all entries of one
    // value lie from k up to its successor.
    r.ranges.push_back(IndexRange{Bound::included(k), upper_after(k, true)});
  }
  r.index = c.index;
  r.descending = descending;
  // A list holding two of the looked-up values has an entry in two ranges, so its object is met
  // twice. With one value this cannot happen, as value and primary key together occur once.
  r.may_repeat = c.values.size() > 1 && is_list;
  r.exact = true;
  // Within one value the entries follow the primary key, which suits a query without a sort.
  // Several values run by value first, which suits only a sort on this field. A list is ruled out
  // there because its object has an entry per element, not one place in the order.
  plan.in_scan_order = (c.values.size() == 1 && !hint.has_sort) || (sort_matches && !is_list);
  plan.access = std::move(r);
}

// The range tests merged into the chosen one: those on the same field (on a
// list field only the chosen one), and of several STARTSWITH the first.
struct MergedRange {
  ValueBound lower;
  ValueBound upper;
  std::optional<std::string> prefix;
};

// Intersects the ranges and sets the flag in `absorbed` for each test taken in; a test that is
// skipped keeps its flag false and remains in the filter. `candidates.best` must be set and have
// the Range shape.
MergedRange merge_ranges(const Candidates& candidates, std::vector<bool>& absorbed) {
  const RangeCandidate& c = *candidates.offers[*candidates.best];
  const bool is_list = c.field->type.is(FieldType::Kind::List);
  MergedRange m;
  for (size_t i = 0; i < candidates.offers.size(); ++i) {
    if (!candidates.offers[i] || candidates.offers[i]->shape != Shape::Range) continue;
    const RangeCandidate& o = *candidates.offers[i];
    // On a list, different elements may satisfy different tests, while an intersected range would
    // ask one element to satisfy them all. For `> 5` and `< 3`, the list [1, 9] has an element for
    // each, yet the merged range is empty.
    if (i != *candidates.best && (is_list || o.field->id != c.field->id)) continue;
    if (o.prefix) {
      // Skips the whole test before its flag is set, so a second STARTSWITH is still run on each
      // object.
      if (m.prefix) continue;  // only the first STARTSWITH is merged
      m.prefix = o.prefix;
    }
    merge_lower(m.lower, o.lower);
    merge_upper(m.upper, o.upper);
    absorbed[i] = true;
  }
  return m;
}

// The key bounds of a merged range: the keys of the value type when a side
// is open. A primary range takes excluded bounds as they are; an index's
// entries carry the primary key after the value, so there an excluded lower
// value starts after every entry of it and an included upper one ends
// there.
std::pair<Bound, Bound> key_bounds(const MergedRange& m, const FieldType& value_type, bool primary) {
  // The span limits an open side to keys of this type: `< 5` starts at the type's first tag and
  // does not run through keys of other types that sort before it.
  const KeyTagSpan span = key_tag_span(value_type);
  Bound lo = Bound::included(std::vector<uint8_t>{span.first});
  Bound hi = Bound::excluded(std::vector<uint8_t>{span.end});
  if (m.lower.kind != ValueBound::Unbounded) {
    auto k = key_of(m.lower.value);
    if (m.lower.kind == ValueBound::Included) {
      lo = Bound::included(k);
    } else if (primary) {
      lo = Bound::excluded(k);
    } else {
      // With k = {03 07}, entries of that value look like {03 07 ...} and sort after k itself, so
      // excluding k alone would still let them in. Starting at {03 08} passes over them.
      auto next = key_successor(k);
      lo = next ? Bound::included(*next) : Bound::excluded(k);
    }
  }
  if (m.upper.kind != ValueBound::Unbounded) {
    auto k = key_of(m.upper.value);
    if (m.upper.kind == ValueBound::Excluded) {
      // Right for an index as well: k sorts before every entry that extends it, so none of the
      // value's entries is read.
      hi = Bound::excluded(k);
    } else if (primary) {
      hi = Bound::included(k);
    } else {
      hi = upper_after(k, true);
    }
  }
  if (m.prefix) {
    // The prefix is turned into the range from its own bytes up to their successor, then
    // intersected with the bounds so far. For STARTSWITH "ab" together with `> "abc"`, the lower
    // side comes from "abc" and the upper side from "ab".
    std::vector<uint8_t> p;
    encode_string_key_prefix(*m.prefix, p);
    lo = tighter(std::move(lo), Bound::included(p), true);
    if (auto next = key_successor(p)) hi = tighter(std::move(hi), Bound::excluded(*next), false);
  }
  return {std::move(lo), std::move(hi)};
}

// A Range test: one key range over the primary key or the index.
void choose_range(const Candidates& candidates, const SortHint& hint, Plan& plan, std::vector<bool>& absorbed) {
  const RangeCandidate& c = *candidates.offers[*candidates.best];
  const bool sort_matches = hint.served_by(*c.field);
  const bool descending = sort_matches && hint.descending;
  const bool is_list = c.field->type.is(FieldType::Kind::List);
  const bool primary = c.target == Target::PrimaryKey;
  auto [lo, hi] = key_bounds(merge_ranges(candidates, absorbed), c.value_type, primary);
  if (primary) {
    plan.access = PrimaryRange{std::move(lo), std::move(hi), descending};
    plan.in_scan_order = !hint.has_sort || sort_matches;
    return;
  }
  IndexRanges r;
  r.ranges.push_back(IndexRange{std::move(lo), std::move(hi)});
  r.index = c.index;
  r.descending = descending;
  // A range can cover several elements of one list, so the same object may turn up more than once.
  r.may_repeat = is_list;
  r.exact = false;
  plan.access = std::move(r);
  // Unlike a primary range, an index range is ordered by value first, so it does not give
  // primary-key order even when there is no sort.
  plan.in_scan_order = sort_matches && !is_list;
}

// The residual filter: what the access does not guarantee.
void trim_filter(Plan& plan, const std::vector<bool>& absorbed) {
  if (!plan.filter) return;
  // Position i in `absorbed` belongs to child i, as top_level_tests listed the children in order.
  // With flags {true, false}, `a = 1 AND b > 2` keeps an AND of only `b > 2`. If no child is left,
  // the filter goes away, as an AND of nothing holds for every object.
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
  // With no test left, everything the access reads matches.
  plan.range_is_exact = !plan.filter;
}

// The field whose offsets a scan caches: the first one the residual filter
// tests, else the first sort key's.
const Field* cache_field_of(const Plan& plan) {
  // Looks at the filter after trimming; a remaining filter whose first test has no top-level field
  // gives null, and the sort key is not tried.
  if (plan.filter) return first_test_field(&*plan.filter);
  if (!plan.sort_keys.empty()) return plan.sort_keys[0].path.top_level_field;
  return nullptr;
}

}  // namespace

// The smallest key above all keys that start with `key`. Trailing FF bytes cannot be raised, so
// they are dropped and the byte before them goes up by one: {01 FF} becomes {02}. An empty key or
// one of only FF bytes has no successor.
std::optional<std::vector<uint8_t>> key_successor(ByteView key) {
  std::vector<uint8_t> out(key.begin(), key.end());
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  ++out.back();
  return out;
}

Result<Plan> plan_query(const Schema& schema, const Collection& collection, const BoundQuery& bound) {
  Plan plan;
  // The plan borrows the collection and points to its fields, so the collection must outlive the
  // plan.
  plan.collection = &collection;
  plan.limit = bound.query().limit;
  plan.offset = bound.query().offset;
  TAMSOR_TRY(compile_query(schema, collection, bound, plan));

  const SortHint hint = sort_hint_of(plan);
  const std::vector<const PlanFilter*> tests = top_level_tests(plan);
  const Candidates candidates = rank_candidates(collection, tests);
  std::vector<bool> absorbed(tests.size(), false);
  if (!candidates.best) {
    choose_scan(collection, hint, plan);
  } else if (candidates.offers[*candidates.best]->shape != Shape::Range) {
    choose_lookups(*candidates.offers[*candidates.best], hint, plan);
    // Only the chosen test is covered; a second test on the same field stays in the filter.
    absorbed[*candidates.best] = true;
  } else {
    choose_range(candidates, hint, plan, absorbed);
  }

  trim_filter(plan, absorbed);
  plan.cache_field = cache_field_of(plan);
  return plan;
}

}  // namespace tamsor
