// A single tree over one file, with just enough of a transaction around it
// to write it out, publish it and carry the free space on: the tree tests,
// the concurrency test and the benchmark drive the B-tree through it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "btree/cursor.h"
#include "btree/tree.h"
#include "crypto/page_seal.h"
#include "space/space_map.h"
#include "storage/node_store.h"
#include "storage/pager.h"

namespace tamsor::testing {

class TreeHarness {
 public:
  TreeHarness(std::shared_ptr<StorageFile> file, uint32_t page_size, bool varint, PageSeal seal,
              uint64_t cache_bytes = uint64_t(1) << 24)
      : varint_(varint) {
    pager_ = std::make_shared<Pager>("/test.tamsor", std::move(seal), std::move(file), page_size);
    store_ = NodeStore::make(pager_, std::make_shared<NodeCache>(cache_bytes));
  }

  const NodeStore& store() const { return store_; }
  NodeStore& store() { return store_; }
  const Pager& pager() const { return *pager_; }
  uint32_t page_size() const { return uint32_t(pager_->page_size()); }
  SpaceMap& space() { return *space_; }
  Child& root_slot() { return slot_; }
  const PageRef& root() const { return root_; }
  CommitId published() const { return published_; }
  uint64_t page_count() const { return page_count_; }
  TreeId tree() const { return tree_; }
  // Pages freed by earlier commits come back as free only when this is false
  // (no reader can still need them).
  void retain_freed(bool on) { retain_ = on; }
  void set_varint(bool on) { varint_ = on; }
  // Begin every transaction as if no commit were durable yet, so that the
  // writer takes nodes out of the cache (and over, when nobody holds them).
  void treat_commits_as_newer(bool on) { newer_ = on; }
  // A new, empty node cache (to force reads from the file).
  void drop_cache() { store_.nodes = std::make_shared<NodeCache>(store_.nodes->capacity()); }

  void begin() {
    space_ =
        std::make_unique<SpaceMap>(*pager_, page_count_, newer_ ? 0 : published_, published_ + 1, varint_, free_);
    slot_ = root_.empty() ? Child() : Child::stored(root_);
  }

  // Writes the tree out children first, writes the pages, caches their nodes
  // and publishes the new root.
  Status commit() {
    std::vector<WrittenNode> written;
    TAMSOR_ASSIGN_OR_RETURN(PageRef r,
                            Tree::write_node(*pager_, space_->commit_id(), tree_, std::move(slot_), written));
    slot_ = Child();
    TAMSOR_TRY(pager_->set_page_count(space_->page_count()));
    // Runs of consecutive pages go out in one vectored write each, as a
    // commit writes them.
    std::vector<const WrittenNode*> order;
    for (const WrittenNode& w : written) order.push_back(&w);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->page < b->page; });
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && order[j]->page == order[j - 1]->page + 1) ++j;
      std::vector<ByteView> slices;
      for (size_t k = i; k < j; ++k) slices.push_back(order[k]->bytes());
      TAMSOR_TRY(pager_->write_vectored_at(slices, order[i]->page * pager_->page_size()));
      i = j;
    }
    for (WrittenNode& w : written) store_.nodes->insert(w.page, w.tag, w.node);
    last_written_ = written.size();
    root_ = r;
    published_ = space_->commit_id();
    page_count_ = space_->page_count();
    last_freed_.clear();
    const SpaceMap::FreedRuns freed = space_->freed_runs();
    for (const std::vector<PageRun>* part : {&freed.up_to_base, &freed.newer}) {
      for (const PageRun& run : *part)
        for (uint64_t i = 0; i < run.count; ++i) last_freed_.push_back(run.first + i);
    }
    free_ = space_->copy_free_extents();
    extents_at_commit_ = free_;
    allocated_at_commit_.clear();
    space_->for_each_allocated([this](PageNo p) { allocated_at_commit_.push_back(p); });
    if (!retain_) {
      SpaceMap merge(pager_->path(), page_size(), page_count_, published_, published_, varint_, free_);
      for (PageNo p : last_freed_) {
        if (const char* problem = merge.add_free_run(p, 1)) return fail(Error::internal(problem));
      }
      free_ = merge.copy_free_extents();
    }
    space_.reset();
    return {};
  }

  // Drops the transaction's changes.
  void abort() {
    slot_ = Child();
    space_.reset();
  }

  size_t last_written() const { return last_written_; }
  const std::vector<PageNo>& last_freed() const { return last_freed_; }
  const std::map<PageNo, uint64_t>& free_extents() const { return free_; }
  // The last commit's free extents before its freed pages were added, and
  // the pages it allocated and kept.
  const std::map<PageNo, uint64_t>& extents_at_commit() const { return extents_at_commit_; }
  const std::vector<PageNo>& allocated_at_commit() const { return allocated_at_commit_; }

  // Every page reachable from the published root, each node read from the
  // file and checked; overflow runs included.
  Result<std::set<PageNo>> reachable() const {
    std::set<PageNo> pages;
    if (!root_.empty()) TAMSOR_TRY(walk(root_, false, 0, pages));
    return pages;
  }

 private:
  Status walk(const PageRef& ref, bool check_level, uint8_t level, std::set<PageNo>& pages) const {
    NodeStore fresh = NodeStore::make(pager_, std::make_shared<NodeCache>(0));
    TAMSOR_ASSIGN_OR_RETURN(NodePtr node, load_node(fresh, ref, tree_, check_level, level));
    if (!pages.insert(ref.page).second) return fail(Error::internal("a page is reached twice"));
    if (node->is_leaf()) {
      for (size_t i = 0; i < node->count(); ++i) {
        auto e = node->leaf_entry(i);
        if (!e) return fail(Error::internal(e.error()));
        if (!e->value.overflow) continue;
        TAMSOR_TRY(read_overflow(*pager_, e->value.ref, tree_));
        for (uint64_t p = 0; p < e->value.ref.pages; ++p)
          if (!pages.insert(e->value.ref.first + p).second) return fail(Error::internal("a page is reached twice"));
      }
      return {};
    }
    for (size_t i = 0; i <= node->count(); ++i)
      TAMSOR_TRY(walk(node->child_ref(i), true, uint8_t(node->level - 1), pages));
    return {};
  }

  std::shared_ptr<Pager> pager_;
  NodeStore store_;
  std::unique_ptr<SpaceMap> space_;
  Child slot_;
  PageRef root_;
  CommitId published_ = 0;
  uint64_t page_count_ = 1;
  TreeId tree_ = 16;
  bool varint_ = true;
  bool retain_ = false;
  bool newer_ = false;
  std::map<PageNo, uint64_t> free_;
  std::vector<PageNo> last_freed_;
  std::map<PageNo, uint64_t> extents_at_commit_;
  std::vector<PageNo> allocated_at_commit_;
  size_t last_written_ = 0;
};

}  // namespace tamsor::testing
