/*
 * Copies queries and decides how a built one is held: a query whose filter names a parameter moves
 * behind a shared pointer to const, while the rest stay inline.
 */
#include "query/query.h"

namespace tamsor {

Query Query::clone() const {
  Query copy;
  if (filter) copy.filter = filter->clone();
  copy.sort_keys = sort_keys;
  copy.offset = offset;
  copy.limit = limit;
  return copy;
}

QuerySource QuerySource::of(Query query) {
  if (query.filter && query.filter->first_parameter()) {
    return QuerySource(std::make_shared<const Query>(std::move(query)));
  }
  return QuerySource(std::move(query));
}

QuerySource QuerySource::clone() const {
  if (is_prepared()) return QuerySource(*std::get_if<1>(&v_));
  return QuerySource(std::get_if<0>(&v_)->clone());
}

}  // namespace tamsor
