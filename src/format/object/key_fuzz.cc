// Fuzzes the key readers: the value length, the index-key split and the
// strict decode of a stored key must never crash, and a key that decodes must
// encode back to itself (floats: to an equal value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/object/key.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView key(data, size);
  auto length = key_value_length(key);
  if (length && *length > size) std::abort();
  auto split = split_index_entry(key, false, {});
  if (split.has_value() != length.has_value()) std::abort();

  auto value = decode_key(key);
  if (value) {
    if (!length || *length != size) std::abort();
    std::vector<uint8_t> again;
    if (!encode_key(*value, again)) std::abort();
    if (value->is(ValueKind::Float)) {
      auto back = decode_key(again);
      if (!back || compare_values(*back, *value) != 0) std::abort();
    } else if (again != std::vector<uint8_t>(key.begin(), key.end())) {
      std::abort();
    }
  }
  return 0;
}
