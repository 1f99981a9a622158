#include "format/page_ref.h"

#include <cstring>

namespace tamsor {

void PageRef::encode(uint8_t* out) const {
  store_u64_le(out, page);
  store_u64_le(out + 8, commit);
  std::memcpy(out + 16, tag.data(), tag.size());
}

PageRef PageRef::decode(const uint8_t* in) {
  PageRef r;
  r.page = load_u64_le(in);
  r.commit = load_u64_le(in + 8);
  std::memcpy(r.tag.data(), in + 16, r.tag.size());
  return r;
}

void OverflowRef::encode(uint8_t* out) const {
  store_u64_le(out, first);
  store_u64_le(out + 8, commit);
  store_u32_le(out + 16, pages);
  store_u64_le(out + 20, length);
  std::memcpy(out + 28, check.data(), check.size());
}

std::expected<OverflowRef, const char*> OverflowRef::decode(const uint8_t* in, uint64_t page_size) {
  OverflowRef r;
  r.first = load_u64_le(in);
  r.commit = load_u64_le(in + 8);
  r.pages = load_u32_le(in + 16);
  r.length = load_u64_le(in + 20);
  std::memcpy(r.check.data(), in + 28, r.check.size());
  if (r.first == 0 || r.commit == 0) return std::unexpected("an overflow reference points at no page");
  // No value reaches 4 GiB; a reference that claims more would make a reader
  // allocate whatever a damaged page says before any page of the run is read.
  if (r.length >= kValueLengthLimit) return std::unexpected("an overflow reference claims a value of 4 GiB or more");
  if (r.pages != overflow_page_count(r.length, page_size))
    return std::unexpected("an overflow reference's page count does not fit its length");
  return r;
}

}  // namespace tamsor
