// A compact text of filters and queries, for the query tests only:
//   a.b == Int(1)   a IN [Int(1), Null]   a BETWEEN Int(1) AND Int(2)
//   a IS NULL   P(a == $0) for a ParamTest   AND(..), OR(..), NOT(..)
//   a query: the filter, then "| SORT a DESC, b", "| LIMIT n", "| OFFSET n".
#pragma once

#include <string>

#include "query/filter.h"
#include "query/query.h"

namespace tamsor::testing {

inline std::string path_text(const FieldPath& path) {
  std::string out;
  for (const std::string& name : path) {
    if (!out.empty()) out += '.';
    out += name;
  }
  return out;
}

inline std::string operand_text(const Value& v) { return v.debug_text(); }
inline std::string operand_text(const TestOperand& o) {
  return o.is_parameter() ? "$" + std::to_string(o.parameter()) : o.literal().debug_text();
}

template <typename Operands>
std::string test_text(Operator op, const FieldPath& path, const Operands& operands) {
  std::string out = path_text(path) + " " + std::string(operator_name(op));
  if (op == Operator::In) {
    out += " [";
    for (size_t i = 0; i < operands.size(); ++i) out += (i ? ", " : "") + operand_text(operands[i]);
    return out + "]";
  }
  for (size_t i = 0; i < operands.size(); ++i) out += (i ? " AND " : " ") + operand_text(operands[i]);
  return out;
}

inline std::string filter_text(const Filter& f) {
  auto list = [](std::string_view name, const std::vector<Filter>& children) {
    std::string out = std::string(name) + "(";
    for (size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + filter_text(children[i]);
    return out + ")";
  };
  if (auto* n = f.as<Filter::And>()) return list("AND", n->children);
  if (auto* n = f.as<Filter::Or>()) return list("OR", n->children);
  if (auto* n = f.as<Filter::Not>()) return "NOT(" + filter_text(*n->child) + ")";
  if (auto* n = f.as<Filter::Test>()) return test_text(n->op, n->path, n->operands);
  auto* n = f.as<Filter::ParamTest>();
  return "P(" + test_text(n->op, n->path, n->operands) + ")";
}

inline std::string query_text(const Query& q) {
  std::string out = q.filter ? filter_text(*q.filter) : "-";
  if (!q.sort_keys.empty()) {
    out += " | SORT ";
    for (size_t i = 0; i < q.sort_keys.size(); ++i) {
      out += (i ? ", " : "") + path_text(q.sort_keys[i].path) + (q.sort_keys[i].descending ? " DESC" : "");
    }
  }
  if (q.limit) out += " | LIMIT " + std::to_string(*q.limit);
  if (q.offset) out += " | OFFSET " + std::to_string(q.offset);
  return out;
}

}  // namespace tamsor::testing
