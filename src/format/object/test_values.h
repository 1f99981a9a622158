// Random values for the codec tests: int extremes, NaNs with payloads, signed
// zeros and infinities, strings and bytes with NUL bytes and shared prefixes.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "format/object/value.h"

namespace tamsor::testing {

// Bytes written as hexadecimal pairs, spaces allowed: "0D 05".
inline std::vector<uint8_t> hex(std::string_view text) {
  // Spaces may stand between pairs but not inside one. "0D 05" takes "0D" at 0, skips the space at
  // 2 and takes "05" at 3, giving 13 and 5. A single digit at the end becomes a byte of its own,
  // and text that does not start with a hex digit makes std::stoul throw.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The same seed and the same order of calls give the same values, as each draw advances one shared
// engine.
class ValueGenerator {
 public:
  explicit ValueGenerator(uint64_t seed) : rng_(seed) {}

  uint64_t bits() { return rng_(); }
  // n must not be 0. The plain remainder gives the same result with every standard library, which
  // std::uniform_int_distribution does not promise; its slight bias does not matter for test data.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  int64_t int_value() {
    static constexpr int64_t kEdges[] = {std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::min() + 1,
                                         -65537,
                                         -65536,
                                         -257,
                                         -256,
                                         -255,
                                         -2,
                                         -1,
                                         0,
                                         1,
                                         127,
                                         128,
                                         255,
                                         256,
                                         65535,
                                         65536,
                                         std::numeric_limits<int64_t>::max() - 1,
                                         std::numeric_limits<int64_t>::max()};
    switch (below(3)) {
      case 0: return kEdges[below(std::size(kEdges))];
      // Shifting by 0 to 63 spreads the values over all magnitudes, where unshifted bits are
      // nearly always huge. The shift keeps the sign, so a shift by 63 leaves 0 or -1.
      case 1: return static_cast<int64_t>(bits()) >> below(64);
      default: return static_cast<int64_t>(bits());
    }
  }

  double float_value() {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    0.5,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::denorm_min(),
                                    -std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::lowest()};
    switch (below(4)) {
      case 0: return kEdges[below(std::size(kEdges))];
      case 1:  // a NaN with any payload and sign
        // The mask keeps the sign and the 52 fraction bits, and the second constant sets all
        // exponent bits. Its final 1 keeps the fraction from being zero, which would make an
        // infinity.
        return std::bit_cast<double>((bits() & 0x800FFFFFFFFFFFFFull) | 0x7FF0000000000001ull);
      // Gives ordinary fractions, such as 0.125 from 1. Integers beyond 2^53 may be rounded in the
      // conversion.
      case 2: return static_cast<double>(int_value()) / 8;
      default: return std::bit_cast<double>(bits());
    }
  }

  // Short texts over a tiny alphabet with NUL, so prefixes are shared often.
  std::string raw_text(bool utf8) {
    // Each piece is a complete UTF-8 sequence, so joining pieces in any order keeps the text
    // valid. With at most five pieces of up to four bytes, a text has no more than 20 bytes.
    static const char* const kUtf8Pieces[] = {"\xC3\xA9", "\xF0\x9F\x99\x82", "\x7F"};
    std::string s;
    size_t n = below(6);
    for (size_t i = 0; i < n; ++i) {
      switch (below(5)) {
        case 0: s.push_back('\0'); break;
        case 1: s.push_back('a'); break;
        case 2: s.push_back('b'); break;
        case 3: s.push_back(utf8 ? 'c' : '\x01'); break;
        default:
          // The byte FF never occurs in UTF-8, so it is used for plain bytes only.
          if (utf8)
            s += kUtf8Pieces[below(3)];
          else
            s.push_back('\xFF');
      }
    }
    return s;
  }

  // A scalar value of any key-able kind.
  Value key_value() {
    // Ints take two of the eight draws and bytes, as the default case, another two; the remaining
    // kinds get one each.
    switch (below(8)) {
      case 0: return Value::null();
      case 1: return Value::boolean(below(2));
      case 2:
      case 3: return Value::integer(int_value());
      case 4: return Value::floating(float_value());
      case 5: return Value::string(raw_text(true));
      default: {
        std::string b = raw_text(false);
        return Value::bytes(as_bytes(b));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace tamsor::testing
