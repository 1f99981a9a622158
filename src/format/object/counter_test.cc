/*
 * Pins the stored form of the auto-increment counter: fixed bytes are compared with the encoder's
 * output and fed to the decoder, so both directions are held to the same text.
 */
#include "format/object/counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "format/object/test_values.h"

namespace tamsor {
namespace {

using testing::hex;

TEST(AutoIncrementCounter, IsEightBytesLittleEndianAndReadsBack) {
  struct Case {
    uint64_t counter;
    const char* bytes;
  };
  // The number 0x0102030405060708 has eight different bytes, so any wrong byte order shows; 1 <<
  // 63 puts its only set bit in the last byte.
  const Case cases[] = {
      {0, "00 00 00 00 00 00 00 00"},
      {1, "01 00 00 00 00 00 00 00"},
      {0x0102030405060708, "08 07 06 05 04 03 02 01"},
      {uint64_t{1} << 63, "00 00 00 00 00 00 00 80"},  // past the last number: exhausted
      {UINT64_MAX, "FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    const AutoIncrementCounterBytes encoded = encode_auto_increment_counter(c.counter);
    EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()), hex(c.bytes));
    auto decoded = decode_auto_increment_counter(hex(c.bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.counter);
  }
}

TEST(AutoIncrementCounter, RefusesAValueOfAnotherLength) {
  // Lengths 7 and 9 sit on either side of the one accepted length.
  for (const char* bytes : {"", "01", "01 00 00 00 00 00 00", "01 00 00 00 00 00 00 00 00"}) {
    SCOPED_TRACE(bytes);
    auto decoded = decode_auto_increment_counter(hex(bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_STREQ(decoded.error(), "an auto-increment counter is not 8 bytes long");
  }
}

}  // namespace
}  // namespace tamsor
