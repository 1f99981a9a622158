// The page allocator of one write transaction.
//
// It knows the file's page count, the free extents, the pages this
// transaction allocated and the pages it freed. Copy-on-write rules every
// free: a page that a published commit wrote may still be read by snapshots
// (or by a recovery that falls back to that commit), so freeing it only
// records it; a page this transaction allocated is nobody else's and becomes
// reusable at once. Nothing here touches the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "format/header.h"
#include "format/node_layout.h"
#include "format/page_ref.h"
#include "format/retained_group.h"
#include "storage/pager.h"

namespace tamsor {

class SpaceMap {
 public:
  struct SeededHash {
    uint64_t seed = 0;
    size_t operator()(PageNo p) const {
      uint64_t x = p ^ seed;
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdULL;
      x ^= x >> 33;
      x *= 0xc4ceb9fe1a85ec53ULL;
      x ^= x >> 33;
      return size_t(x);
    }
  };

  // `path` and `page_size` are the file's (the pager's), for errors and the
  // size limit.
  SpaceMap(std::string path, uint32_t page_size, uint64_t page_count, CommitId base_commit, CommitId commit_id,
           bool varint_leaves);
  // For the pager's file.
  SpaceMap(const Pager& pager, uint64_t page_count_, CommitId base, CommitId commit, bool varint)
      : SpaceMap(pager.path(), uint32_t(pager.page_size()), page_count_, base, commit, varint) {}

  Result<PageNo> allocate();
  Result<PageNo> allocate_run(uint64_t n);
  // `commit` is the commit that wrote the page, as its reference names it.
  void free(PageNo page, CommitId commit);
  Result<PageNo> grow(uint64_t n);
  void insert_free_run(PageNo first, uint64_t count);
  // Checks a run read from the file and adds it; the message of the first
  // failed check, or nullptr.
  const char* add_free_run(PageNo first, uint64_t count);
  // First fit by lowest page number among runs that end at or before `limit`;
  // takes the run out of the free extents.
  std::optional<PageNo> find_free_run(uint64_t n, uint64_t limit);

  bool is_allocated(PageNo p) const { return allocated.contains(p); }
  uint32_t page_size() const { return page_size_; }
  const std::string& path() const { return path_; }
  LeafLayout leaf_layout() const { return varint_leaves ? LeafLayout::Varint : LeafLayout::Plain; }

  std::vector<PageNo> freed;
  // Stored nodes of earlier commits that this transaction copied and left in
  // the node cache for the readers of those commits. Once the commit is
  // published it takes them out: their pages are freed by it, and a cache
  // that kept them would grow by a copy of every changed node per commit
  // until it evicts them.
  std::vector<PageRef> replaced_cached;
  std::vector<PageNo> freed_newer;
  std::vector<PageNo> reusable;
  std::unordered_set<PageNo, SeededHash> allocated;
  CommitId commit_id = 0;
  std::map<PageNo, uint64_t> free_extents;
  uint64_t page_count = 0;
  uint64_t max_page_count = 0;
  CommitId base_commit = 0;
  uint64_t changes = 0;
  bool committing = false;
  bool varint_leaves = true;

 private:
  std::string path_;
  uint32_t page_size_ = 0;
};

// A retained-tree value: runs of (first page u64, count u32), 12 bytes each,
// in stored order; SpaceMap::add_free_run checks each run.
std::expected<std::vector<PageRun>, const char*> decode_retained_runs(ByteView value);

}  // namespace tamsor
