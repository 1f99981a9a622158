// Memory for the engine's large, long-lived, randomly read structures (the
// node cache's table, the nodes' own blocks) in 2 MiB regions that the kernel
// is asked to back with huge pages. A lookup in a large cache touches a few
// far-apart lines; on 4 KiB pages each of them is also a miss in the address
// translation cache, which costs as much again. Where the kernel declines,
// the regions are ordinary memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tamsor {

inline constexpr size_t kHugeRegion = size_t(2) << 20;

// `bytes` (rounded up to whole regions) of zeroed memory aligned to a region,
// or nullptr when the system has none to give. The leak checker scans the
// regions for pointers as it scans the heap.
void* map_huge_regions(size_t bytes);
void unmap_huge_regions(void* p, size_t bytes);

// An allocator for containers of a type's few large arrays: arrays of at
// least a region come from map_huge_regions, smaller ones from operator new.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kHugeRegion) {
      if (void* p = map_huge_regions(bytes)) return static_cast<T*>(p);
      std::abort();  // out of memory, as operator new without exceptions
    }
    return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kHugeRegion) {
      unmap_huge_regions(p, bytes);
    } else {
      ::operator delete(p, bytes, std::align_val_t(alignof(T)));
    }
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Fixed-size blocks carved from huge regions, kept for reuse when given back:
// the pool's memory stays with the process, at most what was in use at once.
class BlockPool {
 public:
  // `block` a multiple of the alignment its users need (a region is aligned
  // to 2 MiB).
  explicit BlockPool(size_t block) : block_(block) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  size_t block_size() const { return block_; }
  // A block (its bytes whatever they were), or nullptr when no region can be
  // had.
  void* take();
  void give(void* block);

  // For fork handlers: held across fork() by the forking thread, so that the
  // child does not inherit the lock taken by a thread it will not have.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  const size_t block_;
  std::mutex mu_;
  std::vector<void*> free_;
  char* next_ = nullptr;  // the rest of the newest region
  char* end_ = nullptr;
};

// The pool of blocks of `bytes` for pooled_size(bytes), one per size, shared by
// the process and never destroyed.
bool pooled_size(size_t bytes);
BlockPool& pool_of_size(size_t bytes);

// An allocator for node pages: arrays of a page size (a power of two from 4
// to 64 KiB) are blocks of the process's page pools, which lie in huge pages
// (a large cache's pages are read at random) and are kept for reuse when
// freed; other sizes come from operator new. Under AddressSanitizer every
// size comes from operator new, so that a write past a page is still caught.
template <class T>
struct PagePoolAllocator {
  using value_type = T;
  PagePoolAllocator() = default;
  template <class U>
  PagePoolAllocator(const PagePoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (pooled_size(bytes)) {
      if (void* p = pool_of_size(bytes).take()) return static_cast<T*>(p);
      std::abort();  // out of memory, as operator new without exceptions
    }
    return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (pooled_size(bytes)) {
      pool_of_size(bytes).give(p);
    } else {
      ::operator delete(p, bytes, std::align_val_t(alignof(T)));
    }
  }
  template <class U>
  bool operator==(const PagePoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tamsor
