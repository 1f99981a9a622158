// Fuzzes the query text parser: any text either parses into a query in its
// normal form or is refused with an InvalidQuery "at character {}: {}"; it
// never crashes and never recurses without bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "query/query_parser.h"

namespace tamsor {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "query text fuzz: %s\n", what);
    std::abort();
  }
}

void check_normal_form(const Filter& filter, int depth) {
  check(depth <= 2 * kMaxTextNesting, "a filter nests deeper than the text may");
  if (auto* n = filter.as<Filter::And>()) {
    check(n->children.size() >= 2, "an And of fewer than two children");
    for (const Filter& c : n->children) {
      check(c.as<Filter::And>() == nullptr, "an And inside an And");
      check_normal_form(c, depth + 1);
    }
  } else if (auto* n = filter.as<Filter::Or>()) {
    check(n->children.size() >= 2, "an Or of fewer than two children");
    for (const Filter& c : n->children) {
      check(c.as<Filter::Or>() == nullptr, "an Or inside an Or");
      check_normal_form(c, depth + 1);
    }
  } else if (auto* n = filter.as<Filter::Not>()) {
    check_normal_form(*n->child, depth + 1);
  } else if (auto* n = filter.as<Filter::Test>()) {
    check(!n->path.empty(), "a test without a path");
    check(operator_takes(n->op, n->operands.size()), "a test with the wrong number of operands");
    if (n->op == Operator::Eq || n->op == Operator::Ne) {
      check(!n->operands[0].is_null(), "== or != against a literal null");
    }
  } else if (auto* n = filter.as<Filter::ParamTest>()) {
    check(!n->path.empty(), "a test without a path");
    check(operator_takes(n->op, n->operands.size()), "a test with the wrong number of operands");
    bool has_parameter = false;
    for (const TestOperand& o : n->operands) has_parameter = has_parameter || o.is_parameter();
    check(has_parameter, "a ParamTest without a parameter");
  }
}

}  // namespace
}  // namespace tamsor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamsor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<QuerySource> source = parse_query_text(text);
  if (!source) {
    check(source.error().is<err::InvalidQuery>(), "a refusal that is not InvalidQuery");
    check(source.error().text().starts_with("invalid query: at character "), "a refusal without a position");
    return 0;
  }
  const Query& query = source->query();
  if (query.filter) check_normal_form(*query.filter, 1);
  for (const SortKey& key : query.sort_keys) check(!key.path.empty(), "a sort key without a path");
  bool has_parameter = query.filter && query.filter->first_parameter().has_value();
  check(source->is_prepared() == has_parameter, "prepared does not match the parameters");
  return 0;
}
