// Parsing query text: a typical query (three conditions, SORT BY, LIMIT) is
// meant to parse in well under 5 microseconds.
#include <benchmark/benchmark.h>

#include "format/object/record.h"
#include "query/query_ir.h"
#include "query/query_lexer.h"
#include "query/query_parser.h"

namespace tamsor {
namespace {

// Lexes to 21 tokens plus the End token. Parsing and lexing are timed on the same text, so the gap
// between their results is roughly the parser's own share.
constexpr std::string_view kTypical =
    "age >= 18 AND name STARTSWITH \"An\" AND city IN [\"Oslo\", \"Bergen\"] SORT BY age DESC LIMIT 20";

// Includes the lexing, and the freeing of the result at the end of each round.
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

// Adds what the typical query lacks: parameters, and an AND chain inside an OR. No parameter
// values are supplied, so only parsing is timed.
void BM_ParsePreparedQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto source = parse_query_text("age >= $0 AND name == $1 OR vip == TRUE SORT BY name LIMIT 10");
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(BM_ParsePreparedQuery);

// The same query as the IR front end reads it, for comparison.
void BM_CompileTypicalQueryIr(benchmark::State& state) {
  using RV = RecordValue;
  // One comparison as a record: its opcode, a path of a single name, and its operands.
  auto test = [](int64_t opcode, const char* field, RV::List operands) {
    return RV::object(
        {{1, RV::integer(opcode)}, {2, RV::list({RV::string(field)})}, {3, RV::list(std::move(operands))}});
  };
  RV filter = RV::object({{1, RV::integer(1)},
                          {4, RV::list({test(9, "age", {RV::integer(18)}), test(13, "name", {RV::string("An")}),
                                        test(11, "city", {RV::string("Oslo"), RV::string("Bergen")})})}});
  ByteString node;
  // Encoded once, outside the loop, so the timing covers reading the node and not building it.
  filter.encode(node);
  std::vector<SortKey> sort{{{"age"}, true}};
  for (auto _ : state) {
    auto source = compile_query_ir("users", node, sort, 0, 20);
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(BM_CompileTypicalQueryIr);

}  // namespace
}  // namespace tamsor
