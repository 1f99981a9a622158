// Fuzzes the query text parser: any text either parses into a query in its
// normal form or is refused with an InvalidQuery "at character {}: {}"; it
// never crashes and never recurses without bound.
#include <cstdint>
#include <string_view>

#include "query/query_fuzz_checks.h"
#include "query/query_parser.h"

namespace tamsor::fuzzing {
namespace {

void check_text_filter(const Filter& filter) {
  if (auto* n = filter.as<Filter::Test>()) {
    // == and != against a literal null became IS NULL tests.
    if (n->op == Operator::Eq || n->op == Operator::Ne) check(!n->operands[0].is_null(), "== null kept");
  }
  if (auto* n = filter.as<Filter::Not>()) check_text_filter(*n->child);
  if (auto* n = filter.as<Filter::And>())
    for (const Filter& c : n->children) check_text_filter(c);
  if (auto* n = filter.as<Filter::Or>())
    for (const Filter& c : n->children) check_text_filter(c);
}

}  // namespace
}  // namespace tamsor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamsor;
  using namespace tamsor::fuzzing;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<QuerySource> source = parse_query_text(text);
  if (!source) {
    check_refusal(source.error());
    check(source.error().text().starts_with("invalid query: at character "), "a refusal without a position");
    return 0;
  }
  check_query(*source, 2);
  if (source->query().filter) check_text_filter(*source->query().filter);
  return 0;
}
