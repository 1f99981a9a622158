/*
 * Reads one or more key ranges of an index tree and hands primary keys to a consumer until it
 * answers done or the ranges run out. For each range scan_index picks a single-key lookup, a
 * forward walk or a backward walk; split_index_key takes a raw entry apart into its value and
 * primary key. A true result means the consumer stopped the scan, false that the ranges are
 * exhausted.
 */
#include "query/index_scan.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "format/node_layout.h"
#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "query/leaf_scan.h"
#include "schema/store_decode.h"

namespace tamsor {

namespace {

std::string_view as_text(ByteView b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

Result<bool> scan_index_ascending(TreeStore& store, const Index& index, const IndexRange& range,
                                  const PrimaryKeyConsumer& consumer) {
  const TreeName tree = index_tree_name(index.id);
  TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor, store.range(tree.bytes(), range.lower, range.upper, false));
  if (!cursor) return false;
  return walk_index_leaves(*cursor, [&](ByteView key, ByteView value) -> Result<bool> {
    TAMSOR_ASSIGN_OR_RETURN(IndexKeyParts parts, split_index_key(store, index, key, value));
    return consumer(parts.primary_key);
  });
}

// Walks backwards by value but turns each group of equal values round: value 7 with primary keys
// 1, 2, 3 is read as 3, 2, 1 and handed on as 1, 2, 3. A pass of the outer loop either finishes
// the scan or ends at one large group, below which the next pass starts.
Result<bool> scan_index_descending(TreeStore& store, const Index& index, const IndexRange& range,
                                   const PrimaryKeyConsumer& consumer) {
  const TreeName tree = index_tree_name(index.id);
  const Bound& lower = range.lower;
  Bound upper = range.upper;
  for (;;) {
    std::vector<uint8_t> group_value;
    bool has_value = false;
    std::vector<std::vector<uint8_t>> keys;  // in the order read: descending
    bool large = false;
    bool done = false;
    // Hands the buffered keys on, the last read first, so that they come out
    // in ascending primary-key order.
    auto hand_group = [&]() -> Status {
      while (!keys.empty() && !done) {
        std::vector<uint8_t> key = std::move(keys.back());
        keys.pop_back();
        TAMSOR_ASSIGN_OR_RETURN(done, consumer(key));
      }
      keys.clear();
      return {};
    };
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor, store.range(tree.bytes(), lower, upper, true));
    if (!cursor) return false;
    auto collect = [&](ByteView key, ByteView value) -> Result<bool> {
      TAMSOR_ASSIGN_OR_RETURN(IndexKeyParts parts, split_index_key(store, index, key, value));
      if (!has_value || !keys_equal(parts.value, group_value)) {
        // A change of value means the buffered group is complete, so it goes out before
        // group_value is overwritten.
        TAMSOR_TRY(hand_group());
        if (done) return true;
        group_value.assign(parts.value.begin(), parts.value.end());
        has_value = true;
      }
      keys.emplace_back(parts.primary_key.begin(), parts.primary_key.end());
      // The 16th key of one value stops the walk. None of this group has reached the consumer yet,
      // so reading it again forwards repeats nothing.
      if (keys.size() > kIndexGroupBuffer) {
        large = true;
        return true;
      }
      return false;
    };
    TAMSOR_TRY(walk_index_leaves(*cursor, collect));
    if (done) return true;
    if (!large) {
      TAMSOR_TRY(hand_group());
      return done;
    }
    // A large group: read the value's entries forwards instead of buffering them.
    Bound from = Bound::included(group_value);
    // When the range starts inside the group its own lower bound must win, or entries before the
    // range would be handed on.
    if (lower.kind != Bound::Unbounded && compare_keys(lower.key, group_value) > 0) from = lower;
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> forward, store.range(tree.bytes(), from, upper, false));
    if (forward) {
      auto again = [&](ByteView key, ByteView value) -> Result<bool> {
        TAMSOR_ASSIGN_OR_RETURN(IndexKeyParts parts, split_index_key(store, index, key, value));
        if (!keys_equal(parts.value, group_value)) return true;
        TAMSOR_ASSIGN_OR_RETURN(done, consumer(parts.primary_key));
        return done;
      };
      TAMSOR_TRY(walk_index_leaves(*forward, again));
      if (done) return true;
    }
    // The next pass ends below this value; without this the loop would meet the same group again.
    upper = Bound::excluded(group_value);
  }
}

Result<bool> scan_index(TreeStore& store, const IndexRanges& access, const PrimaryKeyConsumer& consumer) {
  const TreeName tree = index_tree_name(access.index.id);
  std::unordered_set<std::string> seen;
  PrimaryKeyConsumer checked = consumer;
  if (access.may_repeat) {
    // The set lives across the ranges, so a key met in two of them is handed on once. A repeat
    // answers false, which keeps the scan going.
    checked = [&](ByteView key) -> Result<bool> {
      if (!seen.insert(std::string(as_text(key))).second) return false;
      return consumer(key);
    };
  }
  const size_t n = access.ranges.size();
  for (size_t k = 0; k < n; ++k) {
    const IndexRange& range = access.ranges[access.descending ? n - 1 - k : k];
    bool done = false;
    // An exact range on a unique index is looked up by its lower key, with no cursor. Keys that
    // start with null take a walk instead, which can hand on several entries.
    if (access.exact && access.index.unique && range.lower.kind == Bound::Included &&
        !key_starts_with_null(range.lower.key)) {
      TAMSOR_TRY(store.visit(tree.bytes(), range.lower.key, [&](ByteView value) -> Status {
        TAMSOR_ASSIGN_OR_RETURN(IndexKeyParts parts, split_index_key(store, access.index, range.lower.key, value));
        TAMSOR_ASSIGN_OR_RETURN(done, checked(parts.primary_key));
        return {};
      }));
    } else if (access.descending) {
      TAMSOR_ASSIGN_OR_RETURN(done, scan_index_descending(store, access.index, range, checked));
    } else {
      TAMSOR_ASSIGN_OR_RETURN(done, scan_index_ascending(store, access.index, range, checked));
    }
    if (done) return true;
  }
  return false;
}

}  // namespace tamsor
