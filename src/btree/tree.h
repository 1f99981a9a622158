// The copy-on-write B-tree of a write transaction and its readers.
//
// A tree is a root slot (a Child: a stored PageRef, an owned in-memory node,
// or none). Readers descend stored and in-memory nodes alike through NodeRef;
// writers copy every node on their path into memory (load_for_change), change
// it there, and the write-out at commit encodes the owned nodes children first
// into the pages allocated for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "btree/branch_memo.h"
#include "btree/dirty_node.h"
#include "common/error.h"
#include "format/node.h"
#include "format/page_ref.h"
#include "space/space_map.h"
#include "storage/node_store.h"

namespace tamsor {

// --- loading for readers and writers ---

// Child i of a branch as a NodeRef: an owned in-memory child is borrowed,
// a stored one loaded with the level check (one level below the branch).
// With a memo, a stored branch child is taken from it when remembered there
// (checked against the parent's expectations as a cache hit is) and
// remembered after a load.
Result<NodeRef> node_child(const NodeStore& store, const NodeRef& node, TreeId tree, size_t i,
                           BranchMemo* memo = nullptr);

// The stored node `ref` names, as an in-memory node for change. Nodes of a
// durable commit are copied out of the cache; a newer node that nobody else
// holds is taken out of the cache and taken over without a copy. Leaves come
// back in the transaction's layout.
Result<std::unique_ptr<DirtyNode>> load_dirty_node(const NodeStore& store, SpaceMap& space, const PageRef& ref,
                                                   TreeId tree, bool check_level, uint8_t level);

// Makes the node a slot names writable: an owned slot is used as it is; a
// stored one is loaded for change, given a new page and its old page freed.
Result<DirtyNode*> load_for_change(const NodeStore& store, SpaceMap& space, Child& slot, TreeId tree,
                                   bool check_level, uint8_t level);

// --- overflow runs ---

// The whole value of an overflow run, checked page by page and against the
// run check of its reference.
Result<std::vector<uint8_t>> read_overflow(const Pager& pager, const OverflowRef& ref, TreeId tree);
// Writes a value to a new run at once and returns its reference.
Result<OverflowRef> write_overflow(const NodeStore& store, SpaceMap& space, TreeId tree, ByteView value);
// Writes a value as a run at pages the caller has taken for it, from
// `first` on: max(1, ceil(length / (page size - 72))) pages, in batches of
// about 1 MiB.
Result<OverflowRef> write_overflow_at(const NodeStore& store, SpaceMap& space, TreeId tree, PageNo first,
                                      ByteView value);
// Frees every page of a run.
void free_overflow(SpaceMap& space, const OverflowRef& ref);

// --- shared results of the writers ---

// Where a full node split: just after the new entry, when it lands right
// after the entry inserted before it (Sequential); after the node's last
// entry, the new one going alone to the right (Append); or where both halves
// weigh the same (Balanced). A parent that fills up in turn splits near the
// same place when the child's split was not balanced.
enum class SplitKind : uint8_t { Sequential = 0, Append = 1, Balanced = 2 };

struct Split {
  Child right;                       // the new right sibling, on a new page
  std::vector<uint8_t> separator;    // every key of `right` is >= it, every key left behind <
  SplitKind kind = SplitKind::Balanced;
};

struct LevelResult {
  OldValue old;
  std::optional<Split> split;
};

// --- insert ---

struct PutRequest {
  ByteView key;
  ByteView value;
  // Sees the current value when the key exists and is about to be replaced.
  std::function<Status(ByteView)> on_replace;
  bool replace = true;
};

enum class PutOutcome : uint8_t { Inserted = 0, Replaced = 1, Kept = 2 };

// --- delete ---

struct DeleteRequest {
  ByteView key;
  // Sees the current value just before the entry is removed.
  std::function<Status(ByteView)> on_delete;
  // Search the highest node not yet copied read-only first, so that a
  // missing key copies nothing.
  bool lookup_first = false;
};

// --- in-place rewrite ---

enum class RewriteOutcome : uint8_t { Unchanged, Changed };
// Called with the current value and an empty output buffer; writes the new
// value into the buffer when it reports Changed.
using RewriteFn = std::function<Result<RewriteOutcome>(ByteView current, std::vector<uint8_t>& output)>;

struct UpdateResult {
  enum Kind : uint8_t { NotFound, Unchanged, Rewritten } kind = NotFound;
  OldValue old;
  std::optional<Split> split;
};

// --- write-out ---

struct WrittenNode {
  PageBytes sealed;             // the sealed page when it is not node->page (an encrypted file)
  NodePtr node;                 // decoded from the page as written, before encryption
  PageNo page = 0;
  PageTag tag{};
  // The bytes the commit writes.
  ByteView bytes() const { return sealed.empty() ? ByteView(node->page) : ByteView(sealed); }
};

class Tree {
 public:
  // (leaf, index) of the entry whose key equals `key`, or none.
  struct Found {
    NodeRef leaf;
    size_t index = 0;
  };
  static Result<std::optional<Found>> find(const NodeStore& store, TreeId tree, NodeRef root, ByteView key,
                                           BranchMemo* memo = nullptr);

  static Result<PutOutcome> put(const NodeStore& store, SpaceMap& space, TreeId tree, Child& root,
                                const PutRequest& request);
  static Result<LevelResult> insert_into_leaf(const NodeStore& store, SpaceMap& space, TreeId tree, Child& child,
                                              bool check_level, uint8_t level, const LeafValue& value,
                                              const PutRequest& request, const OverflowRef* new_run);

  // Removes a key; the root slot may become none or a lower node.
  static Result<bool> remove(const NodeStore& store, SpaceMap& space, TreeId tree, Child& root,
                             const DeleteRequest& request);

  static Result<UpdateResult> update_value(const NodeStore& store, SpaceMap& space, TreeId tree, Child& child,
                                           bool check_level, uint8_t level, ByteView key,
                                           std::vector<uint8_t>& output, const RewriteFn& rewrite);

  // Encodes and seals every owned node under `child`, children first, and
  // returns the reference its parent keeps; stored children come back as
  // they are. Nothing is written to the file: `written` collects the pages.
  static Result<PageRef> write_node(const Pager& pager, CommitId commit, TreeId tree, Child child,
                                    std::vector<WrittenNode>& written);
};

// Places a split child's separator and sibling (child i split) into its
// parent, and splits the parent in turn when it no longer fits its page.
Result<std::optional<Split>> absorb_split(SpaceMap& space, DirtyNode& branch, size_t i, Split split);

// Makes the new root above a root that split.
Status grow_root(SpaceMap& space, Child& root, Split split);

// --- split rules ---

bool split_fits(const std::vector<size_t>& sizes, size_t m, size_t capacity);
// The m with both sides within the capacity and the smallest difference,
// the first on ties; none with fewer than two entries.
std::optional<size_t> balanced_split_point(const std::vector<size_t>& sizes, size_t capacity);

struct LeafSplit {
  std::unique_ptr<DirtyNode> left;
  std::unique_ptr<DirtyNode> right;
  std::vector<uint8_t> separator;
};
Result<LeafSplit> split_leaf_by_size(const std::vector<LeafEntry>& entries, size_t page_size, LeafLayout layout);
Result<Split> split_branch(SpaceMap& space, DirtyNode& branch, size_t capacity, bool sequential, size_t position);
// The in-place rewrite's leaf step: overwrite, else remove and insert, else
// split at the balanced point.
Result<LevelResult> split_full_leaf(SpaceMap& space, DirtyNode& leaf, size_t index, ByteView key,
                                    const LeafValue& value, size_t capacity);

// Runs a rewrite and checks its result: a new value of 4 GiB or more is
// refused, as the rewrite's own refusal is, before the leaf changes.
Result<RewriteOutcome> call_rewrite(const RewriteFn& rewrite, ByteView value, std::vector<uint8_t>& output);

}  // namespace tamsor

namespace tamsor {
// The cached Node of a page the write-out has just encoded, reusing the
// dirty node's heads when its prefix is still the page's.
NodePtr node_from_written_page(PageBytes page, const NodeHeader& header, std::vector<uint32_t> heads,
                               size_t prefix_len, size_t used, size_t lowest_entry);
}  // namespace tamsor
