// The tag byte that begins every encoded key (key.h). Tags rise with the
// order of values across kinds (compare_values), so the first bytes of two
// keys of different kinds already order them; an int's tag also says its
// sign and how many bytes follow.
#pragma once

#include <cstdint>

namespace tamsor {

namespace key_tag {
inline constexpr uint8_t kNull = 0x01;
inline constexpr uint8_t kFalse = 0x02;
inline constexpr uint8_t kTrue = 0x03;
inline constexpr uint8_t kMostNegativeInt = 0x04;  // tag of a negative int of eight bytes
inline constexpr uint8_t kZero = 0x0C;             // ints of n bytes: 0x0C - n or 0x0C + n
inline constexpr uint8_t kMostPositiveInt = 0x14;
inline constexpr uint8_t kFloat = 0x15;
inline constexpr uint8_t kString = 0x16;
inline constexpr uint8_t kBytes = 0x17;
}  // namespace key_tag

// The rank of lists and objects in the order of values: they have no key,
// and come after every value that has one.
inline constexpr uint8_t kUnkeyedRank = 0xFF;

}  // namespace tamsor
