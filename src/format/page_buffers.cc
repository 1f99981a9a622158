#include "format/page_buffers.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/huge_pages.h"
#include "format/header.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAMSOR_SPARES_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMSOR_SPARES_POISONED 1
#endif
#endif
#ifdef TAMSOR_SPARES_POISONED
#include <sanitizer/asan_interface.h>
#endif

namespace tamsor {

namespace {

// Under AddressSanitizer a spare's bytes are poisoned while it waits, so that
// a reader still looking into a dropped node's page or heads is reported as
// it would be after a free.
inline void hide(const void* p, size_t n) {
#ifdef TAMSOR_SPARES_POISONED
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
inline void unhide(const void* p, size_t n) {
#ifdef TAMSOR_SPARES_POISONED
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

constexpr size_t kSpareBlocks = 16;

static_assert(kPooledBlockSizes[0] == kNodeBlockSize);

// The process's pool of node blocks (never destroyed: nodes may be dropped
// during the program's exit).
BlockPool& node_blocks() { return pool_of_size(kNodeBlockSize); }

void give_to_pool(void* block) {
  hide(block, kNodeBlockSize);
  node_blocks().give(block);
}

// Set once the thread's spares are gone: nodes dropped later in the thread's
// (or the program's) exit free their buffers.
thread_local bool t_spares_gone = false;

struct Spares {
  PageBytes pages[kSparePageBuffers];
  size_t page_count = 0;
  std::vector<uint32_t> heads[kSparePageBuffers];
  size_t heads_count = 0;
  void* blocks[kSpareBlocks];
  size_t block_count = 0;

  void drop() {
    while (page_count > 0) {
      PageBytes& b = pages[--page_count];
      unhide(b.data(), b.capacity());
      b = PageBytes();
    }
    while (heads_count > 0) {
      std::vector<uint32_t>& h = heads[--heads_count];
      unhide(h.data(), h.capacity() * sizeof(uint32_t));
      h = std::vector<uint32_t>();
    }
    // Spare blocks are hidden already.
    while (block_count > 0) node_blocks().give(blocks[--block_count]);
  }
  ~Spares() {
    drop();
    t_spares_gone = true;
  }
};

Spares& spares() {
  thread_local Spares s;
  return s;
}

}  // namespace

PageBytes take_page_buffer(size_t size) {
  if (t_spares_gone) return PageBytes(size, 0);
  Spares& s = spares();
  if (s.page_count > 0 && s.pages[s.page_count - 1].size() == size) {
    PageBytes b = std::move(s.pages[--s.page_count]);
    unhide(b.data(), b.capacity());
    return b;
  }
  return PageBytes(size, 0);
}

PageBytes page_buffer_copy(ByteView bytes) {
  PageBytes own = take_page_buffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), own.begin());
  return own;
}

void give_back_page_buffer(PageBytes&& buffer) {
  const size_t size = buffer.size();
  if (size < kMinPageSize || size > kMaxPageSize || buffer.capacity() != size || t_spares_gone) return;
  Spares& s = spares();
  if (s.page_count == kSparePageBuffers) return;
  hide(buffer.data(), buffer.capacity());
  s.pages[s.page_count++] = std::move(buffer);
}

std::vector<uint32_t> take_heads_buffer(size_t count) {
  std::vector<uint32_t> heads;
  take_heads_buffer(count, heads);
  return heads;
}

void take_heads_buffer(size_t count, std::vector<uint32_t>& heads) {
  if (!t_spares_gone && heads.capacity() < count) {
    Spares& s = spares();
    // Not much larger than needed either: the cache weighs a node by its
    // count of heads, not by their room.
    if (s.heads_count > 0) {
      const size_t room = s.heads[s.heads_count - 1].capacity();
      if (room >= count && room <= 2 * count + 64) {
        give_back_heads_buffer(std::exchange(heads, std::move(s.heads[--s.heads_count])));
        unhide(heads.data(), room * sizeof(uint32_t));
      }
    }
  }
  heads.resize(count);
}

void give_back_heads_buffer(std::vector<uint32_t>&& heads) {
  if (heads.capacity() == 0 || t_spares_gone) return;
  Spares& s = spares();
  if (s.heads_count == kSparePageBuffers) return;
  hide(heads.data(), heads.capacity() * sizeof(uint32_t));
  s.heads[s.heads_count++] = std::move(heads);
}

void* take_node_block(size_t size) {
  if (size > kNodeBlockSize) std::abort();
  void* block = nullptr;
  if (!t_spares_gone) {
    Spares& s = spares();
    if (s.block_count > 0) block = s.blocks[--s.block_count];
  }
  // Out of memory: as operator new.
  if (block == nullptr && (block = node_blocks().take()) == nullptr) throw std::bad_alloc();
  unhide(block, kNodeBlockSize);
  return block;
}

void give_back_node_block(void* block, size_t) noexcept {
  if (!t_spares_gone) {
    Spares& s = spares();
    if (s.block_count < kSpareBlocks) {
      hide(block, kNodeBlockSize);
      s.blocks[s.block_count++] = block;
      return;
    }
  }
  give_to_pool(block);
}

void prefetch_spares_for_next_node() {
  if (t_spares_gone) return;
  const Spares& s = spares();
  if (s.heads_count > 0) {
    const std::vector<uint32_t>& h = s.heads[s.heads_count - 1];
    // The heads a node of a few dozen entries needs; under the sanitizer the
    // spare is poisoned, and a prefetch reads nothing.
    const char* p = reinterpret_cast<const char*>(h.data());
    const size_t bytes = std::min<size_t>(h.capacity() * sizeof(uint32_t), 256);
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at, 1);
  }
  if (s.block_count > 0) {
    const char* b = static_cast<const char*>(s.blocks[s.block_count - 1]);
    __builtin_prefetch(b, 1);
    __builtin_prefetch(b + 64, 1);
  }
}

size_t spare_page_buffers() { return t_spares_gone ? 0 : spares().page_count; }

void drop_spare_page_buffers() {
  if (!t_spares_gone) spares().drop();
}

}  // namespace tamsor
