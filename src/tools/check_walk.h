// The page walk of the check: every tree the published commit reaches, the
// entries of the engine's own trees, the free and retained runs, and the
// sweep for pages that nothing accounts for.
//
// Nodes are read from the file itself, never from the node cache: a page
// damaged on disk after it was cached must still be found.
//
// The walk goes in one of two orders. In tree order it takes every page depth
// first and reports each fault where it meets it: the order in which a
// report lists its problems. In page order it walks the branches the same way
// but sets the leaves aside, then reads them sorted by page number, a run of
// adjacent pages with one read. Trees whose pages lie all over the file are
// then read almost front to back instead of page by page at random, which
// costs the system far less. A walk in page order cannot list faults in tree
// order, so it gives up at the first fault it meets; the check then walks
// again in tree order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "format/node.h"
#include "format/page_ref.h"
#include "tools/check.h"
#include "tools/page_set.h"

namespace tamsor {

class Pager;
class ReadTxn;

class CheckWalk {
 public:
  enum class Order : uint8_t { Tree, Page };
  // A walk in page order reads the leaves it set aside once they and their
  // separators come to this much memory, and at the end. The more leaves
  // wait, the longer the runs of adjacent pages and the fewer the jumps; a
  // 1 GiB file of small pages waits here whole.
  static constexpr uint64_t kWaitingLimitBytes = uint64_t(64) << 20;

  // The walk adds its problems and pages_checked to `report`.
  CheckWalk(ReadTxn& snapshot, CheckReport& report, Order order, uint64_t waiting_limit_bytes = kWaitingLimitBytes);

  // Walks every tree the commit reaches and checks the entries of the
  // engine's trees. False when a walk in page order met a fault and gave up:
  // it then added no problem, and the walk is to be thrown away.
  bool walk_trees();
  // The reads the system failed while a walk in page order ran, as problems:
  // a walk in tree order may read those pages whole, yet a disk that
  // returned an error is not sound.
  std::vector<CheckProblem> take_read_faults() { return std::move(read_faults_); }
  // The free and retained runs, against the pages the trees use.
  void account_runs();
  // The pages that nothing accounts for.
  void sweep_leaks();

 private:
  struct Item {
    std::optional<uint64_t> expected;  // the descriptor's entry count; none for the engine trees
    std::string label;
    TreeId tree_id = 0;
    PageRef root;
    uint64_t entries = 0;   // met in its leaves so far
    bool complete = true;   // no page of it was lost
  };
  // A separator held in place in the branch it was read from.
  struct Separator {
    NodePtr node;  // none: no separator
    uint32_t index = 0;
    ByteView key() const { return node->key(index); }
    explicit operator bool() const { return bool(node); }
  };
  struct Frame {
    Separator lower;  // included
    PageRef page;
    std::optional<uint8_t> expected_level;
    Separator upper;  // excluded
  };
  // A leaf set aside by a walk in page order, with copies of its separators
  // in separators_: a few bytes to keep, where its parent would be a page.
  struct WaitingLeaf {
    PageRef page;
    uint64_t separators_at = 0;  // the lower separator, then the upper one
    uint32_t lower_size = 0;
    uint32_t upper_size = 0;
    uint32_t item = 0;
    bool has_lower = false;
    bool has_upper = false;
  };
  // An overflow run of a named tree, whose value nothing but its own checks
  // reads: a walk in page order reads such runs sorted by page number too.
  struct WaitingRun {
    OverflowRef ref;
    uint32_t item = 0;
  };
  struct Run {
    PageNo first = 0;
    uint64_t count = 0;
  };

  void problem(size_t item, std::optional<PageNo> page, std::string message);
  // The problem of an error; a walk in page order keeps a read error aside.
  void problem(size_t item, std::optional<PageNo> page, const Error& error);
  // A problem that leaves pages of the item unreached.
  void lose(size_t item, PageNo page, std::string message);
  void lose(size_t item, PageNo page, const Error& error);
  void keep_read_fault(size_t item, std::optional<PageNo> page, const Error& error);
  std::string outside_message() const;

  void walk_item(size_t item);
  void check_count(size_t item);
  void adopt_collected();
  // Marks a page as met; false, after its problem, when it lies outside the
  // file or was met before.
  bool claim(size_t item, PageNo page);
  Result<NodePtr> load_from_file(const Frame& frame, TreeId tree);
  void visit_node(size_t item, const Frame& frame, const NodePtr& node);
  void check_keys(size_t item, PageNo p, const Node& n, std::optional<ByteView> lower, std::optional<ByteView> upper);
  void check_leaf_entries(size_t item, PageNo p, const Node& n);

  void wait(size_t item, const Frame& frame);
  void read_waiting_leaves();
  void read_adjacent_leaves(std::span<const WaitingLeaf> run);
  NodePtr open_leaf(const WaitingLeaf& leaf, TreeId tree, ByteView bytes) const;
  void read_waiting_runs();
  static Frame frame_of(const WaitingLeaf& leaf);

  void check_leaf_entry(size_t item, const Node& n, PageNo p, size_t i);
  PageNo first_unreadable_page(const OverflowRef& ref) const;
  void check_engine_tree_entry(size_t item, ByteView key, ByteView value);
  void account_list(const std::vector<Run>& runs, std::string_view label);

  ReadTxn& snapshot_;
  CheckReport& report_;
  const Pager& pager_;
  const Order order_;
  const uint64_t waiting_limit_bytes_;
  const uint64_t page_count_;
  PageSet pages_;
  bool lost_pages_ = false;
  bool gave_up_ = false;
  std::vector<Item> items_;
  std::vector<Item> collected_;
  std::vector<Frame> stack_;
  std::vector<WaitingLeaf> waiting_;
  std::vector<uint8_t> separators_;
  std::vector<WaitingRun> waiting_runs_;
  std::vector<uint8_t> batch_;  // adjacent leaves as one read brings them
  std::vector<Run> free_runs_;
  std::vector<Run> retained_runs_;
  std::vector<CheckProblem> read_faults_;
};

// The whole check with its first walk in `order`: page order falls back to
// tree order when it meets a fault (what check_database does), tree order
// never changes.
Result<CheckReport> check_database_in_order(CheckWalk::Order order, const std::shared_ptr<Instance>& instance,
                                            std::shared_ptr<const OpenedSchema> schema);

}  // namespace tamsor
