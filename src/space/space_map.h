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
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "format/free_extent.h"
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
  // size limit; `free_extents` are the free runs the transaction starts from.
  SpaceMap(std::string path, uint32_t page_size, uint64_t page_count, CommitId base_commit, CommitId commit_id,
           bool varint_leaves, std::map<PageNo, uint64_t> free_extents = {});
  // For the pager's file.
  SpaceMap(const Pager& pager, uint64_t page_count, CommitId base_commit, CommitId commit_id, bool varint_leaves,
           std::map<PageNo, uint64_t> free_extents = {})
      : SpaceMap(pager.path(), uint32_t(pager.page_size()), page_count, base_commit, commit_id, varint_leaves,
                 std::move(free_extents)) {}

  Result<PageNo> allocate();
  Result<PageNo> allocate_run(uint64_t n);
  // First fit by lowest page number among free runs that end at or before
  // `limit`; none when no run fits (nothing is allocated then).
  std::optional<PageNo> allocate_run_below(uint64_t n, uint64_t limit);
  // n pages appended at the end of the file; the first.
  Result<PageNo> allocate_at_end(uint64_t n);
  // `commit` is the commit that wrote the page, as its reference names it.
  void free(PageNo page, CommitId commit);
  // Frees a page this transaction wrote (an in-memory node's).
  void free_own(PageNo page) { free(page, commit_id_); }
  // Checks a run read from the file and adds it; the message of the first
  // failed check, or nullptr.
  const char* add_free_run(PageNo first, uint64_t count);
  // A stored node of an earlier commit that the transaction copied and left
  // in the node cache for the readers of that commit. Once the commit is
  // published it takes them out: their pages are freed by it, and a cache
  // that kept them would grow by a copy of every changed node per commit
  // until it evicts them.
  void note_replaced_cached(const PageRef& ref) { replaced_cached_.push_back(ref); }

  // The commit's rewrite of the free tree and the retained tree starts:
  // free extents that end the file are dropped (the file shrinks instead),
  // and from here on a page of this transaction that is freed is reused by
  // the next single-page allocation instead of going back to the extents.
  void begin_commit();
  // Pages of this commit freed while it rewrote the trees, once a pass has
  // settled: recorded with the pages freed after the durable commit rather
  // than reused by a later pass. Whether there were any.
  bool retain_reusable();

  bool is_allocated(PageNo p) const { return allocated_.contains(p); }
  uint32_t page_size() const { return page_size_; }
  const std::string& path() const { return path_; }
  LeafLayout leaf_layout() const { return varint_leaves_ ? LeafLayout::Varint : LeafLayout::Plain; }
  CommitId commit_id() const { return commit_id_; }
  // The newest durable commit when the transaction began: pages written by
  // it or before may be read by any snapshot or recovery.
  CommitId base_commit() const { return base_commit_; }
  uint64_t page_count() const { return page_count_; }
  uint64_t max_page_count() const { return max_page_count_; }
  // Raised by every change that the free tree or the retained tree records.
  uint64_t changes() const { return changes_; }
  bool committing() const { return committing_; }
  // The number of free pages, over every extent.
  uint64_t free_page_count() const;
  // The free extents as they stand, for the next transaction to start from.
  std::map<PageNo, uint64_t> copy_free_extents() const { return free_extents_; }

  // What a tree that holds the extents `held` must change to hold the free
  // extents as they stand: the first pages of the extents it must lose, and
  // the extents it must store (new, or of another length), each in page order.
  struct FreeExtentChanges {
    std::vector<PageNo> gone;
    std::vector<FreeExtent> stored;
  };
  FreeExtentChanges free_extent_changes(const std::map<PageNo, uint64_t>& held) const;

  // The pages freed here that the commit retains, joined into runs in page
  // order: those written by commits up to base_commit(), and those written
  // by newer ones.
  struct FreedRuns {
    std::vector<PageRun> up_to_base;
    std::vector<PageRun> newer;
  };
  FreedRuns freed_runs() const;

  // The pages this transaction allocated and still holds.
  uint64_t allocated_count() const { return allocated_.size(); }
  template <typename Visit>
  void for_each_allocated(Visit&& visit) const {
    for (PageNo page : allocated_) visit(page);
  }
  // The nodes of note_replaced_cached, for the published commit to take out
  // of the cache.
  std::span<const PageRef> replaced_cached() const { return replaced_cached_; }

 private:
  friend class SpaceMapTestPeer;

  // Raises the page count only; the allocations record the pages as theirs.
  Result<PageNo> grow(uint64_t n);
  // Adds a run to the free extents, joining the extents it touches.
  void insert_free_run(PageNo first, uint64_t count);
  // Takes the run out of the free extents.
  std::optional<PageNo> find_free_run(uint64_t n, uint64_t limit);
  void note_allocated(PageNo first, uint64_t n);

  std::vector<PageNo> freed_;
  std::vector<PageRef> replaced_cached_;
  std::vector<PageNo> freed_newer_;
  std::vector<PageNo> reusable_;
  std::unordered_set<PageNo, SeededHash> allocated_;
  CommitId commit_id_ = 0;
  std::map<PageNo, uint64_t> free_extents_;
  uint64_t page_count_ = 0;
  uint64_t max_page_count_ = 0;
  CommitId base_commit_ = 0;
  uint64_t changes_ = 0;
  bool committing_ = false;
  bool varint_leaves_ = true;
  std::string path_;
  uint32_t page_size_ = 0;
};

}  // namespace tamsor
