/*
 * Walks a commit's trees from their roots, marks the pages it meets in one set, then accounts for
 * the pages left unmarked. items_ is the queue of trees: it starts with the three engine trees,
 * and catalog entries supply the named ones through collected_. Free and retained entries become
 * run lists, marked in the same set after the walk; only then does an unmarked page count as
 * leaked. So walk_trees, account_runs and sweep_leaks have to run in that order on one object. In
 * page order a fault raises gave_up_, and check_database_in_order starts over with a fresh walk in
 * tree order.
 */
#include "tools/check_walk.h"

#include <algorithm>
#include <format>
#include <span>
#include <utility>

#include "btree/tree.h"
#include "crypto/page_seal.h"
#include "format/catalog_entry.h"
#include "format/object/utf8.h"
#include "instance/instance.h"
#include "storage/node_store.h"
#include "storage/pager.h"
#include "tools/check_objects.h"
#include "txn/read_txn.h"

namespace tamsor {

namespace {

// Adjacent leaves are read with one call, up to this many bytes at a time.
constexpr uint64_t kLeafReadBytes = uint64_t(256) << 10;

// Big-endian: the bytes 00 00 00 00 00 00 01 02 give 258. Keys written this way sort bytewise in
// numeric order.
uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Little-endian over n bytes, at most 8: the bytes 02 01 00 00 with n = 4 give 258.
uint64_t load_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

CheckWalk::CheckWalk(ReadTxn& snapshot, CheckReport& report, Order order, uint64_t waiting_limit_bytes)
    : snapshot_(snapshot),
      report_(report),
      pager_(*snapshot.instance()->pager()),
      order_(order),
      waiting_limit_bytes_(waiting_limit_bytes),
      page_count_(snapshot.record().page_count),
      pages_(page_count_) {}

bool CheckWalk::walk_trees() {
  const CommitRecord& record = snapshot_.record();
  items_.push_back(Item{std::nullopt, "the catalog", kCatalogTreeId, record.catalog_root});
  items_.push_back(Item{std::nullopt, "the free tree", kFreeTreeId, record.free_root});
  items_.push_back(Item{std::nullopt, "the retained tree", kRetainedTreeId, record.retained_root});
  // The list grows while it is walked: the catalog's trees follow it.
  size_t next = 0;
  // New trees come before waiting leaves, and leaves before overflow runs. Reading leaves can add
  // trees, when they are the catalog's own, so each round starts again at the first test and the
  // loop ends only when all three sources are empty.
  while (!gave_up_) {
    if (next < items_.size()) {
      const size_t item = next++;
      walk_item(item);
      // In tree order all reachable leaves of the tree have been read by now. In page order some
      // may still wait, so there the counts are compared after the loop.
      if (order_ == Order::Tree) check_count(item);
      adopt_collected();
    } else if (!waiting_.empty()) {
      read_waiting_leaves();
    } else if (!waiting_runs_.empty()) {
      read_waiting_runs();
    } else {
      break;
    }
  }
  if (order_ == Order::Page) {
    for (size_t item = 0; item < items_.size() && !gave_up_; ++item) check_count(item);
  }
  return !gave_up_;
}

void CheckWalk::account_runs() {
  account_list(free_runs_, "the free pages");
  account_list(retained_runs_, "the retained pages");
}

void CheckWalk::sweep_leaks() {
  uint64_t total = 0;
  // Starts at 1 because page 0 is never marked: claim, the overflow check and account_list all
  // refuse it.
  PageNo p = 1;
  while (p < page_count_) {
    if (pages_.test(p)) {
      ++p;
      continue;
    }
    // Unmarked neighbours make one problem: if pages 7, 8 and 9 leaked, it is reported at page 7
    // and speaks of the 2 pages after it.
    PageNo first = p;
    while (p < page_count_ && !pages_.test(p)) ++p;
    uint64_t length = p - first;
    total += length;
    // Pages below an unreadable branch stay unmarked without being leaked, so once pages were lost
    // only the total is kept, for the single problem after the loop.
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

// In page order the message is dropped and only the flag is raised, so a caller's loop has to test
// gave_up_ to stop early.
void CheckWalk::problem(size_t item, std::optional<PageNo> page, std::string message) {
  if (order_ == Order::Page) {
    gave_up_ = true;
    return;
  }
  report_.add_formatted_problem(page, items_[item].label, std::move(message));
}

// Clearing complete keeps check_count from reporting the entries missing with this page as a
// second fault; lost_pages_ does the same for the leak sweep.
void CheckWalk::lose(size_t item, PageNo page, std::string message) {
  problem(item, page, std::move(message));
  lost_pages_ = true;
  items_[item].complete = false;
}

void CheckWalk::keep_read_fault(size_t item, std::optional<PageNo> page, const Error& error) {
  if (order_ == Order::Page && error.code() == ErrorCode::Io) {
    read_faults_.push_back(CheckProblem{page, error.text(), items_[item].label});
  }
}

void CheckWalk::problem(size_t item, std::optional<PageNo> page, const Error& error) {
  keep_read_fault(item, page, error);
  problem(item, page, error.text());
}

void CheckWalk::lose(size_t item, PageNo page, const Error& error) {
  keep_read_fault(item, page, error);
  lose(item, page, error.text());
}

std::string CheckWalk::outside_message() const {
  return std::format("lies outside the {} pages of the file", page_count_);
}

void CheckWalk::walk_item(size_t item) {
  if (items_[item].root.empty()) return;
  const TreeId tree = items_[item].tree_id;
  stack_.push_back(Frame{{}, items_[item].root, std::nullopt, {}});
  while (!stack_.empty() && !gave_up_) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // A leaf is recognised by the level its parent implies, without reading it, and is claimed
    // only when its turn to be read comes. A root has no expected level, so a tree of a single
    // leaf is read at once.
    if (order_ == Order::Page && frame.expected_level == 0) {
      wait(item, frame);
      continue;
    }
    if (!claim(item, frame.page.page)) continue;
    auto node = load_from_file(frame, tree);
    if (!node) {
      lose(item, frame.page.page, node.error());
      continue;
    }
    visit_node(item, frame, *node);
  }
  stack_.clear();
}

void CheckWalk::check_count(size_t item) {
  const Item& it = items_[item];
  // An engine tree has no descriptor count to compare with, and a tree that lost pages may fall
  // short of its count for that reason alone.
  if (it.expected && it.complete && it.entries != *it.expected) {
    problem(item, std::nullopt,
            std::format("holds {} entries where its descriptor counts {}", it.entries, *it.expected));
  }
}

void CheckWalk::adopt_collected() {
  for (Item& found : collected_) items_.push_back(std::move(found));
  collected_.clear();
}

// Every tree node passes here before it is read. In a file of 100 pages, 1 to 99 are accepted.
// Marking before reading also ends cycles: a branch that refers back to an ancestor meets a page
// already marked.
bool CheckWalk::claim(size_t item, PageNo page) {
  if (page == 0 || page >= page_count_) {
    lose(item, page, outside_message());
    return false;
  }
  if (pages_.test(page)) {
    lose(item, page, "is used twice");
    return false;
  }
  pages_.set(page);
  return true;
}

// The node the frame names, read and opened from the file, then checked
// against what its parent says of it.
Result<NodePtr> CheckWalk::load_from_file(const Frame& frame, TreeId tree) {
  TAMSOR_ASSIGN_OR_RETURN(NodePtr node, read_node(pager_, frame.page));
  const bool check_level = frame.expected_level.has_value();
  if (const char* m =
          node_parent_problem(*node, frame.page.commit, tree, check_level, frame.expected_level.value_or(0)))
    return fail(pager_.page_error(frame.page.page, m));
  return node;
}

void CheckWalk::visit_node(size_t item, const Frame& frame, const NodePtr& node) {
  ++report_.pages_checked;
  const Node& n = *node;
  check_keys(item, frame.page.page, n, frame.lower ? std::optional(frame.lower.key()) : std::nullopt,
             frame.upper ? std::optional(frame.upper.key()) : std::nullopt);
  if (n.is_leaf()) {
    check_leaf_entries(item, frame.page.page, n);
    return;
  }
  const uint32_t keys = uint32_t(n.count());
  // A branch with n keys has n + 1 children. With keys k0 and k1 they cover [lower, k0), [k0, k1)
  // and [k1, upper), the outer bounds being inherited from the frame. Pushed left to right, they
  // are popped right to left.
  for (uint32_t i = 0; i <= keys; ++i) {
    Frame child;
    child.lower = i == 0 ? frame.lower : Separator{node, i - 1};
    child.page = n.child_ref(i);
    child.expected_level = uint8_t(n.level - 1);
    child.upper = i == keys ? frame.upper : Separator{node, i};
    stack_.push_back(std::move(child));
  }
}

// A loaded node's keys ascend strictly (the page checks refuse any other
// order), so its first and last keys stand for all of them.
void CheckWalk::check_keys(size_t item, PageNo p, const Node& n, std::optional<ByteView> lower,
                           std::optional<ByteView> upper) {
  if (n.count() == 0) return;
  // A key equal to the lower separator belongs here, while one equal to the upper separator
  // belongs to the next child and is a fault.
  if ((lower && bytes_less(n.key(0), *lower)) || (upper && !bytes_less(n.key(n.count() - 1), *upper))) {
    problem(item, p, "holds a key outside the separators on its path");
  }
}

void CheckWalk::check_leaf_entries(size_t item, PageNo p, const Node& n) {
  items_[item].entries += n.count();
  for (size_t i = 0; i < n.count() && !gave_up_; ++i) check_leaf_entry(item, n, p, i);
}

void CheckWalk::wait(size_t item, const Frame& frame) {
  WaitingLeaf leaf;
  leaf.page = frame.page;
  // An offset rather than a pointer, because separators_ may move as it grows.
  leaf.separators_at = separators_.size();
  leaf.item = uint32_t(item);
  if (frame.lower) {
    ByteView key = frame.lower.key();
    separators_.insert(separators_.end(), key.begin(), key.end());
    leaf.lower_size = uint32_t(key.size());
    leaf.has_lower = true;
  }
  if (frame.upper) {
    ByteView key = frame.upper.key();
    separators_.insert(separators_.end(), key.begin(), key.end());
    leaf.upper_size = uint32_t(key.size());
    leaf.has_upper = true;
  }
  waiting_.push_back(leaf);
  // This can run in the middle of a tree's walk. That works because trees are addressed by index
  // while items_ grows, and reading the leaves leaves stack_ alone.
  if (waiting_.size() * sizeof(WaitingLeaf) + separators_.size() >= waiting_limit_bytes_) read_waiting_leaves();
}

void CheckWalk::read_waiting_leaves() {
  std::sort(waiting_.begin(), waiting_.end(),
            [](const WaitingLeaf& a, const WaitingLeaf& b) { return a.page.page < b.page.page; });
  // With 4096-byte pages the limit of 256 KiB allows 64 leaves in a read; a page larger than the
  // limit is read alone.
  const uint64_t most = std::max<uint64_t>(1, kLeafReadBytes / pager_.page_size());
  for (size_t begin = 0; begin < waiting_.size() && !gave_up_;) {
    size_t end = begin + 1;
    // Two leaves that name the same page differ by 0, not 1, so they fall into separate runs and
    // the second one's claim finds the page used.
    while (end < waiting_.size() && end - begin < most && waiting_[end].page.page == waiting_[end - 1].page.page + 1)
      ++end;
    read_adjacent_leaves(std::span(waiting_).subspan(begin, end - begin));
    begin = end;
  }
  // Cleared only after the last run, since the leaves' offsets point into separators_ until then.
  waiting_.clear();
  separators_.clear();
  adopt_collected();
  read_waiting_runs();
}

void CheckWalk::read_waiting_runs() {
  std::sort(waiting_runs_.begin(), waiting_runs_.end(),
            [](const WaitingRun& a, const WaitingRun& b) { return a.ref.first < b.ref.first; });
  for (const WaitingRun& run : waiting_runs_) {
    if (gave_up_) break;
    auto value = read_overflow(pager_, run.ref, items_[run.item].tree_id);
    if (!value) {
      problem(run.item, first_unreadable_page(run.ref), value.error());
      break;
    }
    report_.pages_checked += run.ref.pages;
  }
  waiting_runs_.clear();
}

// Waiting leaves on adjacent pages, read with one call. A leaf that does not
// open from that read (or a read that fails) is read again by itself, which
// gives its fault the message a walk in tree order gives.
void CheckWalk::read_adjacent_leaves(std::span<const WaitingLeaf> run) {
  // The whole run is claimed before the read, which keeps the read inside the file. A refused page
  // has already made the walk give up, so the leaves after it need no reading.
  for (const WaitingLeaf& leaf : run) {
    if (!claim(leaf.item, leaf.page.page)) return;
  }
  // The separators lie anywhere in their buffer: fetched while the read runs.
  for (const WaitingLeaf& leaf : run) {
    const uint8_t* at = separators_.data() + leaf.separators_at;
    __builtin_prefetch(at);
    __builtin_prefetch(at + leaf.lower_size + leaf.upper_size);
  }
  const uint64_t ps = pager_.page_size();
  const size_t bytes = size_t(run.size() * ps);
  if (batch_.size() < bytes) batch_.resize(bytes);
  auto batch_read = pager_.read_pages_at(run.front().page.page, MutableByteView(batch_.data(), bytes));
  if (!batch_read && batch_read.error().code() == ErrorCode::Io) {
    // Which page of the run failed is not known; reading them again one by
    // one would hide the error whenever the disk answers the second time.
    std::optional<PageNo> page;
    if (run.size() == 1) page = run.front().page.page;
    problem(run.front().item, page, batch_read.error());
    return;
  }
  const bool read = batch_read.has_value();
  for (size_t r = 0; r < run.size() && !gave_up_; ++r) {
    const WaitingLeaf& leaf = run[r];
    const TreeId tree = items_[leaf.item].tree_id;
    NodePtr node;
    if (read) node = open_leaf(leaf, tree, ByteView(batch_.data() + r * ps, ps));
    if (!node) {
      auto single = load_from_file(frame_of(leaf), tree);
      if (!single) {
        lose(leaf.item, leaf.page.page, single.error());
        continue;
      }
      node = std::move(*single);
    }
    ++report_.pages_checked;
    const uint8_t* separators = separators_.data() + leaf.separators_at;
    std::optional<ByteView> lower, upper;
    if (leaf.has_lower) lower = ByteView(separators, leaf.lower_size);
    if (leaf.has_upper) upper = ByteView(separators + leaf.lower_size, leaf.upper_size);
    check_keys(leaf.item, leaf.page.page, *node, lower, upper);
    check_leaf_entries(leaf.item, leaf.page.page, *node);
  }
}

// The checks read_node and load_from_file make, on a page already read; none
// when any of them fails.
NodePtr CheckWalk::open_leaf(const WaitingLeaf& leaf, TreeId tree, ByteView bytes) const {
  // Copied because the node takes over its page bytes, while batch_ is overwritten by the next
  // run.
  PageBytes page = page_buffer_copy(bytes);
  PageSeal::Opened opened = pager_.seal().open(leaf.page.page, page);
  // The tag has to match the one in the parent's reference: a page that opens by itself may still
  // not be the one the parent means. The header is read only after both tests pass.
  if (!opened.opened || opened.tag != leaf.page.tag) return {};
  NodeHeader header = read_node_header(page.data());
  if (node_form_of(page[node_page::kKind], header.level, &header.form)) return {};
  auto node = validate_node_page(std::move(page), header);
  if (!node) return {};
  if (node_parent_problem(**node, leaf.page.commit, tree, true, 0)) return {};
  return std::move(*node);
}

// The frame of a waiting leaf, for a load in the way a walk in tree order
// makes it (its separators are not needed there).
CheckWalk::Frame CheckWalk::frame_of(const WaitingLeaf& leaf) { return Frame{{}, leaf.page, uint8_t(0), {}}; }

void CheckWalk::check_leaf_entry(size_t item, const Node& n, PageNo p, size_t i) {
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
  // The run's pages are all marked before its value is read. The test q < ref.first catches a sum
  // that wraps past the largest page number.
  for (uint64_t k = 0; k < ref.pages; ++k) {
    PageNo q = ref.first + k;
    if (q == 0 || q >= page_count_ || q < ref.first) {
      // Uses problem and not lose: the entry itself was counted, so the tree's count can still be
      // compared. lost_pages_ is set here because the rest of the run stays unmarked.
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
  // The engine trees' values are needed at once, since they name further trees and runs; a named
  // tree's value is read only to verify it and can wait.
  if (order_ == Order::Page && items_[item].tree_id >= kFirstNamedTreeId) {
    waiting_runs_.push_back(WaitingRun{ref, uint32_t(item)});
    if (waiting_runs_.size() * sizeof(WaitingRun) >= waiting_limit_bytes_) read_waiting_runs();
    return;
  }
  auto value = read_overflow(pager_, ref, items_[item].tree_id);
  if (!value) {
    // The run's pages are all marked by now, so an unreadable value leaves none of them to the
    // leak sweep.
    problem(item, first_unreadable_page(ref), value.error());
    return;
  }
  report_.pages_checked += ref.pages;
  check_engine_tree_entry(item, entry->key, *value);
}

// The first page of a run that does not open by itself, or the run's first.
PageNo CheckWalk::first_unreadable_page(const OverflowRef& ref) const {
  for (uint64_t k = 0; k < ref.pages; ++k) {
    if (!pager_.read_run(ref.first + k, 1)) return ref.first + k;
  }
  return ref.first;
}

void CheckWalk::check_engine_tree_entry(size_t item, ByteView key, ByteView value) {
  switch (items_[item].tree_id) {
    case kCatalogTreeId: {
      auto descriptor = TreeDescriptor::decode(value);
      if (!descriptor) {
        problem(item, std::nullopt, descriptor.error());
        return;
      }
      Item found;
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
      // A multiple of 12 keeps both loads of each step below inside the value: 36 bytes make 3
      // runs, an empty value none.
      if (value.size() % 12 != 0) {
        problem(item, std::nullopt, "a retained tree value is not a list of runs");
        return;
      }
      CommitId commit = load_be64(key.data());
      // The group's runs are still taken after this problem, so that in tree order their pages are
      // not reported as leaked as well.
      if (commit > report_.commit_id) {
        problem(item, std::nullopt, std::format("holds a group of commit {}, newer than the commit checked", commit));
      }
      for (size_t at = 0; at < value.size(); at += 12) {
        retained_runs_.push_back(Run{load_le(value.data() + at, 8), load_le(value.data() + at + 8, 4)});
      }
      return;
    }
    default: return;
  }
}

void CheckWalk::account_list(const std::vector<Run>& runs, std::string_view label) {
  for (const Run& run : runs) {
    const bool wraps = run.first + run.count < run.first;
    // In a file of 100 pages, a run of 2 at page 98 ends at 100 and fits, while a run of 3 does
    // not. The wrap is tested separately because a wrapped sum could look small enough.
    if (run.count == 0 || wraps || run.first + run.count > page_count_) {
      report_.add_formatted_problem(run.first, label,
                                    std::format("a run of {} pages lies outside the file", run.count));
      continue;
    }
    for (PageNo q = run.first; q < run.first + run.count; ++q) {
      if (q == 0) {
        report_.add_formatted_problem(q, label, outside_message());
      } else if (pages_.test(q)) {
        // The set already holds the marks of the trees and of earlier runs, so this finds a page
        // that is both free and in use, as well as one listed twice or in both lists.
        report_.add_formatted_problem(q, label, "is used twice");
      } else {
        pages_.set(q);
      }
    }
  }
}

Result<CheckReport> check_database_in_order(CheckWalk::Order order, const std::shared_ptr<Instance>& instance,
                                            std::shared_ptr<const OpenedSchema> schema) {
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> snapshot, ReadTxn::begin(instance, std::move(schema)));
  CheckReport report;
  report.commit_id = snapshot->commit();
  report.page_count = snapshot->record().page_count;
  auto walk = std::make_unique<CheckWalk>(*snapshot, report, order);
  if (!walk->walk_trees()) {
    // A fault: walk again in tree order, which lists every fault where the
    // trees meet it.
    std::vector<CheckProblem> read_faults = walk->take_read_faults();
    // The first walk left no problems in the report but did count pages; without the reset they
    // would be counted twice.
    report.pages_checked = 0;
    walk = std::make_unique<CheckWalk>(*snapshot, report, CheckWalk::Order::Tree);
    walk->walk_trees();
    // A read that failed once stays a problem, even when the second walk
    // read the page whole; one that failed again is listed once, where the
    // second walk met it.
    std::erase_if(read_faults, [&](const CheckProblem& fault) {
      // A fault of a read over several pages names no page, so its message and tree alone decide
      // the match.
      return std::ranges::any_of(report.problems, [&](const CheckProblem& met) {
        return met.message == fault.message && met.tree == fault.tree && (!fault.page || met.page == fault.page);
      });
    });
    report.problems.insert(report.problems.begin(), std::make_move_iterator(read_faults.begin()),
                           std::make_move_iterator(read_faults.end()));
  }
  check_objects(*snapshot, report);
  walk->account_runs();
  walk->sweep_leaks();
  return report;
}

}  // namespace tamsor
