// Fuzzes the stored-schema decoder and the typed record decoder: neither may
// crash, a schema the decoder accepts must encode to bytes that decode to
// the same schema and encode alike, and records decode against the fields
// of such a schema without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/object/schema.h"
#include "format/object/typed_decode.h"

using namespace tamsor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  auto decoded = Schema::decode(bytes);
  if (!decoded) {
    check(decoded.error().unsupported_format() || decoded.error().message != nullptr);
    return 0;
  }
  const std::vector<uint8_t> encoded = decoded->encode();
  auto back = Schema::decode(encoded);
  check(back.has_value() && *back == *decoded && back->encode() == encoded);
  for (const Collection& c : decoded->collections) {
    // The schema's own bytes as a record of each collection: anything may
    // come back but a crash.
    (void)decode_object(bytes, c.fields);
  }
  return 0;
}
