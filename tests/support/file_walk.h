// A check of a whole published commit for the tests of tree maintenance:
// every node of every tree loads and passes its parent's checks, every
// overflow run reads back whole, and every page of the file below the
// commit's page count is reached exactly once, as a node, an overflow page,
// a free extent or a retained run.
#pragma once

#include <format>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "btree/cursor.h"
#include "btree/tree.h"
#include "format/catalog_entry.h"
#include "format/free_extent.h"
#include "format/retained_group.h"
#include "space/space_map.h"
#include "storage/node_store.h"

namespace tamsor::testing {

class FileWalk {
 public:
  FileWalk(const NodeStore& store, uint64_t page_count) : store_(store), page_count_(page_count) {}

  // The first problem found in the commit, or "" when it is sound.
  std::string check(const CommitRecord& record) {
    walk(kCatalogTreeId, record.catalog_root, "catalog", [&](ByteView key, ByteView value) {
      auto d = TreeDescriptor::decode(value);
      if (!d) return problem(std::format("catalog entry {}", std::string(key.begin(), key.end())));
      trees_.push_back({d->tree_id, d->root});
    });
    for (const auto& [id, root] : trees_) walk(id, root, std::format("tree {}", id), nullptr);
    walk(kFreeTreeId, record.free_root, "free tree", [&](ByteView key, ByteView value) {
      auto e = decode_free_entry(key, value);
      if (!e) return problem("a free entry");
      for (uint64_t i = 0; i < e->count; ++i) claim(e->first + i, "free extent");
    });
    walk(kRetainedTreeId, record.retained_root, "retained tree", [&](ByteView, ByteView value) {
      auto runs = decode_retained_runs(value);
      if (!runs) return problem("a retained entry");
      for (const PageRun& run : *runs)
        for (uint64_t i = 0; i < run.count; ++i) claim(run.first + i, "retained run");
    });
    for (PageNo p = 1; p < page_count_ && first_problem_.empty(); ++p) {
      if (!owner_.contains(p)) problem(std::format("page {} is reached by nothing", p));
    }
    return first_problem_;
  }

  // Node pages of one tree, for tests that look at fill.
  uint64_t nodes() const { return nodes_; }

 private:
  void problem(std::string text) {
    if (first_problem_.empty()) first_problem_ = std::move(text);
  }
  void claim(PageNo page, const std::string& owner) {
    if (page == 0 || page >= page_count_) return problem(std::format("{} names page {} past the end", owner, page));
    auto [it, fresh] = owner_.emplace(page, owner);
    if (!fresh) problem(std::format("page {} is reached twice: {} and {}", page, it->second, owner));
  }

  using Visit = std::function<void(ByteView key, ByteView value)>;
  void walk(TreeId tree, const PageRef& root, const std::string& name, const Visit& visit) {
    if (root.empty()) return;
    struct Frame {
      PageRef ref;
      bool check;
      uint8_t level;
    };
    std::vector<Frame> stack{{root, false, 0}};
    while (!stack.empty() && first_problem_.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      claim(f.ref.page, name);
      auto node = load_node(store_, f.ref, tree, f.check, f.level);
      if (!node) return problem(std::format("{}: {}", name, node.error().text()));
      ++nodes_;
      if (!(*node)->is_leaf()) {
        for (size_t i = (*node)->count() + 1; i-- > 0;)
          stack.push_back({(*node)->child_ref(i), true, uint8_t((*node)->level - 1)});
        continue;
      }
      for (size_t i = 0; i < (*node)->count(); ++i) {
        auto e = (*node)->leaf_entry(i);
        if (!e) return problem(std::format("{}: an entry", name));
        if (e->value.overflow) {
          const OverflowRef& ref = e->value.ref;
          for (uint64_t p = 0; p < ref.pages; ++p) claim(ref.first + p, name + " overflow");
          auto whole = read_overflow(*store_.pager, ref, tree);
          if (!whole) return problem(std::format("{}: {}", name, whole.error().text()));
          if (visit) visit(e->key, ByteView(*whole));
        } else if (visit) {
          visit(e->key, e->value.bytes);
        }
      }
    }
  }

  NodeStore store_;
  uint64_t page_count_;
  std::map<PageNo, std::string> owner_;
  std::vector<std::pair<TreeId, PageRef>> trees_;
  std::string first_problem_;
  uint64_t nodes_ = 0;
};

}  // namespace tamsor::testing
