// A built query with the parameter values of one run of find, find_one or
// count.
#pragma once

#include <optional>
#include <vector>

#include "format/object/value.h"
#include "query/query.h"

namespace tamsor {

struct BoundQuery {
  QuerySource source;
  // The values of $0, $1, ...; none when the run was given none.
  std::optional<std::vector<Value>> parameters;

  const Query& query() const { return source.query(); }
};

}  // namespace tamsor
