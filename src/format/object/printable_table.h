// The code points that do not print (see make_printable_table.py), as sorted,
// disjoint, inclusive ranges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsor {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

extern const CodePointRange kHiddenCodePoints[];
extern const size_t kHiddenCodePointCount;

// True when the code point prints as itself in debug text.
bool is_printable_code_point(uint32_t code_point);

}  // namespace tamsor
