// Parsing query text: a typical query (three conditions, SORT BY, LIMIT) is
// meant to parse in well under 5 microseconds.
#include <benchmark/benchmark.h>

#include "query/query_lexer.h"
#include "query/query_parser.h"

namespace tamsor {
namespace {

constexpr std::string_view kTypical =
    "age >= 18 AND name STARTSWITH \"An\" AND city IN [\"Oslo\", \"Bergen\"] SORT BY age DESC LIMIT 20";

void BM_ParseTypicalQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto source = parse_query_text(kTypical);
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(BM_ParseTypicalQuery);

void BM_LexTypicalQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto tokens = lex_query(kTypical);
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_LexTypicalQuery);

void BM_ParsePreparedQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto source = parse_query_text("age >= $0 AND name == $1 OR vip == TRUE SORT BY name LIMIT 10");
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(BM_ParsePreparedQuery);

}  // namespace
}  // namespace tamsor
