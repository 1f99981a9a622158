#include "common/huge_pages.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <iterator>

#include "common/made_at_load.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAMSOR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMSOR_LEAK_CHECKED 1
#endif
#endif
#ifdef TAMSOR_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace tamsor {

namespace {

size_t whole_regions(size_t bytes) { return (bytes + kHugeRegion - 1) / kHugeRegion * kHugeRegion; }

}  // namespace

void* map_huge_regions(size_t bytes, HugePages huge) {
  const size_t size = whole_regions(bytes);
  // Map a region more than needed and trim both ends, so that what is left
  // starts on a region boundary: only an aligned region can be one huge page.
  void* raw = mmap(nullptr, size + kHugeRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugeRegion - 1) & ~(uintptr_t(kHugeRegion) - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size, raw_end = start + size + kHugeRegion;
  if (raw_end > tail) munmap(reinterpret_cast<void*>(tail), raw_end - tail);
  // Advice only: a kernel without huge pages leaves ordinary ones.
  if (huge == HugePages::Ask) madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#ifdef TAMSOR_LEAK_CHECKED
  // Nodes and tables kept here hold the only pointers to heap buffers.
  __lsan_register_root_region(reinterpret_cast<void*>(aligned), size);
#endif
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge_regions(void* p, size_t bytes) {
  if (p == nullptr) return;
#ifdef TAMSOR_LEAK_CHECKED
  __lsan_unregister_root_region(p, whole_regions(bytes));
#endif
  munmap(p, whole_regions(bytes));
}

void* BlockPool::take() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    void* b = free_.back();
    free_.pop_back();
    return b;
  }
  if (next_ == nullptr || size_t(end_ - next_) < block_) {
    // The rest of a used-up region is too short for a block and stays unused.
    char* region = static_cast<char*>(map_huge_regions(kHugeRegion, huge_));
    if (region == nullptr) return nullptr;
    next_ = region;
    end_ = region + kHugeRegion;
  }
  void* b = next_;
  next_ += block_;
  return b;
}

void BlockPool::give(void* block) noexcept {
  std::lock_guard lock(mu_);
  try {
    free_.push_back(block);
  } catch (const std::bad_alloc&) {
    // No room to list it: the block stays with the process unused, which
    // costs one block; a destructor that gives one back must not throw.
  }
}

namespace {

constexpr size_t kPools = std::size(kPooledBlockSizes);

size_t pool_index(size_t bytes) {
  for (size_t i = 0; i < kPools; ++i) {
    if (kPooledBlockSizes[i] == bytes) return i;
  }
  std::abort();  // no caller asks for another size
}

BlockPool** make_pools() {
  static BlockPool* pools[kPools];
  // Only the nodes' own blocks ask for huge pages: they are few (a node's
  // 128 bytes beside its page), while the pages of a large cache are many,
  // and a fresh huge page can take tens of milliseconds to fault in where a
  // virtual machine's host has taken back the guest's free memory (512 MiB
  // touched after a pause took 8 s in huge pages and 0.4 s in 4 KiB ones).
  for (size_t i = 0; i < kPools; ++i) {
    const size_t size = kPooledBlockSizes[i];
    pools[i] = new BlockPool(size, size < 4096 ? HugePages::Ask : HugePages::DoNotAsk);
  }
  pthread_atfork(
      [] {
        for (size_t i = 0; i < kPools; ++i) pool_of_size(kPooledBlockSizes[i]).lock_for_fork();
      },
      [] {
        for (size_t i = kPools; i-- > 0;) pool_of_size(kPooledBlockSizes[i]).unlock_after_fork();
      },
      [] {
        for (size_t i = kPools; i-- > 0;) pool_of_size(kPooledBlockSizes[i]).unlock_after_fork();
      });
  return pools;
}

}  // namespace

bool pooled_size(size_t bytes) {
#ifdef TAMSOR_LEAK_CHECKED
  (void)bytes;
  return false;
#else
  return bytes >= 4096 && bytes <= 65536 && (bytes & (bytes - 1)) == 0;
#endif
}

BlockPool& pool_of_size(size_t bytes) {
  static BlockPool** pools = make_pools();
  return *pools[pool_index(bytes)];
}

namespace {
TAMSOR_MADE_AT_LOAD(pool_of_size(kPooledBlockSizes[0]));
}  // namespace

}  // namespace tamsor
