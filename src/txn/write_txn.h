// The write transaction: the one writer of an instance. It starts from the
// published commit and keeps every change in memory, as dirty nodes of the
// trees it opened, until the commit writes them; nothing the published
// commit reaches is modified. It offers the read operations of TreeStore
// over its own state, put, delete and drop of whole trees, the repack and
// relocation of compaction, and values that the object layer stages for the
// commit to store. Every change to a tree goes through it by the tree's
// name: the roots of its trees and its space map are its own, so that what
// the commit must write is decided here, where the changes are made.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/allocation_failure.h"
#include "btree/repack.h"
#include "btree/tree.h"
#include "format/commit_record.h"
#include "instance/instance.h"
#include "space/space_map.h"
#include "txn/commit_cache.h"
#include "txn/free_space.h"
#include "txn/tree_store.h"

namespace tamsor {

struct OpenedSchema;
struct ObjectScratch;

enum class DeleteMode : uint8_t {
  IfPresent = 0,      // look first; an absent key copies nothing
  Unconditional = 1,  // copies the path to the key's leaf even when absent
  WithVisitor = 2,    // the visitor sees the value before it goes
};

class WriteTxn final : public TreeStore {
 public:
  static Result<std::unique_ptr<WriteTxn>> begin(const std::shared_ptr<Instance>& instance,
                                                 std::shared_ptr<const OpenedSchema> schema = nullptr);
  // Dropping an uncommitted transaction loses its changes and gives the
  // instance back the free-space state it took.
  ~WriteTxn() override;
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  // The longest key (primary key, index entry key, tree name) of the file.
  size_t key_limit() const;
  // Error::InvalidArgument when the key is longer than the file's keys may
  // be (key_too_long_error). Every tree write refuses such a key with this
  // error before it changes anything; a layer above that must know a key
  // fits before its own first write asks here.
  Status check_key_length(ByteView key) const;

  // The tree writes, each run as one operation (run_operation). Each refuses
  // (a tree name or key that does not fit, a value too long, the caller's
  // callback refusing) before it changes an entry, and a callback refuses
  // only before it changes anything itself; any other failure may leave the
  // tree half changed, or is a write on an instance a failed sync has
  // poisoned (Error::SyncFailed), and spoils the transaction: it can then
  // only be dropped.
  //
  // Whether the key was new. With `on_replace`, the tree is marked changed,
  // and a stored value is replaced only once `on_replace` has accepted it.
  Result<bool> put_in_tree(ByteView name, ByteView key, ByteView value, bool replace,
                           std::function<Status(ByteView)> on_replace = nullptr);
  // A put or delete drops a value staged under the key (set_pending) once
  // its write is done.
  Status put(ByteView name, ByteView key, ByteView value);
  // Whether a value was there (stored, or staged and now dropped).
  Result<bool> delete_key(ByteView name, ByteView key, DeleteMode mode);
  Result<bool> delete_in_tree(ByteView name, ByteView key, DeleteMode mode, const ValueVisitor& visitor = nullptr);
  // Rewrites the value of the key in place through `rewrite`, which sees the
  // stored value; `output` receives the new one. Whether the key was there.
  // The key's length is the caller's to check.
  Result<bool> update_in_tree(ByteView name, ByteView key, std::vector<uint8_t>& output, const RewriteFn& rewrite);
  // Removes a whole tree, its staged values and its pages; whether it
  // existed.
  Result<bool> drop_tree(ByteView name);

  // Tree maintenance (compaction), which changes no key or value: the fill
  // of a tree as the base commit stored it (none when the tree does not
  // exist, is empty, or was changed here); the tree rebuilt into full nodes
  // on pages allocated now; and its node pages and overflow runs at or past
  // `target` moved to free pages below it, where free pages allow (the
  // pages vacated).
  Result<std::optional<TreeFill>> measure_stored_tree(ByteView name);
  Status repack_tree(ByteView name);
  Result<uint64_t> relocate_tree(ByteView name, PageNo target);

  // Stages a value for the commit to store (replacing an earlier one).
  void set_pending(std::string_view name, ByteView key, ByteView value);
  // Moves the staged values of one tree into it.
  Status store_pending(std::string_view name);
  Status store_pending_values();

  Result<std::optional<std::vector<uint8_t>>> get(ByteView name, ByteView key) override;
  Result<bool> visit(ByteView name, ByteView key, const ValueVisitor& visitor) override;
  Result<std::optional<Cursor>> range(ByteView name, KeyBound lower, KeyBound upper, bool reverse) override;
  Result<uint64_t> count(ByteView name) override;
  Result<TreeWalk> scan(ByteView name) override;
  Error corrupted(std::string message) const override;
  Result<bool> schema_equals(ByteView bytes) override;

  // Consume the transaction: an immediate commit waits for the disk; a
  // deferred one leaves durability to the sync thread, the next immediate
  // commit, sync or close.
  static Status commit(std::unique_ptr<WriteTxn> txn);
  static Status commit_deferred(std::unique_ptr<WriteTxn> txn);

  // Runs one operation (a tree write, a drop, an object stored, updated or
  // deleted, a batch of objects) as a whole, under the one rule of what a
  // failure leaves (Error::is_refusal): an error that is a refusal leaves
  // the transaction usable, and any other spoils it, whichever call failed,
  // since it may strike between two writes, or after something was decided
  // from a read that failed. So an operation refuses only before it changes
  // anything, or after it has put back what it changed, and reports any
  // later error that would read as a refusal as a failure instead. A batch
  // of objects is the one operation that keeps changes made before its
  // refusal: it stores its objects one by one, each an operation of its own,
  // so a refused object leaves those stored before it in the transaction,
  // each whole, and the ones after it are not tried. An operation that runs
  // out of memory is a failure like any other.
  template <typename Operation>
  std::invoke_result_t<Operation&> run_operation(Operation&& operation) {
    std::invoke_result_t<Operation&> result = contain_allocation_failure(operation);
    if (!result && !result.error().is_refusal()) failed_ = true;
    return result;
  }

  bool failed() const { return failed_; }
  // The value staged under the key of the tree, or nullptr.
  const std::vector<uint8_t>* pending_value(ByteView name, ByteView key) const;
  CommitId commit_id() const { return commit_id_; }
  const std::shared_ptr<Instance>& instance() const { return instance_; }
  const std::shared_ptr<const OpenedSchema>& schema() const { return schema_; }
  // A new schema has not been compared with the stored one yet.
  void set_schema(std::shared_ptr<const OpenedSchema> schema) {
    schema_ = std::move(schema);
    schema_checked_ = false;
  }
  // Whether the schema layer has compared the opened schema with the stored
  // one in this transaction.
  bool schema_checked() const { return schema_checked_; }
  void note_schema_checked() { schema_checked_ = true; }
  // The object layer's reusable buffers, kept for the transaction's life;
  // nullptr until the object layer hands some over.
  ObjectScratch* scratch() const { return scratch_.get(); }
  void keep_scratch(std::shared_ptr<ObjectScratch> scratch) { scratch_ = std::move(scratch); }
  const NodeStore& store() const { return store_; }
  // The file's page count as this transaction leaves it, and the pages of
  // it that are free.
  uint64_t page_count() const { return space_->page_count(); }
  uint64_t free_page_count() const { return space_->free_page_count(); }
  // Reads this transaction's nodes through a cache of its own instead of the
  // one the instance shares: long walks (compaction) then neither contend
  // for the shared cache's mutex with readers nor push their nodes out.
  void use_node_cache(std::shared_ptr<NodeCache> cache) { store_.nodes = std::move(cache); }
  // Every tree name the catalog holds, in key order, the engine's own
  // NUL-prefixed names included; the trees this transaction created or
  // dropped enter the catalog at the commit.
  Result<std::vector<std::string>> catalog_tree_names() const;
  // Tree maintenance on the engine's own trees (the catalog, the free tree
  // and the retained tree): moves their pages that lie at or past `target`
  // to free pages below it, and returns the pages vacated. The commit
  // rewrites the three trees after its other work.
  Result<uint64_t> relocate_engine_trees(PageNo target);
  // Replaces the key block the commit writes into its record (the base
  // commit's until then).
  void replace_key_block(const std::array<uint8_t, kKeyBlockSize>& block) { key_block_ = block; }

 private:
  // The commit (the transaction's last step) is the one caller of the
  // operations that follow, up to the transaction's own state: it reaches
  // the free space only through them. Tests build what no write makes
  // through their peer.
  friend class CommitWriter;
  friend class WriteTxnTestPeer;

  // What the commit reads of the transaction: the state it began from, the
  // slot and order of the record write chosen then, and the next tree id.
  const PublishedState& base() const { return base_; }
  // The header area as it was read when the transaction began.
  ByteView base_head() const { return base_head_; }
  CommitId durable_commit_id() const { return durable_record_.commit_id; }
  const SlotChoice& record_slot() const { return slot_; }
  TreeId next_tree_id() const { return next_tree_id_; }
  // Writes out every tree whose catalog entry the commit rewrites (changed),
  // children first, and rewrites its catalog entry, or removes it for a
  // dropped tree; the transaction holds none of their roots afterwards.
  Status write_changed_trees(std::vector<WrittenNode>& written);
  // The retained-tree keys of the groups the begin released.
  const std::vector<std::array<uint8_t, kRetainedKeySize>>& released_group_keys() const {
    return retained_to_delete_;
  }
  // The commit starts rewriting the free tree and the retained tree: the
  // space map stops giving freed pages back to the free extents, and what
  // the free tree holds passes to the commit. From here on a drop hands the
  // instance no free extents.
  FreeExtentMap begin_allocator_rewrite();
  // The not-durable group cache taken at begin, for the commit to hand on;
  // a drop no longer gives it back.
  std::optional<NotDurableGroups> take_not_durable_groups();
  // The commit's writes to the engine's own trees, `tree` being one of
  // kCatalogTreeId, kFreeTreeId and kRetainedTreeId.
  Status put_engine_entry(TreeId tree, ByteView key, ByteView value);
  Status remove_engine_entry(TreeId tree, ByteView key, bool lookup_first);
  // Writes the three engine trees out, children first, and sets their roots
  // in `record`; the transaction holds none of them afterwards.
  Status write_engine_roots(CommitRecord& record, std::vector<WrittenNode>& written);
  CommitId base_commit_id() const { return base_commit_id_; }
  // The key block the commit writes into its record: the base commit's,
  // until a rekey replaces it.
  const std::array<uint8_t, kKeyBlockSize>& key_block() const { return key_block_; }

  // The free space as the commit settles it into the free tree and the
  // retained tree, and hands it on.
  //
  // Raised by every change that the free tree or the retained tree records.
  uint64_t free_space_changes() const { return space_->changes(); }
  // What the free tree, holding `held`, must change to hold the free extents
  // as they stand.
  SpaceMap::FreeExtentChanges free_tree_changes(const FreeExtentMap& held) const {
    return space_->free_extent_changes(held);
  }
  // The pages freed here that the commit retains, in runs: those written up
  // to the base's durable commit, and those written after it.
  SpaceMap::FreedRuns freed_runs_to_retain() const { return space_->freed_runs(); }
  // Pages of this commit freed while the commit rewrote the trees, once a
  // pass has settled: retained with the pages written after the durable
  // commit rather than reused by a later pass. Whether there were any.
  bool retain_pages_freed_while_settling() { return space_->retain_reusable(); }
  // The pages this transaction allocated and still holds.
  uint64_t allocated_page_count() const { return space_->allocated_count(); }
  template <typename Visit>
  void for_each_allocated_page(Visit&& visit) const {
    space_->for_each_allocated(std::forward<Visit>(visit));
  }
  // The free extents as they stand, for the next transaction to start from.
  FreeExtentMap free_extents_as_they_stand() const { return space_->copy_free_extents(); }
  // The nodes this transaction replaced that the shared cache still holds,
  // for the published commit to take out of it.
  std::span<const PageRef> replaced_cached_nodes() const { return space_->replaced_cached(); }

  // A tree the transaction has opened: its root slot and what the commit
  // writes into its catalog entry.
  struct OpenTree {
    Child root;
    TreeId tree_id = 0;
    uint64_t entry_count = 0;
    bool in_catalog = false;  // the base catalog names the tree
    bool dropped = false;
    // Set by the writes that change the catalog entry whatever became of
    // the root: a tree created or dropped, a write done.
    bool written = false;

    // Whether the commit rewrites the tree's catalog entry. A root that is
    // this transaction's copy makes it so by itself: every write copies the
    // path it descends, root first, and frees the pages it copied, before it
    // knows whether it will change anything (a callback that refuses the
    // stored value, a key that is not there). The copy is the mark, so no
    // write can leave a copied tree out of the commit.
    bool changed() const { return written || root.is_owned(); }
  };

  WriteTxn() = default;

  // The tree's entry; nullptr when it does not exist (and `create` is off).
  Result<OpenTree*> open_tree(ByteView name, bool create);

  // The steps of begin.
  Status start_from_published();
  Status load_free_extents(std::optional<FreeExtentMap> cached);
  Status release_retained_groups();
  Status release_not_durable_groups(std::optional<NotDurableGroups> groups);

  // The root slot of one of the engine's own trees.
  Child& engine_root(TreeId tree);

  Status check_instance() const;
  Result<std::optional<TreeDescriptor>> lookup_catalog(ByteView name);
  bool has_pending(ByteView name) const;
  Status free_tree_pages(Child root, TreeId tree);
  // The writes behind put_in_tree, delete_in_tree, update_in_tree and
  // drop_tree, each run as one operation.
  Result<bool> write_put(ByteView name, ByteView key, ByteView value, bool replace,
                         std::function<Status(ByteView)> on_replace);
  Result<bool> write_delete(ByteView name, ByteView key, DeleteMode mode, const ValueVisitor& visitor);
  Result<bool> write_update(ByteView name, ByteView key, std::vector<uint8_t>& output, const RewriteFn& rewrite);
  Result<bool> write_drop(ByteView name);

  // Declared first, so that it goes last: the writer is released only once
  // everything else, the free-space handover included, is done.
  WriterGuard writer_;
  std::shared_ptr<Instance> instance_;
  NodeStore store_;
  PublishedState base_;
  std::vector<uint8_t> base_head_;
  CommitRecord durable_record_;
  CommitId commit_id_ = 0;
  CommitId base_commit_id_ = 0;
  SlotChoice slot_;
  std::array<uint8_t, kKeyBlockSize> key_block_{};
  TreeId next_tree_id_ = 0;

  Child catalog_root_;
  Child free_root_;
  Child retained_root_;
  std::unique_ptr<SpaceMap> space_;
  // What the base's free tree holds, until the commit takes it over.
  FreeExtentMap tree_free_;
  std::vector<std::array<uint8_t, kRetainedKeySize>> retained_to_delete_;
  // The not-durable group cache taken at begin, and the entries of it whose
  // pages the begin released.
  std::optional<NotDurableGroups> groups_;
  NotDurableGroups released_groups_;

  std::map<std::string, OpenTree, std::less<>> trees_;
  std::map<std::string, std::map<std::string, std::vector<uint8_t>, std::less<>>, std::less<>> pending_;
  CommitCache catalog_cache_;
  std::shared_ptr<const OpenedSchema> schema_;
  bool schema_checked_ = false;
  std::shared_ptr<ObjectScratch> scratch_;
  bool failed_ = false;
};

// The two points of a commit where it confirms that no other process has
// committed since its base: before its pages, and before its record.
enum class CommitCheck : uint8_t { BeforeThePages, BeforeTheRecord };
// Runs `hook` at each of those points just before the check, for tests (an
// empty one removes it). Only while no commit runs.
void set_commit_check_hook_for_testing(std::function<void(CommitCheck)> hook);

}  // namespace tamsor
