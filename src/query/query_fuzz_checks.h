// Checks the query fuzzers make of every query they build: the filter is in
// its normal form, and the query is prepared exactly when it names a
// parameter. A broken rule aborts with its text.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "query/query.h"

namespace tamsor::fuzzing {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "query fuzz: %s\n", what);
    std::abort();
  }
}

// Refusals of query text and of the IR are InvalidQuery errors, nothing else.
inline void check_refusal(const Error& error) {
  check(error.is<err::InvalidQuery>(), "a refusal that is not InvalidQuery");
}

template <typename Operands>
bool names_a_parameter(const Operands& operands) {
  for (const auto& o : operands) {
    if constexpr (requires { o.is_parameter(); }) {
      if (o.is_parameter()) return true;
    }
  }
  return false;
}

// `min_children`: 2 for filters read from text, 0 for those read from the IR.
inline void check_filter(const Filter& filter, size_t min_children) {
  if (auto* all = filter.as<Filter::And>()) {
    check(all->children.size() >= min_children, "an And of too few children");
    for (const Filter& c : all->children) {
      check(c.as<Filter::And>() == nullptr, "an And inside an And");
      check_filter(c, min_children);
    }
  } else if (auto* any = filter.as<Filter::Or>()) {
    check(any->children.size() >= min_children, "an Or of too few children");
    for (const Filter& c : any->children) {
      check(c.as<Filter::Or>() == nullptr, "an Or inside an Or");
      check_filter(c, min_children);
    }
  } else if (auto* negated = filter.as<Filter::Not>()) {
    check_filter(*negated->child, min_children);
  } else if (auto* test = filter.as<Filter::Test>()) {
    check(!test->path.empty(), "a test without a path");
    check(operator_takes(test->op, test->operands.size()), "a test with the wrong number of operands");
  } else if (auto* param_test = filter.as<Filter::ParamTest>()) {
    check(!param_test->path.empty(), "a test without a path");
    check(operator_takes(param_test->op, param_test->operands.size()), "a test with the wrong number of operands");
    check(names_a_parameter(param_test->operands), "a ParamTest without a parameter");
  }
}

inline void check_query(const QuerySource& source, size_t min_children) {
  const Query& query = source.query();
  if (query.filter) check_filter(*query.filter, min_children);
  for (const SortKey& key : query.sort_keys) {
    check(!key.path.empty(), "a sort key without a path");
    for (const std::string& name : key.path) check(!name.empty(), "a sort key with an empty name");
  }
  bool has_parameter = query.filter && query.filter->first_parameter().has_value();
  check(source.is_prepared() == has_parameter, "prepared does not match the parameters");
  // A copy for a run is the same query.
  QuerySource run = source.clone();
  check(run.is_prepared() == source.is_prepared(), "a run's copy changes its kind");
}

}  // namespace tamsor::fuzzing
