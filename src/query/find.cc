/*
 * Answers a query by a point lookup where it can, and otherwise by scanning the access its plan
 * chose. scan_access drives both scanning roads and hands entries to a step object that can stop
 * the walk by returning true. In scan order, ScanStep filters each record and passes matches
 * straight to the sink. Otherwise SortCollector gathers rows, cutting them back to the best OFFSET
 * + LIMIT as it goes, and run_sorted sorts the survivors before handing them out. A limit of zero
 * must be turned away before either step runs, as run_query_plan does.
 */
#include "query/find.h"

#include <algorithm>
#include <format>
#include <limits>

#include "format/node_layout.h"
#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "query/direct_compare.h"
#include "query/evaluate.h"
#include "query/index_scan.h"
#include "query/leaf_scan.h"
#include "query/query_run.h"
#include "schema/object_reads.h"
#include "schema/opened_schema.h"

namespace tamsor {

namespace {

// Stands for an absent LIMIT, and also for an OFFSET + LIMIT sum too large for 64 bits.
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The scan-order path: matching objects go to the sink as they come.
struct ScanStep {
  QueryRun& run;
  const Plan& plan;
  const ObjectSink& sink;
  const DirectCompare* direct = nullptr;  // the filter answered on the field's bytes
  uint64_t skipped = 0;
  uint64_t handed = 0;
  uint64_t limit = kNoLimit;

  // The direct comparison answers most records here, in the walk's loop;
  // the rest go to the general evaluator.
  [[gnu::always_inline]] Result<bool> on_record(ByteView record, uint16_t hint) {
    // An answer other than No or Yes means the direct comparison could not settle this record, so
    // it falls through to the general evaluator.
    if (direct) {
      const DirectCompare::Answer answer = direct->test(record, hint);
      if (answer == DirectCompare::Answer::No) return false;
      if (answer == DirectCompare::Answer::Yes) return on_match(record);
    }
    return on_record_generally(record, hint);
  }

  [[gnu::noinline]] Result<bool> on_record_generally(ByteView record, uint16_t hint) {
    RecordView view{run.store(), *plan.collection, record, plan.cache_field, hint};
    TAMSOR_ASSIGN_OR_RETURN(bool matched, matches_record(run, plan, view, nullptr));
    if (!matched) return false;
    return on_match(record);
  }

  [[gnu::noinline]] Result<bool> on_match(ByteView record) {
    // OFFSET counts matching records only. With offset 2 and limit 3, the first two matches are
    // dropped, the next three are handed on, and the fifth match returns true.
    if (skipped < plan.offset) {
      ++skipped;
      return false;
    }
    TAMSOR_TRY(sink(record));
    ++handed;
    // Tested after the count goes up, so the walk ends with the last wanted record instead of
    // searching for one more. A limit of 0 would still let one record through here.
    return handed >= limit;
  }

  // An entry of the record tree, with its record.
  [[gnu::always_inline]] Result<bool> record(ByteView, ByteView record, uint16_t hint) {
    return on_record(record, hint);
  }

  // An entry of an index: the object it names is fetched.
  Result<bool> index_entry(ByteView key) {
    // The fetch callback can only return a Status, so the stop signal travels through this
    // variable. It stays false if the callback does not run.
    bool done = false;
    TAMSOR_TRY(
        run.fetch_indexed_object(*plan.collection, key, std::nullopt, [&](ByteView r, uint16_t hint) -> Status {
          TAMSOR_ASSIGN_OR_RETURN(done, on_record(r, hint));
          return {};
        }));
    return done;
  }
};

// Owns copies of its bytes, because the views a scan hands over need not outlive the step. In
// keys-only mode, values and record stay empty.
struct SortRow {
  std::vector<Value> values;
  std::vector<uint8_t> primary_key;
  std::vector<uint8_t> record;
};

// Descending flips the sort keys but not the tie-break, which is ascending by primary key. Sorted
// by age descending, (30, key 2), (30, key 1), (25, key 0) comes out as 30/1, 30/2, 25/0.
bool row_before(const std::vector<ResolvedSortKey>& keys, const SortRow& a, const SortRow& b) {
  for (size_t i = 0; i < keys.size() && i < a.values.size() && i < b.values.size(); ++i) {
    auto o = compare_values(a.values[i], b.values[i]);
    if (o != 0) return keys[i].descending ? o > 0 : o < 0;
  }
  return compare_keys(a.primary_key, b.primary_key) < 0;
}

// The SORT BY path: keeps the best OFFSET + LIMIT rows while it scans.
struct SortCollector {
  QueryRun& run;
  const Plan& plan;
  std::vector<SortRow> rows;
  uint64_t k = kNoLimit;
  // Set at the first cut and never cleared. From then on rows[k - 1] is the worst row kept by the
  // latest cut; new rows are appended behind it, so it stays a valid boundary until the next cut.
  bool full = false;
  bool keys_only = false;
  std::vector<Value> values;

  bool before(const SortRow& a, const SortRow& b) const { return row_before(plan.sort_keys, a, b); }

  // Leaves `row` empty when the record is rejected. Once a boundary exists, the sort keys are
  // compared before the filter runs, reading one key at a time and stopping at the first
  // difference, so a record that cannot make the result costs no filter test.
  Status build_row(ByteView primary_key, ByteView record, uint16_t hint, std::optional<SortRow>& row) {
    RecordView view{run.store(), *plan.collection, record, plan.cache_field, hint};
    if (full) {
      const SortRow& boundary = rows[k - 1];
      bool decided = false;
      for (size_t i = 0; i < plan.sort_keys.size() && i < boundary.values.size(); ++i) {
        TAMSOR_ASSIGN_OR_RETURN(Value v, first_path_value(run, view, plan.sort_keys[i].path));
        auto o = compare_values(v, boundary.values[i]);
        // Reverses the ordering so that less means better in both directions. Descending with a
        // boundary of 30, a value of 35 compares greater, becomes less, and the record may enter.
        if (plan.sort_keys[i].descending) o = 0 <=> o;
        if (o > 0) return {};  // after the boundary: it cannot enter
        if (o < 0) {
          decided = true;
          break;
        }
      }
      // All sort keys tie, so the primary key decides, just as in row_before. The two must agree,
      // or a row could be dropped here that the final sort would have placed inside the result.
      if (!decided && compare_keys(primary_key, boundary.primary_key) >= 0) return {};
    }
    TAMSOR_ASSIGN_OR_RETURN(bool matched, matches_record(run, plan, view, &values));
    if (!matched) return {};
    row = SortRow{std::move(values), std::vector<uint8_t>(primary_key.begin(), primary_key.end()),
                  std::vector<uint8_t>(record.begin(), record.end())};
    values = {};
    return {};
  }

  // Every return is false: entries need not arrive in result order, so a later one may still beat
  // those kept, and the whole access is walked.
  Result<bool> collect(ByteView primary_key, std::optional<QueryRun::AtHand> record) {
    // Without sort keys the primary key alone gives the order, so a late key is refused before its
    // object is fetched.
    if (full && plan.sort_keys.empty() && compare_keys(primary_key, rows[k - 1].primary_key) >= 0) return false;
    std::optional<SortRow> row;
    if (keys_only) {
      row = SortRow{{}, std::vector<uint8_t>(primary_key.begin(), primary_key.end()), {}};
    } else {
      TAMSOR_TRY(run.fetch_indexed_object(*plan.collection, primary_key, record, [&](ByteView r, uint16_t hint) {
        return build_row(primary_key, r, hint, row);
      }));
    }
    if (!row) return false;
    rows.push_back(std::move(*row));
    // Doubling a k of 2^63 or more would overflow, so for such a k all matching rows are kept.
    if (k < (uint64_t{1} << 63)) {
      // A k of 10 cuts at 256 rows down to 10; a k of 1000 cuts at 2000 down to 1000. Each cut
      // drops at least half the rows, which keeps its cost per added row roughly constant.
      const uint64_t threshold = std::max<uint64_t>(2 * k, 256);
      if (rows.size() >= threshold) {
        auto less = [this](const SortRow& a, const SortRow& b) { return before(a, b); };
        // Puts the k-th best row at index k - 1 with no worse row before it, which is all the
        // boundary needs. The rows are otherwise unsorted. k is at least 1 here because a zero
        // limit never gets this far.
        std::nth_element(rows.begin(), rows.begin() + ptrdiff_t(k - 1), rows.end(), less);
        rows.resize(k);
        full = true;
      }
    }
    return false;
  }
};

// Walks the plan's access, handing each entry to `step`: a record-tree
// entry as step.record(key, record, hint), an index entry as
// step.index_entry(key); each answers Result<bool>, true when the walk is
// done. (Two calls rather than one with an optional record: the record
// walk's step is inlined into its loop and passes its arguments in
// registers.)
template <typename EntryStep>
Status scan_access(TreeStore& store, const Plan& plan, EntryStep& step) {
  const TreeName tree = record_tree_name(plan.collection->id);
  if (auto* keys = std::get_if<PrimaryKeys>(&plan.access)) {
    const size_t n = keys->keys.size();
    for (size_t k = 0; k < n; ++k) {
      // Descending reads the list from its end: with three keys, positions 2, 1, 0.
      const auto& key = keys->keys[keys->descending ? n - 1 - k : k];
      bool done = false;
      TAMSOR_TRY(store.visit(tree.bytes(), key, [&](ByteView record) -> Status {
        TAMSOR_ASSIGN_OR_RETURN(done, step.record(key, record, kFieldOffsetUnknown));
        return {};
      }));
      if (done) return {};
    }
    return {};
  }
  if (auto* range = std::get_if<PrimaryRange>(&plan.access)) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor,
                            store.range(tree.bytes(), range->lower, range->upper, range->descending));
    // No cursor means there is nothing to walk, which is an empty result and not an error.
    if (!cursor) return {};
    TAMSOR_TRY(walk_record_leaves(*cursor, plan.cache_field, [&](ByteView key, ByteView record, uint16_t hint) {
      return step.record(key, record, hint);
    }));
    return {};
  }
  const auto& index = std::get<IndexRanges>(plan.access);
  TAMSOR_TRY(scan_index(store, index, [&](ByteView key) { return step.index_entry(key); }));
  return {};
}

Status run_sorted(QueryRun& run, const Plan& plan, uint64_t limit, const ObjectSink& sink) {
  SortCollector collector{run, plan};
  // The comparison avoids the overflow of a plain sum. Offset 5 with limit 10 gives 15; offset 5
  // without a limit gives kNoLimit.
  collector.k = plan.offset > kNoLimit - limit ? kNoLimit : plan.offset + limit;
  // With no filter and no sort keys, an index entry's primary key is enough to rank it. Objects
  // are then fetched only for the rows finally handed out.
  collector.keys_only = std::holds_alternative<IndexRanges>(plan.access) && !plan.filter && plan.sort_keys.empty();
  struct {
    SortCollector& c;
    Result<bool> record(ByteView key, ByteView record, uint16_t hint) {
      return c.collect(key, QueryRun::AtHand{record, hint});
    }
    Result<bool> index_entry(ByteView key) { return c.collect(key, std::nullopt); }
  } collect{collector};
  TAMSOR_TRY(scan_access(run.store(), plan, collect));
  auto& rows = collector.rows;
  // Needed even after a cut, which leaves rows unordered. More than k rows may also remain, and
  // the limit in the loop below leaves out the surplus.
  std::sort(rows.begin(), rows.end(), [&](const SortRow& a, const SortRow& b) { return collector.before(a, b); });
  uint64_t handed = 0;
  for (uint64_t i = plan.offset; i < rows.size() && handed < limit; ++i, ++handed) {
    if (collector.keys_only) {
      TAMSOR_TRY(run.fetch_indexed_object(*plan.collection, rows[i].primary_key, std::nullopt,
                                          [&](ByteView record, uint16_t) { return sink(record); }));
    } else {
      TAMSOR_TRY(sink(rows[i].record));
    }
  }
  return {};
}

// An equality on the primary key or on a unique field, answered by a lookup;
// none when the query is not one.
std::optional<Status> find_directly(TreeStore& store, const Collection& collection, const BoundQuery& bound,
                                    RecordList& list) {
  // An empty optional means nothing was appended and the query must be planned. A Status, even an
  // error, is the final answer. A nonzero limit needs no handling, since an equality on a unique
  // value gives at most one record.
  const Query& query = bound.query();
  if (!query.sort_keys.empty() || query.offset != 0 || (query.limit && *query.limit == 0) || !query.filter)
    return std::nullopt;
  const Filter& filter = *query.filter;
  const FieldPath* path = nullptr;
  const Value* operand = nullptr;
  if (auto* t = filter.as<Filter::Test>()) {
    if (t->op != Operator::Eq || t->operands.size() != 1) return std::nullopt;
    path = &t->path;
    operand = &t->operands[0];
  } else if (auto* p = filter.as<Filter::ParamTest>()) {
    if (p->op != Operator::Eq || p->operands.size() != 1) return std::nullopt;
    path = &p->path;
    const TestOperand& o = p->operands[0];
    if (!o.is_parameter()) {
      operand = &o.literal();
    } else {
      // A parameter with no bound value gives up the shortcut before anything is read.
      if (!bound.parameters || o.parameter() >= bound.parameters->size()) return std::nullopt;
      operand = &(*bound.parameters)[o.parameter()];
    }
  } else {
    return std::nullopt;
  }
  if (path->size() != 1) return std::nullopt;
  const Field* field = find_field(collection.fields, (*path)[0]);
  if (!field) return std::nullopt;
  // The kinds must agree exactly: an Int field tested against a Float operand is left to the plan,
  // as is a field of another type.
  const bool kinds_match = (field->type.is(FieldType::Kind::Int) && operand->is(ValueKind::Int)) ||
                           (field->type.is(FieldType::Kind::String) && operand->is(ValueKind::String)) ||
                           (field->type.is(FieldType::Kind::Bytes) && operand->is(ValueKind::Bytes));
  if (!kinds_match) return std::nullopt;
  const TreeName records = record_tree_name(collection.id);
  auto append = [&](ByteView record) -> Status {
    list.append(record);
    return {};
  };
  if (field->id == collection.primary_key_field)
    return find_by_primary_key(store, collection, *operand, records, append);
  // Only a unique index qualifies, since an ordinary one may name several objects for one value.
  auto unique = std::find_if(collection.indexes.begin(), collection.indexes.end(),
                             [&](const Index& i) { return i.unique && i.field_id == field->id; });
  if (unique == collection.indexes.end()) return std::nullopt;
  return find_by_unique_index(*operand, store, *unique, records.view(), append, collection);
}

}  // namespace

Status run_query_plan(TreeStore& store, const Plan& plan, const ObjectSink& sink) {
  const uint64_t limit = plan.limit.value_or(kNoLimit);
  if (limit == 0) return {};
  QueryRun run(store);
  if (!plan.in_scan_order) return run_sorted(run, plan, limit, sink);
  // ScanStep keeps a pointer into this optional, so it has to outlive the scan. When it is empty,
  // each record goes to the general evaluator.
  const std::optional<DirectCompare> direct = DirectCompare::of(plan);
  ScanStep step{run, plan, sink, direct ? &*direct : nullptr};
  step.limit = limit;
  return scan_access(store, plan, step);
}

Status find_objects(TreeStore& store, const Schema& schema, const Collection& collection, const BoundQuery& query,
                    RecordList& list) {
  // Tried before planning, so a successful lookup builds no plan.
  if (auto direct = find_directly(store, collection, query, list)) return *direct;
  TAMSOR_ASSIGN_OR_RETURN(Plan plan, plan_query(schema, collection, query));
  return run_query_plan(store, plan, [&](ByteView record) -> Status {
    list.append(record);
    return {};
  });
}

Status find_objects(TreeStore& store, const OpenedSchema& schema, size_t collection_position, const BoundQuery& query,
                    RecordList& list) {
  return find_objects(store, schema.schema, schema.collection(collection_position), query, list);
}

}  // namespace tamsor
