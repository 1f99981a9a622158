// Fuzzes the decoders of the engine trees' entries: catalog descriptors,
// free extents with their order checker, and retained groups with their
// runs. What decodes must keep the rules the decoders promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "format/catalog_entry.h"
#include "format/free_extent.h"
#include "format/retained_group.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte splits the rest into a key and a value.
  const size_t split = data[0] % (size - 1);
  ByteView key(data + 1, split);
  ByteView value(data + 1 + split, size - 1 - split);

  auto descriptor = TreeDescriptor::decode(value);
  if (descriptor) {
    if (descriptor->tree_id < kFirstNamedTreeId) std::abort();
    if ((descriptor->entry_count == 0) != descriptor->root.empty()) std::abort();
    auto encoded = descriptor->encode();
    auto again = TreeDescriptor::decode(ByteView(encoded));
    if (!again || !(*again == *descriptor)) std::abort();
  }

  FreeExtentChecker checker(uint64_t(1) << 20);
  for (size_t at = 0; at + 16 <= size; at += 16) {
    auto extent = decode_free_entry(ByteView(data + at, 8), ByteView(data + at + 8, 8));
    if (extent && checker.admit(*extent) == nullptr) {
      if (extent->first == 0 || extent->count == 0 || extent->first + extent->count > (uint64_t(1) << 20))
        std::abort();
    }
  }

  auto group = decode_retained_key(key);
  if (group) {
    auto encoded = encode_retained_key(*group);
    auto again = decode_retained_key(ByteView(encoded));
    if (!again || *again != *group) std::abort();
  }
  return 0;
}
