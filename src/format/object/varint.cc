/*
 * Decodes varints that the inline one-byte path does not handle, checking the bounds before each
 * byte is read.
 */
#include "format/object/varint.h"

namespace tamsor {

CodecResult<VarintRead> read_varint_slow(ByteView bytes, size_t offset) {
  uint64_t value = 0;
  for (unsigned i = 0; i < kMaxVarintSize; ++i) {
    if (offset + i >= bytes.size()) return codec_fail(kRecordEndsEarly);
    const uint8_t b = bytes[offset + i];
    if (i == kMaxVarintSize - 1) {
      // Nine bytes already supply 63 bits, so the tenth may add only 0 or 1; a payload of 2 would
      // overflow.
      if ((b & 0x7F) >= 2) return codec_fail(kNumberTooLarge);
      if (b & 0x80) return codec_fail(kNumberTooLong);
      return VarintRead{value | (static_cast<uint64_t>(b) << 63), offset + kMaxVarintSize};
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return VarintRead{value, offset + i + 1};
  }
  return codec_fail(kNumberTooLong);  // not reached: the tenth byte always decides
}

}  // namespace tamsor
