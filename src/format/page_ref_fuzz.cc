// Fuzzes the references a page holds to other pages: page references and
// overflow references. An overflow reference that decodes must be one that
// its own checks accept and that encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/page_ref.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + OverflowRef::kSize) return 0;
  const uint64_t page_size = uint64_t(4096) << (data[0] % 5);
  const uint8_t* in = data + 1;
  PageRef ref = PageRef::decode(in);
  uint8_t out[OverflowRef::kSize] = {};
  ref.encode(out);
  if (!(PageRef::decode(out) == ref)) std::abort();
  auto overflow = OverflowRef::decode(in, page_size);
  if (!overflow) return 0;
  if (overflow->first == 0 || overflow->pages == 0) std::abort();
  if (overflow->length >= kValueLengthLimit) std::abort();
  if (overflow->pages != overflow_page_count(overflow->length, page_size)) std::abort();
  overflow->encode(out);
  auto again = OverflowRef::decode(out, page_size);
  if (!again || !(*again == *overflow)) std::abort();
  return 0;
}
