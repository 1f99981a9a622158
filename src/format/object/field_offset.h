// The field offsets that record readers answer and the query's per-leaf
// offset cache keeps: 16 bits, with one value for "not known".
#pragma once

#include <cstdint>

namespace tamsor {

// No offset known: a malformed record, an offset of 0xFFFF or more, a value
// in an overflow run, or one not computed; the reader falls back to reading
// the whole record.
inline constexpr uint16_t kFieldOffsetUnknown = 0xFFFF;

}  // namespace tamsor
