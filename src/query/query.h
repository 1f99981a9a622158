// A query between the moment it is read (from query text or from the IR)
// and the moment it is planned. It never changes once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "query/filter.h"

namespace tamsor {

struct SortKey {
  FieldPath path;
  bool descending = false;  // false sorts from the smallest value up
};

struct Query {
  std::optional<Filter> filter;    // none: every object matches
  std::vector<SortKey> sort_keys;  // in priority order; empty: no SORT BY
  uint64_t offset = 0;             // 0: no OFFSET
  std::optional<uint64_t> limit;   // none: no LIMIT (a LIMIT of 0 is present)

  Query clone() const;
};

// What a built query is held as: inline, or shared behind a reference count
// when its filter names a parameter, so that every run of a prepared query
// shares it.
class QuerySource {
 public:
  // Prepared exactly when the query has a filter that names a parameter.
  static QuerySource of(Query query);

  bool is_prepared() const { return v_.index() == 1; }
  const Query& query() const { return is_prepared() ? **std::get_if<1>(&v_) : *std::get_if<0>(&v_); }
  // What one run holds: a deep copy of an inline query, one more reference
  // to a prepared one.
  QuerySource clone() const;

 private:
  using Shared = std::shared_ptr<const Query>;
  explicit QuerySource(Query q) : v_(std::in_place_index<0>, std::move(q)) {}
  explicit QuerySource(Shared q) : v_(std::in_place_index<1>, std::move(q)) {}
  std::variant<Query, Shared> v_;
};

}  // namespace tamsor
