/*
 * Counts the objects a query matches by the cheapest route its plan allows, then cuts the total by
 * the plan's offset and limit. With no filter and no exact range, the store's own count of the
 * record tree is the answer. When the access selects exactly the matches, entries or present keys
 * are counted without looking into a record. Otherwise candidate records are read and tested,
 * first by the direct comparison where the filter has one, then by the general evaluator. Both
 * count_objects forms end in run_count_plan, which makes that choice.
 */
#include <algorithm>
#include <limits>

#include "format/object/tree_name.h"
#include "query/direct_compare.h"
#include "query/evaluate.h"
#include "query/find.h"
#include "query/index_scan.h"
#include "query/leaf_scan.h"
#include "query/query_run.h"
#include "schema/opened_schema.h"

namespace tamsor {

namespace {

// Counts without reading a record: the access selects exactly the matches.
Result<uint64_t> count_exact(TreeStore& store, const Plan& plan) {
  const TreeName records = record_tree_name(plan.collection->id);
  if (auto* range = std::get_if<PrimaryRange>(&plan.access)) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor,
                            store.range(records.bytes(), range->lower, range->upper, false));
    // No cursor means that the range selects nothing, which is a count of zero and not an error.
    if (!cursor) return uint64_t{0};
    return count_range_entries(*cursor);
  }
  if (auto* keys = std::get_if<PrimaryKeys>(&plan.access)) {
    uint64_t n = 0;
    for (const auto& key : keys->keys) {
      // The visitor ignores the record, since only the found flag matters. A key without a record
      // adds nothing, and a key listed twice would add two.
      TAMSOR_ASSIGN_OR_RETURN(bool found, store.visit(records.bytes(), key, [](ByteView) -> Status { return {}; }));
      n += found ? 1 : 0;
    }
    return n;
  }
  const auto& index = std::get<IndexRanges>(plan.access);
  uint64_t n = 0;
  // Adding up range sizes would count a record once for each of its entries, so indexes that may
  // repeat a record go through scan_index and count the keys it hands over. Returning false keeps
  // the scan going.
  if (index.may_repeat) {
    TAMSOR_TRY(scan_index(store, index, [&](ByteView) -> Result<bool> {
      ++n;
      return false;
    }));
    return n;
  }
  const TreeName entries = index_tree_name(index.index.id);
  // Without repeats the ranges can be counted one by one and summed: ranges of 3, 0 and 4 entries
  // give 7. An empty range must skip to the next, not end the count.
  for (const IndexRange& range : index.ranges) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor,
                            store.range(entries.bytes(), range.lower, range.upper, false));
    if (!cursor) continue;
    TAMSOR_ASSIGN_OR_RETURN(uint64_t in_range, count_range_entries(*cursor));
    n += in_range;
  }
  return n;
}

// Counts the records that match the filter that remains.
Result<uint64_t> count_filtered(TreeStore& store, const Plan& plan) {
  // One run serves the whole count, so a linked object fetched for one record is found again in
  // its link cache when a later record links to it.
  QueryRun run(store);
  const TreeName records = record_tree_name(plan.collection->id);
  uint64_t n = 0;
  // Borrows the plan's operands, which is sound here because the plan outlives this call.
  const std::optional<DirectCompare> direct = DirectCompare::of(plan);
  auto test = [&](ByteView record, uint16_t hint) -> Status {
    if (direct) {
      const DirectCompare::Answer answer = direct->test(record, hint);
      if (answer != DirectCompare::Answer::Undecided) {
        n += answer == DirectCompare::Answer::Yes ? 1 : 0;
        return {};
      }
    }
    // Reached without a direct comparison or when it was undecided. No sort values are collected
    // (nullptr), as a count needs no order.
    RecordView view{store, *plan.collection, record, plan.cache_field, hint};
    TAMSOR_ASSIGN_OR_RETURN(bool matched, matches_record(run, plan, view, nullptr));
    n += matched ? 1 : 0;
    return {};
  };
  if (auto* range = std::get_if<PrimaryRange>(&plan.access)) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor,
                            store.range(records.bytes(), range->lower, range->upper, range->descending));
    if (!cursor) return n;
    TAMSOR_TRY(
        walk_record_leaves(*cursor, plan.cache_field, [&](ByteView, ByteView record, uint16_t hint) -> Result<bool> {
      // The direct comparison in the walk's loop; the rest out of it.
          if (direct) {
            const DirectCompare::Answer answer = direct->test(record, hint);
            if (answer != DirectCompare::Answer::Undecided) {
              n += answer == DirectCompare::Answer::Yes ? 1 : 0;
              return false;
            }
          }
          // A record still open here goes through the full test; its own result only carries
          // errors, as the count is raised inside it.
          TAMSOR_TRY(test(record, hint));
          return false;
        }));
    return n;
  }
  if (auto* keys = std::get_if<PrimaryKeys>(&plan.access)) {
    const size_t count = keys->keys.size();
    for (size_t k = 0; k < count; ++k) {
      // Descending order walks the keys from the back: of three keys, k = 0 takes index 2. The
      // total is the same either way, but the order decides which record's error is met first.
      const auto& key = keys->keys[keys->descending ? count - 1 - k : k];
      // A record fetched by key comes with no offset hint, so the tests have to find the field
      // themselves.
      TAMSOR_TRY(
          store.visit(records.bytes(), key, [&](ByteView record) { return test(record, kFieldOffsetUnknown); }));
    }
    return n;
  }
  TAMSOR_TRY(scan_index(store, std::get<IndexRanges>(plan.access), [&](ByteView key) -> Result<bool> {
    TAMSOR_TRY(run.fetch_indexed_object(*plan.collection, key, std::nullopt, test));
    return false;
  }));
  return n;
}

}  // namespace

Result<uint64_t> run_count_plan(TreeStore& store, const Plan& plan) {
  uint64_t n = 0;
  if (!plan.filter && !plan.range_is_exact) {
    TAMSOR_ASSIGN_OR_RETURN(n, store.count(record_tree_name(plan.collection->id).bytes()));
  } else if (plan.range_is_exact) {
    TAMSOR_ASSIGN_OR_RETURN(n, count_exact(store, plan));
  } else {
    TAMSOR_ASSIGN_OR_RETURN(n, count_filtered(store, plan));
  }
  // The comparison keeps the unsigned subtraction from wrapping when the offset passes the
  // matches. With offset 3 and limit 5, 10 matches give 7 and then 5, while 2 matches give 0.
  uint64_t c = n > plan.offset ? n - plan.offset : 0;
  if (plan.limit) c = std::min(c, *plan.limit);
  return c;
}

Result<uint64_t> count_objects(TreeStore& store, const Schema& schema, const Collection& collection,
                               const BoundQuery& query) {
  // The plan is a local that stays in place until the count is done, as the direct comparison
  // points into it.
  TAMSOR_ASSIGN_OR_RETURN(Plan plan, plan_query(schema, collection, query));
  return run_count_plan(store, plan);
}

Result<uint64_t> count_objects(TreeStore& store, const OpenedSchema& schema, size_t collection_position,
                               const BoundQuery& query) {
  return count_objects(store, schema.schema, schema.collection(collection_position), query);
}

}  // namespace tamsor
