// One bit per page of a file: the pages a walk has met.
#pragma once

#include <cstdint>
#include <vector>

namespace tamsor {

class PageSet {
 public:
  explicit PageSet(uint64_t pages) : bits_((pages + 63) / 64, 0), size_(pages) {}
  uint64_t size() const { return size_; }
  // Pages past the end read as set, so that nothing ever marks them.
  bool test(uint64_t page) const { return page >= size_ || (bits_[page / 64] >> (page % 64)) & 1; }
  void set(uint64_t page) {
    if (page < size_) bits_[page / 64] |= uint64_t(1) << (page % 64);
  }

 private:
  std::vector<uint64_t> bits_;
  uint64_t size_;
};

}  // namespace tamsor
