// Spare node buffers, kept per thread: a node that goes hands its page
// buffer, its heads and its own block back here, and the next node built on
// that thread takes them instead of new ones. A reader at a small cache
// evicts about one node for each it reads, so a miss then costs no
// allocation, no zero-fill of a page and no free (whose first touch of a
// long-evicted block's header is a cache miss). A buffer taken from here
// holds stale bytes: the caller overwrites all of them before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/huge_pages.h"

namespace tamsor {

inline constexpr size_t kSparePageBuffers = 8;

// A node's page: its storage comes from the process's page pools.
using PageBytes = std::vector<uint8_t, PagePoolAllocator<uint8_t>>;

// A buffer of exactly `size` bytes: a spare one when this thread has one of
// that size (its bytes are whatever it held), else a new zeroed one.
PageBytes take_page_buffer(size_t size);
// Keeps `buffer` as a spare of this thread when it is page-sized and the
// thread holds fewer than kSparePageBuffers; otherwise it is freed.
void give_back_page_buffer(PageBytes&& buffer);
// A page buffer holding a copy of `bytes` (a page from other storage).
PageBytes page_buffer_copy(ByteView bytes);

// `count` heads, their values unspecified: a spare's storage when it has the
// room.
std::vector<uint32_t> take_heads_buffer(size_t count);
// The same into `heads` (its own storage kept when it has the room): filling
// the caller's vector in place spares a copy of the vector through memory
// right after it was written, which stalls the load of every node.
void take_heads_buffer(size_t count, std::vector<uint32_t>& heads);
void give_back_heads_buffer(std::vector<uint32_t>&& heads);

// Blocks for nodes, kNodeBlockSize bytes aligned to 64: a spare one, else
// one of the process's pool of node blocks, which lie in huge pages (a large
// cache's nodes are read at random). Throws std::bad_alloc when memory runs
// out, as operator new does.
inline constexpr size_t kNodeBlockSize = 128;
void* take_node_block(size_t size);
void give_back_node_block(void* block, size_t size) noexcept;

// Starts loading the first lines of the heads and the node block that the
// next node built on this thread will take, so that a caller about to wait
// on a read overlaps them with it: spares are the buffers of long-evicted
// nodes, and writing into them is otherwise a miss.
void prefetch_spares_for_next_node();

// Spare page buffers this thread holds, and freeing every spare (for tests).
size_t spare_page_buffers();
void drop_spare_page_buffers();

}  // namespace tamsor
