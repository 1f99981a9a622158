// Fuzzes the IR reader: any bytes either read as a query in its normal form
// or are refused with an InvalidQuery; nothing crashes or recurses without
// bound. The input is read once as a whole IR, and once as the filter node of
// an IR the writer makes around it.
#include <cstdint>

#include "query/query_fuzz_checks.h"
#include "query/query_ir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamsor;
  using namespace tamsor::fuzzing;
  ByteView input(data, size);

  Result<QuerySource> whole = read_query_ir(input);
  if (whole) {
    check_query(*whole, 0);
  } else {
    check_refusal(whole.error());
  }

  ByteString node;
  write_ir_object(node, input);
  std::vector<SortKey> sort{{{"k"}, true}};
  Result<QuerySource> around =
      compile_query_ir("c", node, sort, size, size % 3 ? std::optional<uint64_t>(size) : std::nullopt);
  if (around) {
    check_query(*around, 0);
    check(around->query().sort_keys.size() == 1, "the sort key was lost");
    check(around->query().offset == size, "the offset was lost");
  } else {
    check_refusal(around.error());
  }
  return 0;
}
