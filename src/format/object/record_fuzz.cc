// Fuzzes the record readers: none may crash, allocate without bound or
// recurse past the depth limit, and all of them must agree on what a record
// holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/object/record.h"

using namespace tamsor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  auto decoded = decode_record(bytes);

  // Each field the decoder saw is where the finders say it is.
  if (decoded) {
    std::vector<uint8_t> again;
    encode_record_fields(*decoded, again);
    auto redecoded = decode_record(again);
    check(redecoded && *redecoded == *decoded);
    for (const RecordField& f : *decoded) {
      auto view = find_record_field(bytes, f.id);
      check(view && view->has_value());
      uint16_t offset = record_field_offset(bytes, f.id);
      check(offset != 0);
      if (offset != kFieldOffsetUnknown) {
        RecordCursor c{bytes, offset};
        auto value = decode_record_value(c, 0);
        check(value && *value == f.value);
        auto end = skip_record_value(bytes, offset);
        check(end && *end == c.offset);
      }
    }
    if (!decoded->empty()) {
      uint64_t past = decoded->back().id + 1;
      if (past != 0) {
        auto none = find_record_field(bytes, past);
        check(none && !none->has_value());
        check(record_field_offset(bytes, past) == 0);
      }
    }
  }

  // The finders and the skipper on whatever the input is.
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5}, UINT64_MAX}) {
    auto view = find_record_field(bytes, id);
    uint16_t offset = record_field_offset(bytes, id);
    if (view && !view->has_value()) check(offset == 0);
    if (view && view->has_value()) check(offset != 0);
    if (offset == kFieldOffsetUnknown && size < kFieldOffsetUnknown) check(!view);
  }
  if (size > 0) {
    auto end = skip_record_value(bytes, 1);
    if (end) check(*end <= size);
    RecordCursor c{bytes, 0};
    auto value = decode_record_value(c, 0);
    auto skipped = skip_record_value(bytes, 0);
    // The skipper checks no more than the decoder: a value that decodes skips
    // to the same place.
    if (value) check(skipped && *skipped == c.offset);
  }
  return 0;
}
