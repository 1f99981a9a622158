// The page walk of the check: every tree the published commit reaches, the
// entries of the engine's own trees, the free and retained runs, and the
// sweep for pages that nothing accounts for.
//
// Nodes are read from the file itself, never from the node cache: a page
// damaged on disk after it was cached must still be found.
#include "tools/check.h"

#include <algorithm>
#include <format>
#include <utility>

#include "btree/tree.h"
#include "format/catalog_entry.h"
#include "format/object/utf8.h"
#include "instance/instance.h"
#include "storage/node_store.h"
#include "tools/check_objects.h"
#include "tools/page_set.h"
#include "txn/read_txn.h"

namespace tamsor {

void CheckReport::add_problem(std::string_view tree, std::string_view message) {
  problems.push_back(CheckProblem{std::nullopt, std::string(message), std::string(tree)});
}

void CheckReport::add_formatted_problem(std::optional<uint64_t> page, std::optional<std::string_view> tree,
                                        std::string message) {
  std::optional<std::string> label;
  if (tree) label.emplace(*tree);
  problems.push_back(CheckProblem{page, std::move(message), std::move(label)});
}

namespace {

struct CheckItem {
  std::optional<uint64_t> expected;  // the descriptor's entry count; none for the engine trees
  std::string label;
  TreeId tree_id = 0;
  PageRef root;
};

struct CheckFrame {
  std::optional<std::vector<uint8_t>> lower;  // included
  PageRef page;
  std::optional<uint8_t> expected_level;
  std::optional<std::vector<uint8_t>> upper;  // excluded
};

struct Run {
  PageNo first = 0;
  uint64_t count = 0;
};

// Plain byte order, a shorter prefix first.
bool bytes_less(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t load_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

class Checker {
 public:
  Checker(ReadTxn& snapshot, CheckReport& report)
      : snapshot_(snapshot),
        report_(report),
        pager_(*snapshot.instance()->pager()),
        page_count_(snapshot.record().page_count),
        pages_(page_count_) {}

  void walk_trees() {
    const CommitRecord& record = snapshot_.record();
    items_.push_back(CheckItem{std::nullopt, "the catalog", kCatalogTreeId, record.catalog_root});
    items_.push_back(CheckItem{std::nullopt, "the free tree", kFreeTreeId, record.free_root});
    items_.push_back(CheckItem{std::nullopt, "the retained tree", kRetainedTreeId, record.retained_root});
    // The list grows while it is walked: the catalog's trees follow it.
    for (size_t i = 0; i < items_.size(); ++i) {
      CheckItem item = items_[i];
      walk_item(item);
      for (CheckItem& found : collected_) items_.push_back(std::move(found));
      collected_.clear();
    }
  }

  void account_runs() {
    account_list(free_runs_, "the free pages");
    account_list(retained_runs_, "the retained pages");
  }

  void sweep_leaks() {
    uint64_t total = 0;
    PageNo p = 1;
    while (p < page_count_) {
      if (pages_.test(p)) {
        ++p;
        continue;
      }
      PageNo first = p;
      while (p < page_count_ && !pages_.test(p)) ++p;
      uint64_t length = p - first;
      total += length;
      if (lost_pages_) continue;
      if (length == 1) {
        report_.add_formatted_problem(first, std::nullopt, "is neither used, free nor retained: it leaked");
      } else {
        report_.add_formatted_problem(
            first, std::nullopt,
            std::format("and the {} pages after it are neither used, free nor retained: they leaked", length - 1));
      }
    }
    if (lost_pages_ && total > 0) {
      report_.add_formatted_problem(
          std::nullopt, std::nullopt,
          std::format("{} pages were not reached, some of them below pages that could not be read", total));
    }
  }

 private:
  void problem(const CheckItem& item, std::optional<PageNo> page, std::string message) {
    report_.add_formatted_problem(page, item.label, std::move(message));
  }

  std::string outside_message() const { return std::format("lies outside the {} pages of the file", page_count_); }

  void walk_item(const CheckItem& item) {
    if (item.root.empty()) return;
    uint64_t entries = 0;
    bool complete = true;
    std::vector<CheckFrame> stack;
    stack.push_back(CheckFrame{std::nullopt, item.root, std::nullopt, std::nullopt});
    while (!stack.empty()) {
      CheckFrame frame = std::move(stack.back());
      stack.pop_back();
      PageNo p = frame.page.page;
      if (p == 0 || p >= page_count_) {
        problem(item, p, outside_message());
        lost_pages_ = true;
        complete = false;
        continue;
      }
      if (pages_.test(p)) {
        problem(item, p, "is used twice");
        lost_pages_ = true;
        complete = false;
        continue;
      }
      pages_.set(p);
      auto node = load_from_file(frame, item.tree_id);
      if (!node) {
        problem(item, p, node.error().text());
        lost_pages_ = true;
        complete = false;
        continue;
      }
      ++report_.pages_checked;
      const Node& n = **node;
      for (size_t i = 0; i < n.count(); ++i) {
        ByteView key = n.key(i);
        if ((frame.lower && bytes_less(key, *frame.lower)) || (frame.upper && !bytes_less(key, *frame.upper))) {
          problem(item, p, "holds a key outside the separators on its path");
          break;
        }
      }
      if (!n.is_leaf()) {
        size_t keys = n.count();
        for (size_t i = 0; i <= keys; ++i) {
          CheckFrame child;
          child.page = n.child_ref(i);
          if (i == 0) {
            child.lower = frame.lower;
          } else {
            ByteView k = n.key(i - 1);
            child.lower.emplace(k.begin(), k.end());
          }
          if (i == keys) {
            child.upper = frame.upper;
          } else {
            ByteView k = n.key(i);
            child.upper.emplace(k.begin(), k.end());
          }
          child.expected_level = uint8_t(n.level - 1);
          stack.push_back(std::move(child));
        }
        continue;
      }
      entries += n.count();
      for (size_t i = 0; i < n.count(); ++i) check_leaf_entry(item, n, p, i);
    }
    if (item.expected && complete && entries != *item.expected) {
      problem(item, std::nullopt,
              std::format("holds {} entries where its descriptor counts {}", entries, *item.expected));
    }
  }

  // The node the frame names, read and opened from the file, then checked
  // against what its parent says of it.
  Result<NodePtr> load_from_file(const CheckFrame& frame, TreeId tree) {
    TAMSOR_ASSIGN_OR_RETURN(NodePtr node, read_node(pager_, frame.page));
    const bool check_level = frame.expected_level.has_value();
    if (const char* m =
            node_parent_problem(*node, frame.page.commit, tree, check_level, frame.expected_level.value_or(0)))
      return fail(pager_.page_error(frame.page.page, m));
    return node;
  }

  void check_leaf_entry(const CheckItem& item, const Node& n, PageNo p, size_t i) {
    auto entry = n.leaf_entry(i);
    if (!entry) {
      problem(item, p, pager_.page_error(p, entry.error()).text());
      return;
    }
    if (!entry->value.overflow) {
      check_engine_tree_entry(item, entry->key, entry->value.bytes);
      return;
    }
    const OverflowRef& ref = entry->value.ref;
    for (uint64_t k = 0; k < ref.pages; ++k) {
      PageNo q = ref.first + k;
      if (q == 0 || q >= page_count_ || q < ref.first) {
        problem(item, q, outside_message());
        lost_pages_ = true;
        return;
      }
      if (pages_.test(q)) {
        problem(item, q, "is used twice");
        lost_pages_ = true;
        return;
      }
      pages_.set(q);
    }
    auto value = read_overflow(pager_, ref, item.tree_id);
    if (!value) {
      problem(item, first_unreadable_page(ref), value.error().text());
      return;
    }
    report_.pages_checked += ref.pages;
    check_engine_tree_entry(item, entry->key, *value);
  }

  // The first page of a run that does not open by itself, or the run's first.
  PageNo first_unreadable_page(const OverflowRef& ref) const {
    for (uint64_t k = 0; k < ref.pages; ++k) {
      if (!pager_.read_run(ref.first + k, 1)) return ref.first + k;
    }
    return ref.first;
  }

  void check_engine_tree_entry(const CheckItem& item, ByteView key, ByteView value) {
    switch (item.tree_id) {
      case kCatalogTreeId: {
        auto descriptor = TreeDescriptor::decode(value);
        if (!descriptor) {
          problem(item, std::nullopt, descriptor.error());
          return;
        }
        CheckItem found;
        found.expected = descriptor->entry_count;
        append_utf8_lossy(found.label, key);
        found.tree_id = descriptor->tree_id;
        found.root = descriptor->root;
        collected_.push_back(std::move(found));
        return;
      }
      case kFreeTreeId:
        if (key.size() != 8) {
          problem(item, std::nullopt, "a free tree key is not a page number");
          return;
        }
        if (value.size() != 8) {
          problem(item, std::nullopt, "a free tree value is not a run length");
          return;
        }
        free_runs_.push_back(Run{load_be64(key.data()), load_le(value.data(), 8)});
        return;
      case kRetainedTreeId: {
        if (key.size() != 12) {
          problem(item, std::nullopt, "a retained tree key is not a group key");
          return;
        }
        if (value.size() % 12 != 0) {
          problem(item, std::nullopt, "a retained tree value is not a list of runs");
          return;
        }
        CommitId commit = load_be64(key.data());
        if (commit > report_.commit_id) {
          problem(item, std::nullopt,
                  std::format("holds a group of commit {}, newer than the commit checked", commit));
        }
        for (size_t at = 0; at < value.size(); at += 12) {
          retained_runs_.push_back(Run{load_le(value.data() + at, 8), load_le(value.data() + at + 8, 4)});
        }
        return;
      }
      default:
        return;
    }
  }

  void account_list(const std::vector<Run>& runs, std::string_view label) {
    for (const Run& run : runs) {
      const bool wraps = run.first + run.count < run.first;
      if (run.count == 0 || wraps || run.first + run.count > page_count_) {
        report_.add_formatted_problem(run.first, label,
                                      std::format("a run of {} pages lies outside the file", run.count));
        continue;
      }
      for (PageNo q = run.first; q < run.first + run.count; ++q) {
        if (q == 0) {
          report_.add_formatted_problem(q, label, outside_message());
        } else if (pages_.test(q)) {
          report_.add_formatted_problem(q, label, "is used twice");
        } else {
          pages_.set(q);
        }
      }
    }
  }

  ReadTxn& snapshot_;
  CheckReport& report_;
  const Pager& pager_;
  uint64_t page_count_;
  PageSet pages_;
  bool lost_pages_ = false;
  std::vector<CheckItem> items_;
  std::vector<CheckItem> collected_;
  std::vector<Run> free_runs_;
  std::vector<Run> retained_runs_;
};

}  // namespace

Result<CheckReport> check_database(const std::shared_ptr<Instance>& instance,
                                   std::shared_ptr<const OpenedSchema> schema) {
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> snapshot, ReadTxn::begin(instance, std::move(schema)));
  CheckReport report;
  report.commit_id = snapshot->commit();
  report.page_count = snapshot->record().page_count;
  Checker checker(*snapshot, report);
  checker.walk_trees();
  check_objects(*snapshot, report);
  checker.account_runs();
  checker.sweep_leaks();
  return report;
}

}  // namespace tamsor
