// Fuzzes the static header decoder: it may refuse anything, but what it
// accepts must encode back to a block that decodes to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/header.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = Header::decode(ByteView(data, size));
  if (!decoded) {
    (void)decoded.error().to_error("fuzz").text();
    return 0;
  }
  if (!valid_page_size(decoded->page_size)) std::abort();
  auto block = decoded->encode();
  auto again = Header::decode(ByteView(block));
  if (!again || again->page_size != decoded->page_size || again->file_id != decoded->file_id ||
      again->cipher != decoded->cipher || again->format_version != decoded->format_version)
    std::abort();
  return 0;
}
