#include "format/object/tree_name.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tamsor {

TreeName tree_name(std::string_view prefix, uint64_t id) {
  TreeName name;
  // The prefixes are five bytes; a longer one is cut so that 20 digits fit.
  const size_t n = std::min(prefix.size(), sizeof name.bytes_ - 20);
  std::memcpy(name.bytes_, prefix.data(), n);
  auto [end, ec] = std::to_chars(name.bytes_ + n, name.bytes_ + sizeof name.bytes_, id);
  (void)ec;
  name.size_ = static_cast<size_t>(end - name.bytes_);
  return name;
}

}  // namespace tamsor
