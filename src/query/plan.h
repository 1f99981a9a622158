// The plan of one query on one collection: how the collection is read (a
// primary-key range, a list of exact primary keys, or ranges of one index),
// the tests the access does not already guarantee, the resolved sort keys,
// and what the executors may take for granted.
//
// The planner is rule based: it never reads the database and never weighs
// costs; its choice depends only on the query, the primary-key field and
// the indexes.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "btree/cursor.h"
#include "format/object/schema.h"
#include "query/bound_query.h"
#include "query/plan_filter.h"

namespace tamsor {

using Bound = KeyBound;

struct PrimaryRange {
  Bound lower;
  Bound upper;
  bool descending = false;
};

struct PrimaryKeys {
  std::vector<std::vector<uint8_t>> keys;
  bool descending = false;
};

struct IndexRange {
  Bound lower;
  Bound upper;
};

struct IndexRanges {
  std::vector<IndexRange> ranges;
  Index index;
  bool descending = false;
  bool may_repeat = false;  // one object can appear under several entries
  bool exact = false;       // every range holds the entries of one value
};

using KeyRange = std::variant<PrimaryRange, PrimaryKeys, IndexRanges>;

struct Plan {
  std::optional<uint64_t> limit;
  KeyRange access;
  std::optional<PlanFilter> filter;  // the tests the access does not guarantee
  std::vector<ResolvedSortKey> sort_keys;
  const Collection* collection = nullptr;
  uint64_t offset = 0;
  const Field* cache_field = nullptr;  // the field whose offsets a scan caches
  bool in_scan_order = false;          // the access gives the result order
  bool range_is_exact = false;         // the access absorbed the whole filter
};

Result<Plan> plan_query(const Schema& schema, const Collection& collection, const BoundQuery& query);

// The key after every key that begins with `key`; none for an empty key or
// one of only 0xFF bytes.
std::optional<std::vector<uint8_t>> key_successor(ByteView key);

}  // namespace tamsor
