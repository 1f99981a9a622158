// Memory for the engine's large, long-lived, randomly read structures (the
// node cache's table, the nodes' own blocks and pages) in 2 MiB-aligned
// regions. The table and the blocks ask the kernel for huge pages: a lookup
// in a large cache touches a few far-apart lines, and on 4 KiB pages each of
// them is also a miss in the address translation cache. Where the kernel
// declines, or where a region does not ask, the regions are ordinary memory
// (still aligned, so a kernel that backs all memory with huge pages can).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tamsor {

inline constexpr size_t kHugeRegion = size_t(2) << 20;

enum class HugePages { Ask, DoNotAsk };

// `bytes` (rounded up to whole regions) of zeroed memory aligned to a region,
// or nullptr when the system has none to give; `huge` says whether the
// kernel is asked to back it with huge pages. The leak checker scans the
// regions for pointers as it scans the heap.
void* map_huge_regions(size_t bytes, HugePages huge = HugePages::Ask);
void unmap_huge_regions(void* p, size_t bytes);

// Fixed-size blocks carved from huge regions, kept for reuse when given back:
// the pool's memory stays with the process, at most what was in use at once.
class BlockPool {
 public:
  // `block` a multiple of the alignment its users need (a region is aligned
  // to 2 MiB).
  explicit BlockPool(size_t block, HugePages huge = HugePages::Ask) : block_(block), huge_(huge) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  size_t block_size() const { return block_; }
  // A block (its bytes whatever they were), or nullptr when no region can be
  // had.
  void* take();
  void give(void* block) noexcept;

  // For fork handlers: held across fork() by the forking thread, so that the
  // child does not inherit the lock taken by a thread it will not have.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  const size_t block_;
  const HugePages huge_;
  std::mutex mu_;
  std::vector<void*> free_;
  char* next_ = nullptr;  // the rest of the newest region
  char* end_ = nullptr;
};

// The process's pools, shared and never destroyed, for blocks of 128 bytes
// (nodes' own blocks) and of each page size (a power of two from 4 to 64
// KiB). The forking thread holds them all across fork(), so a child never
// inherits one locked by a thread it does not have.
inline constexpr size_t kPooledBlockSizes[] = {128, 4096, 8192, 16384, 32768, 65536};
BlockPool& pool_of_size(size_t bytes);  // bytes: one of kPooledBlockSizes
// Whether the page allocator takes arrays of `bytes` from the pools: the page
// sizes, except under AddressSanitizer, where every buffer keeps its own
// allocation so that a write past a page is still caught.
bool pooled_size(size_t bytes);

// An allocator whose arrays come from `Memory` when it serves their size
// (Memory::serves, take, give) and from operator new otherwise.
template <class T, class Memory>
struct SourcedAllocator {
  using value_type = T;
  SourcedAllocator() = default;
  template <class U>
  SourcedAllocator(const SourcedAllocator<U, Memory>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (Memory::serves(bytes)) {
      if (void* p = Memory::take(bytes)) return static_cast<T*>(p);
      throw std::bad_alloc();  // out of memory, as operator new
    }
    return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (Memory::serves(bytes)) {
      Memory::give(p, bytes);
    } else {
      ::operator delete(p, bytes, std::align_val_t(alignof(T)));
    }
  }
  template <class U>
  bool operator==(const SourcedAllocator<U, Memory>&) const noexcept {
    return true;
  }
};

// Arrays of a region or more in regions of their own (a large table).
struct HugeRegionMemory {
  static bool serves(size_t bytes) { return bytes >= kHugeRegion; }
  static void* take(size_t bytes) { return map_huge_regions(bytes); }
  static void give(void* p, size_t bytes) { unmap_huge_regions(p, bytes); }
};
template <class T>
using HugePageAllocator = SourcedAllocator<T, HugeRegionMemory>;

// Node pages from the page pools: a large cache's pages are read at random,
// and the pools keep what is given back for reuse.
struct PagePoolMemory {
  static bool serves(size_t bytes) { return pooled_size(bytes); }
  static void* take(size_t bytes) { return pool_of_size(bytes).take(); }
  static void give(void* p, size_t bytes) { pool_of_size(bytes).give(p); }
};
template <class T>
using PagePoolAllocator = SourcedAllocator<T, PagePoolMemory>;

}  // namespace tamsor
