/*
 * Carries one write transaction from the published commit to the writing of its changed nodes.
 * begin takes the writer lock, fixes the base commit and the new commit id, and builds the space
 * map that later writes allocate from and free into. Changed trees are held in trees_, while
 * staged values wait in pending_ and are what a point read sees first. At a commit the staged
 * values have to be stored before the changed trees are written, and those before the engine's
 * roots, since each step alters what the next one writes. A transaction dropped before that gives
 * the free-space cache back.
 */
#include "txn/write_txn.h"

#include <algorithm>
#include <format>
#include <utility>

#include "btree/cursor.h"
#include "btree/repack.h"
#include "common/assert.h"
#include "format/catalog_entry.h"
#include "format/free_extent.h"
#include "format/node_layout.h"
#include "txn/tree_access.h"

namespace tamsor {
namespace {

std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An empty reference has to become a slot of kind None, because the code that uses the roots tests
// is_none() and does not look inside a stored reference.
Child root_slot(const PageRef& ref) { return ref.empty() ? Child() : Child::stored(ref); }

// Reads the free tree of the base commit into extents, checking each run.
Result<FreeExtentMap> read_free_tree(const NodeStore& store, const PageRef& root, uint64_t page_count) {
  FreeExtentMap extents;
  if (root.empty()) return extents;
  const std::string& path = store.pager->path();
  TAMSOR_ASSIGN_OR_RETURN(
      Cursor cursor, Cursor::range(store, kFreeTreeId, root, KeyBound::unbounded(), KeyBound::unbounded(), false));
  FreeExtentChecker checker(page_count);
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor.next());
    if (!item) break;
    auto extent = decode_free_entry(item->key, item->value);
    if (!extent) return fail(Error::corrupted(path, extent.error()));
    if (const char* problem = checker.admit(*extent)) return fail(Error::corrupted(path, problem));
    // The cursor runs in key order, so an extent is expected to sort after those before it. The
    // hint at the end then spares a search; a wrong hint would cost time, not correctness.
    extents.emplace_hint(extents.end(), extent->first, extent->count);
  }
  return extents;
}

Error retained_error(const std::string& path, std::string_view message) {
  return Error::corrupted(path, std::format("the retained tree: {}", message));
}

// Runs ahead of a bad one are already in the space map when this returns an error. The caller
// passes the error on, so begin fails and the map goes with the transaction.
Status add_runs(SpaceMap& space, const std::string& path, ByteView value) {
  auto runs = decode_retained_runs(value);
  if (!runs) return fail(retained_error(path, runs.error()));
  for (auto [first, count] : *runs) {
    if (const char* problem = space.add_free_run(first, count)) return fail(retained_error(path, problem));
  }
  return {};
}

}  // namespace

// The key operations, drop_tree and the reads ask here before they touch a tree, so a failed
// instance refuses them with the same error.
Status WriteTxn::check_instance() const {
  if (instance_->failed()) return fail(Error::sync_failed(instance_->path()));
  return {};
}

size_t WriteTxn::key_limit() const { return node_page::max_key_length(store().pager->page_size()); }

Status WriteTxn::check_key_length(ByteView key) const {
  const size_t limit = key_limit();
  if (key.size() <= limit) return {};
  return fail(key_too_long_error(limit, key.size()));
}

Result<std::unique_ptr<WriteTxn>> WriteTxn::begin(const std::shared_ptr<Instance>& instance,
                                                  std::shared_ptr<const OpenedSchema> schema) {
  // Taken before anything is read: without it another writer could publish a commit after the base
  // was chosen, and this transaction would build on an outdated one.
  TAMSOR_ASSIGN_OR_RETURN(WriterGuard writer, Instance::acquire_writer(instance, instance->busy_timeout()));
  // Idle reader bytes of this process go now, so that the release rules
  // below see the readers as they are.
  instance->locks().sweep_readers(std::nullopt);

  std::unique_ptr<WriteTxn> txn(new WriteTxn());
  txn->writer_ = std::move(writer);
  txn->instance_ = instance;
  txn->store_ = instance->store();
  txn->schema_ = std::move(schema);
  // Has to come before the cache test and the release steps, which compare against base_commit_id_
  // and durable_record_. If it fails, the destructor finds neither a space map nor groups and
  // leaves the shared cache alone.
  TAMSOR_TRY(txn->start_from_published());

  // The free-space state handed on by this process's last commit, when it
  // is still the published one.
  std::optional<FreeExtentMap> cached;
  std::optional<NotDurableGroups> groups;
  {
    // Both parts leave the shared state whether or not they match, so an outdated one cannot be
    // picked up later. For example, extents noted for commit 41 are discarded when the base is 42,
    // and the free tree is read instead.
    auto state = instance->free_space.lock();
    if (*state) {
      if ((*state)->extents && (*state)->extents_commit == txn->base_commit_id_)
        cached = std::move((*state)->extents);
      if ((*state)->groups && (*state)->groups_commit == txn->base_commit_id_) groups = std::move((*state)->groups);
      (*state)->extents.reset();
      (*state)->groups.reset();
    }
  }
  // The space map is made here, and both release steps add their runs to it, so this one goes
  // first.
  TAMSOR_TRY(txn->load_free_extents(std::move(cached)));
  TAMSOR_TRY(txn->release_retained_groups());
  TAMSOR_TRY(txn->release_not_durable_groups(std::move(groups)));
  return txn;
}

// The published commit this transaction starts from, the newest durable
// one, this commit's id and the slot its record goes to.
Status WriteTxn::start_from_published() {
  const std::string& path = instance_->path();
  TAMSOR_ASSIGN_OR_RETURN(base_, instance_->read_published(&base_head_));
  const CommitRecord* base = base_.published();
  if (base == nullptr) return fail(Error::internal("the published slot is empty"));
  base_commit_id_ = base->commit_id;

  // A base that is not durable names its durable commit by id, and that record must still be in a
  // slot. With base 12 and durable_id 10, the slot holding commit 10 is taken; if there is none,
  // the file is reported as corrupted.
  const CommitRecord* durable = base;
  if (base_.not_durable) {
    durable = nullptr;
    for (const auto& slot : base_.slots) {
      if (slot && slot->commit_id == base->durable_id) durable = &*slot;
    }
    if (durable == nullptr) return fail(Error::corrupted(path, "the durable commit's record is missing"));
  }
  durable_record_ = *durable;

  // The new id goes past the records in all slots, not just the published one. With slots holding
  // 10 and 12 and commit 10 published, this commit becomes 13, so it cannot share an id with a
  // record still in the file.
  CommitId newest = 0;
  for (const auto& slot : base_.slots) {
    if (slot) newest = std::max(newest, slot->commit_id);
  }
  if (newest >= kLastCommitId) return fail(Error::corrupted(path, "the file has used every transaction id it may"));
  commit_id_ = newest + 1;

  slot_ = choose_record_slot(base_, instance_->synced.copy());

  // The engine's trees start as stored references, and no page of them is loaded here. They turn
  // into owned nodes when an entry is put or removed.
  catalog_root_ = root_slot(base->catalog_root);
  free_root_ = root_slot(base->free_root);
  retained_root_ = root_slot(base->retained_root);
  key_block_ = base->key_block;
  next_tree_id_ = base->next_tree_id;
  return {};
}

// The space map, from the free extents handed on by this process's last
// commit when there are some, else from the base's free tree.
Status WriteTxn::load_free_extents(std::optional<FreeExtentMap> cached) {
  const CommitRecord& base = *base_.published();
  if (cached) {
    tree_free_ = std::move(*cached);
  } else {
    TAMSOR_ASSIGN_OR_RETURN(tree_free_, read_free_tree(store_, base.free_root, base.page_count));
  }
  // The map starts from tree_free_ and then changes with the transaction, while tree_free_ stays
  // as the base's free tree has it. That unchanged copy is what the destructor or
  // begin_allocator_rewrite hands on.
  space_ =
      std::make_unique<SpaceMap>(instance_->path(), uint32_t(store_.pager->page_size()), base.page_count,
                                 durable_record_.commit_id, commit_id_, instance_->format_version() >= 6, tree_free_);
  return {};
}

// Retained groups of commits up to the durable one whose pages no snapshot
// can reach: their runs become free, and their keys go at the commit.
Status WriteTxn::release_retained_groups() {
  const CommitRecord& base = *base_.published();
  if (base.retained_root.empty()) return {};
  const std::string& path = instance_->path();
  const CommitId d = durable_record_.commit_id;
  TAMSOR_ASSIGN_OR_RETURN(Cursor cursor, Cursor::range(store_, kRetainedTreeId, base.retained_root,
                                                       KeyBound::unbounded(), KeyBound::unbounded(), false));
  // The groups are gathered before any run is freed, because the lock query needs the whole list
  // of commits to say how far the release may go.
  std::vector<std::pair<RetainedGroupKey, std::vector<uint8_t>>> walked;
  std::vector<CommitId> commits;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor.next());
    if (!item) break;
    auto key = decode_retained_key(item->key);
    if (!key) return fail(Error::corrupted(path, key.error()));
    // Keys come in commit order, so the first one past the durable commit ends the walk. With d =
    // 10 and groups of commits 7, 9 and 12, the list becomes 7 and 9; if the query then answers 7,
    // the groups of 9 stay retained.
    if (key->commit > d) break;
    // One commit may have several keys. They are adjacent in key order, so comparing with the last
    // entry is enough to list the commit once.
    if (commits.empty() || commits.back() != key->commit) commits.push_back(key->commit);
    walked.emplace_back(*key, std::move(item->value));
  }
  if (commits.empty()) return {};
  auto newest_free = instance_->locks().newest_free_group(commits);
  if (!newest_free) return fail(instance_->lock_error(newest_free.error()));
  if (!*newest_free) return {};
  for (auto& [key, value] : walked) {
    if (key.commit > **newest_free) break;
    TAMSOR_TRY(add_runs(*space_, path, value));
    retained_to_delete_.push_back(encode_retained_key(key));
  }
  return {};
}

// Second parts of not-durable commits that no snapshot between the durable
// commit and them can reach. The transaction keeps the cache, to hand on at
// the commit or give back at a drop.
Status WriteTxn::release_not_durable_groups(std::optional<NotDurableGroups> groups) {
  if (groups) {
    const CommitId d = durable_record_.commit_id;
    // Groups up to the durable commit are the business of release_retained_groups, which has
    // already walked them in the tree. Kept here as well, their runs could be added to the space
    // map twice.
    std::erase_if(*groups, [&](const auto& item) { return item.first <= d; });
    std::vector<CommitId> commits;
    for (const auto& [c, group] : *groups) commits.push_back(c);
    if (!commits.empty()) {
      auto newest_free = instance_->locks().newest_free_group_after(d, commits);
      if (!newest_free) return fail(instance_->lock_error(newest_free.error()));
      if (*newest_free) {
        for (auto it = groups->begin(); it != groups->end() && it->first <= **newest_free;) {
          for (const PageRun& run : it->second.runs) {
            if (const char* problem = space_->add_free_run(run.first, run.count)) {
              return fail(retained_error(instance_->path(), problem));
            }
          }
          // A group covers `count` consecutive keys of the retained tree. For commit 12 with start
          // 3 and count 2, the keys (12, 3) and (12, 4) are noted for deletion.
          for (uint32_t i = 0; i < it->second.count; ++i) {
            retained_to_delete_.push_back(encode_retained_key({it->first, it->second.start + i}));
          }
          // The iterator moves on before its node is extracted; stepping from it afterwards would
          // start at an element no longer in the map. The group is kept in released_groups_ so
          // that a drop can merge it back.
          auto node = groups->extract(it++);
          released_groups_.insert(std::move(node));
        }
      }
    }
  }
  // Set only when the whole release has succeeded. After an error groups_ stays empty, and the
  // destructor has no half-released cache to give back.
  groups_ = std::move(groups);
  return {};
}

WriteTxn::~WriteTxn() {
  if (!instance_) return;
  // The instance gets back the base commit's free extents (the free tree as
  // read, without the runs released at begin, whose groups are still in
  // the retained tree) and the not-durable groups it handed out.
  const bool extents = space_ && !space_->committing();
  // begin_allocator_rewrite and take_not_durable_groups move these two parts out for the commit.
  // Once both have run there is nothing to return, and the shared state is not touched.
  if (!extents && !groups_) return;
  auto state = instance_->free_space.lock();
  const bool handed_back = run_to_end_or_out_of_memory([&] {
    if (!*state) *state = std::make_shared<FreeSpaceState>();
    if (extents) {
      (*state)->extents_commit = base_commit_id_;
      (*state)->extents = std::move(tree_free_);
    }
    if (groups_) {
      // Nothing was published: the groups released at begin are still in
      // the retained tree, and still in the cache.
      groups_->merge(released_groups_);
      (*state)->groups_commit = base_commit_id_;
      (*state)->groups = std::move(groups_);
    }
  });
  // Out of memory half way: the next writer reads the free space from the
  // file instead of a cache that may be half handed back.
  if (!handed_back) state->reset();
}

Result<std::optional<TreeDescriptor>> WriteTxn::lookup_catalog(ByteView name) {
  const uint64_t page_size = store().pager->page_size();
  if (!valid_tree_name(name, page_size)) return fail(tree_name_error(page_size));
  // Starts from the transaction's own catalog root, which may by now be an owned node with changed
  // entries, and not from the base's.
  TAMSOR_ASSIGN_OR_RETURN(NodeRef catalog, root_node(store(), kCatalogTreeId, catalog_root_));
  return catalog_cache_.lookup_tree(store(), catalog, name);
}

// Looks among the trees already opened, then in the catalog, and keeps what it finds in trees_. A
// null pointer without an error means that the tree is absent and `create` was false.
Result<WriteTxn::OpenTree*> WriteTxn::open_tree(ByteView name, bool create) {
  if (auto it = trees_.find(as_text(name)); it != trees_.end()) {
    OpenTree& tree = it->second;
    if (tree.dropped) {
      if (!create) return nullptr;
      // A tree created again after a drop gets a fresh id: if tree 5 was dropped and next_tree_id_
      // is 8, it comes back as 8. Its root and entry count were cleared by write_drop. in_catalog
      // is left as it was, so a second drop still removes the entry that the catalog holds.
      tree.tree_id = next_tree_id_++;
      tree.dropped = false;
    }
    return &tree;
  }
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> found, lookup_catalog(name));
  OpenTree tree;
  if (found) {
    tree.root = root_slot(found->root);
    tree.tree_id = found->tree_id;
    tree.entry_count = found->entry_count;
    tree.in_catalog = true;
  } else {
    if (!create) return nullptr;
    tree.tree_id = next_tree_id_++;
    tree.written = true;
  }
  auto [it, inserted] = trees_.emplace(std::string(as_text(name)), std::move(tree));
  return &it->second;
}

Result<bool> WriteTxn::put_in_tree(ByteView name, ByteView key, ByteView value, bool replace,
                                   std::function<Status(ByteView)> on_replace) {
  return run_operation([&] { return write_put(name, key, value, replace, std::move(on_replace)); });
}

Result<bool> WriteTxn::write_put(ByteView name, ByteView key, ByteView value, bool replace,
                                 std::function<Status(ByteView)> on_replace) {
  TAMSOR_TRY(check_instance());
  TAMSOR_TRY(check_key_length(key));
  if (value.size() >= kValueLengthLimit) {
    return fail(Error::invalid_argument(std::format("a value is less than 4 GiB long, not {} bytes", value.size())));
  }
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, true));
  if (tree == nullptr) return fail(Error::internal("a tree was not created"));
  PutRequest request;
  request.key = key;
  request.value = value;
  request.replace = replace;
  // A replace callback implies replacing, even when the caller passed `replace` as false.
  if (on_replace) {
    request.replace = true;
    request.on_replace = std::move(on_replace);
  }
  TAMSOR_ASSIGN_OR_RETURN(PutOutcome outcome, Tree::put(store(), *space_, tree->tree_id, tree->root, request));
  // Only a new key raises the count. The other outcomes leave it alone and return false, but they
  // too mark the tree as written.
  if (outcome == PutOutcome::Inserted) ++tree->entry_count;
  tree->written = true;
  return outcome == PutOutcome::Inserted;
}

Status WriteTxn::put(ByteView name, ByteView key, ByteView value) {
  // A staged value for the same key must not survive this write: visit would show it in place of
  // the new value, and store_pending would later write it over the new one.
  TAMSOR_TRY(put_in_tree(name, key, value, true));
  // Dropped only once the write is done, so that a refused one leaves it.
  if (auto it = pending_.find(as_text(name)); it != pending_.end()) it->second.erase(std::string(as_text(key)));
  return {};
}

Result<bool> WriteTxn::delete_key(ByteView name, ByteView key, DeleteMode mode) {
  TAMSOR_ASSIGN_OR_RETURN(bool removed, delete_in_tree(name, key, mode));
  // The staged value goes as well, or visit would still find the key and store_pending would bring
  // it back. A key that was only staged also counts as deleted. If the delete in the tree fails,
  // this is not reached and the staged value stays.
  bool had_pending = false;
  if (auto it = pending_.find(as_text(name)); it != pending_.end()) {
    had_pending = it->second.erase(std::string(as_text(key))) > 0;
  }
  return removed || had_pending;
}

Result<bool> WriteTxn::delete_in_tree(ByteView name, ByteView key, DeleteMode mode, const ValueVisitor& visitor) {
  return run_operation([&] { return write_delete(name, key, mode, visitor); });
}

Result<bool> WriteTxn::write_delete(ByteView name, ByteView key, DeleteMode mode, const ValueVisitor& visitor) {
  TAMSOR_TRY(check_instance());
  TAMSOR_TRY(check_key_length(key));
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, false));
  if (tree == nullptr) return false;
  DeleteRequest request;
  request.key = key;
  switch (mode) {
    // Costs a separate descent, but an absent key ends here, before Tree::remove runs and without
    // the tree being marked as written.
    case DeleteMode::IfPresent: {
      TAMSOR_ASSIGN_OR_RETURN(NodeRef root, root_node(store(), tree->tree_id, tree->root));
      if (root.empty()) return false;
      TAMSOR_ASSIGN_OR_RETURN(auto found, Tree::find(store(), tree->tree_id, root, key));
      if (!found) return false;
      break;
    }
    // Written whether or not the key is there, an empty tree included.
    case DeleteMode::Unconditional: tree->written = true; break;
    case DeleteMode::WithVisitor:
      request.lookup_first = true;
      request.on_delete = visitor;
      break;
  }
  TAMSOR_ASSIGN_OR_RETURN(bool removed, Tree::remove(store(), *space_, tree->tree_id, tree->root, request));
  if (!removed) return false;
  // Lowered only after a removal was reported, which keeps it in step with the tree; count()
  // returns this number without walking the entries.
  --tree->entry_count;
  tree->written = true;
  return true;
}

Result<bool> WriteTxn::update_in_tree(ByteView name, ByteView key, std::vector<uint8_t>& output,
                                      const RewriteFn& rewrite) {
  return run_operation([&] { return write_update(name, key, output, rewrite); });
}

Result<bool> WriteTxn::write_update(ByteView name, ByteView key, std::vector<uint8_t>& output,
                                    const RewriteFn& rewrite) {
  TAMSOR_TRY(check_instance());
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, false));
  if (tree == nullptr || tree->root.is_none()) return false;
  TAMSOR_ASSIGN_OR_RETURN(UpdateResult updated, Tree::update_value(store(), *space_, tree->tree_id, tree->root, false,
                                                                   0, key, output, rewrite));
  if (updated.kind == UpdateResult::Rewritten) {
    // A split reported here has divided the root itself. grow_root must join the other half under
    // a new root before tree->root is used again, or the entries in that half could not be
    // reached.
    if (updated.split) TAMSOR_TRY(grow_root(*space_, tree->root, std::move(*updated.split)));
    // The old overflow run is freed only once the value has been rewritten; with any other result
    // the tree still refers to it.
    if (updated.old.overflow) free_overflow(*space_, updated.old.ref);
  }
  // True means that the key was found, even when its value was left as it was.
  return updated.kind != UpdateResult::NotFound;
}

// Frees a whole tree with an explicit stack in place of recursion. The root slot is taken by
// value, so the owned nodes below it are destroyed as the walk goes on.
Status WriteTxn::free_tree_pages(Child root, TreeId tree) {
  SpaceMap& space = *space_;
  struct Item {
    Child slot;
    // Empty for the root, which is loaded without a level check. A child must be one level below
    // its parent: under a branch of level 2, a stored child is loaded as level 1.
    std::optional<uint8_t> level;
  };
  std::vector<Item> stack;
  stack.push_back({std::move(root), std::nullopt});
  // Overflow runs hang from leaf values and are not children in the tree, so they have to be freed
  // while the leaf can still be read.
  auto free_runs = [&](const NodeRef& leaf) -> Status {
    for (size_t i = 0; i < leaf.count(); ++i) {
      auto value = leaf.value(i);
      if (!value) return fail(Error::internal(value.error().text()));
      if (value->overflow) free_overflow(space, value->ref);
    }
    return {};
  };
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.slot.is_none()) continue;
    if (item.slot.is_owned()) {
      DirtyNode& node = *item.slot.node;
      if (node.leaf) {
        TAMSOR_TRY(free_runs(NodeRef(&node)));
      } else {
        for (Child& child : node.children) stack.push_back({std::move(child), uint8_t(node.level - 1)});
      }
      // The page of an owned node belongs to this transaction and is given back as such. A stored
      // page, further down, is freed together with the id of the commit that wrote it.
      space.free_own(item.slot.page);
      continue;
    }
    const PageRef ref = item.slot.ref;
    TAMSOR_ASSIGN_OR_RETURN(NodePtr node,
                            load_node(store(), ref, tree, item.level.has_value(), item.level.value_or(0)));
    if (node->is_leaf()) {
      TAMSOR_TRY(free_runs(NodeRef(node)));
    } else {
      // A branch has one child more than it has keys, hence the `<=`: with 3 keys, children 0 to 3
      // are pushed.
      for (size_t i = 0; i <= node->count(); ++i)
        stack.push_back({Child::stored(node->child_ref(i)), uint8_t(node->level - 1)});
    }
    space.free(ref.page, ref.commit);
  }
  return {};
}

Result<bool> WriteTxn::drop_tree(ByteView name) {
  return run_operation([&] { return write_drop(name); });
}

Result<bool> WriteTxn::write_drop(ByteView name) {
  TAMSOR_TRY(check_instance());
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, false));
  // After the lookup, which refuses a name that does not fit: a refusal
  // leaves the staged values as they were.
  pending_.erase(std::string(as_text(name)));
  if (tree == nullptr) return false;
  // The slot is emptied before the walk, because free_tree_pages takes the nodes over and frees
  // their pages; a slot that kept its root would lead to freed pages.
  Child root = std::move(tree->root);
  tree->root = Child();
  TAMSOR_TRY(free_tree_pages(std::move(root), tree->tree_id));
  tree->entry_count = 0;
  // The entry stays in trees_ as a marker. The catalog still names the tree until
  // write_changed_trees runs, and a lookup that fell through to it would find the old root.
  tree->dropped = true;
  tree->written = true;
  return true;
}

Result<std::optional<TreeFill>> WriteTxn::measure_stored_tree(ByteView name) {
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, false));
  // Only a root that is still a stored page is measured. A tree that is absent, empty or already
  // has an owned root gives none.
  if (tree == nullptr || !tree->root.is_stored()) return std::optional<TreeFill>();
  TAMSOR_ASSIGN_OR_RETURN(TreeFill fill, measure_tree(store(), tree->tree_id, tree->root.ref, space_->leaf_layout()));
  return std::optional<TreeFill>(fill);
}

Status WriteTxn::repack_tree(ByteView name) {
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, false));
  if (tree == nullptr) return {};
  // The qualified name is needed, since the member function of the same name hides the free one.
  TAMSOR_TRY(tamsor::repack_tree(store(), *space_, tree->tree_id, tree->root));
  tree->written = true;
  return {};
}

Result<uint64_t> WriteTxn::relocate_tree(ByteView name, PageNo target) {
  TAMSOR_ASSIGN_OR_RETURN(OpenTree * tree, open_tree(name, false));
  if (tree == nullptr || tree->root.is_none()) return uint64_t(0);
  // A page moved is a path copied: the root is then this transaction's.
  return relocate_tail_pages(store(), *space_, tree->tree_id, tree->root, false, 0, target);
}

Status WriteTxn::write_changed_trees(std::vector<WrittenNode>& written) {
  for (auto& [name, tree] : trees_) {
    if (!tree.changed()) continue;
    const ByteView key = as_bytes(name);
    if (!tree.dropped) {
      TreeDescriptor d;
      d.tree_id = tree.tree_id;
      d.entry_count = tree.entry_count;
      // The nodes are written first, because the descriptor needs the reference of the written
      // root. The new catalog entry changes only the catalog's nodes in memory, so
      // write_engine_roots has to follow.
      TAMSOR_ASSIGN_OR_RETURN(
          d.root, Tree::write_node(*store().pager, commit_id_, tree.tree_id, std::move(tree.root), written));
      tree.root = Child();
      TAMSOR_TRY(put_engine_entry(kCatalogTreeId, key, d.encode()));
    } else if (tree.in_catalog) {
      // Needed only for a tree that the catalog names. One created and dropped within this
      // transaction has no entry to remove.
      TAMSOR_TRY(remove_engine_entry(kCatalogTreeId, key, true));
    }
  }
  return {};
}

FreeExtentMap WriteTxn::begin_allocator_rewrite() {
  // Comes before the move: once the space map counts as committing, the destructor no longer hands
  // back tree_free_, which is left without its contents here.
  space_->begin_commit();
  return std::move(tree_free_);
}

// The exchange leaves the member empty. A plain move would leave an optional that still holds a
// moved-from map, and the destructor would hand that back as the cache.
std::optional<NotDurableGroups> WriteTxn::take_not_durable_groups() { return std::exchange(groups_, std::nullopt); }

Child& WriteTxn::engine_root(TreeId tree) {
  // Only these three ids are allowed; the last return takes whatever is not the free or the
  // retained tree to be the catalog.
  TAMSOR_DCHECK(tree == kCatalogTreeId || tree == kFreeTreeId || tree == kRetainedTreeId);
  if (tree == kFreeTreeId) return free_root_;
  if (tree == kRetainedTreeId) return retained_root_;
  return catalog_root_;
}

Status WriteTxn::put_engine_entry(TreeId tree, ByteView key, ByteView value) {
  const PutRequest put{.key = key, .value = value};
  // The outcome is not used, because the engine's trees have no entry count to keep.
  TAMSOR_TRY(Tree::put(store(), *space_, tree, engine_root(tree), put));
  return {};
}

Status WriteTxn::remove_engine_entry(TreeId tree, ByteView key, bool lookup_first) {
  const DeleteRequest del{.key = key, .lookup_first = lookup_first};
  TAMSOR_TRY(Tree::remove(store(), *space_, tree, engine_root(tree), del));
  return {};
}

Status WriteTxn::write_engine_roots(CommitRecord& record, std::vector<WrittenNode>& written) {
  const Pager& pager = *store().pager;
  TAMSOR_ASSIGN_OR_RETURN(record.catalog_root,
                          Tree::write_node(pager, commit_id_, kCatalogTreeId, std::move(catalog_root_), written));
  TAMSOR_ASSIGN_OR_RETURN(record.free_root,
                          Tree::write_node(pager, commit_id_, kFreeTreeId, std::move(free_root_), written));
  TAMSOR_ASSIGN_OR_RETURN(record.retained_root,
                          Tree::write_node(pager, commit_id_, kRetainedTreeId, std::move(retained_root_), written));
  // The nodes have been given up to the writing, so the slots are emptied. A lookup through them
  // from here on would meet empty trees, which makes this the last step for the engine's trees.
  catalog_root_ = Child();
  free_root_ = Child();
  retained_root_ = Child();
  return {};
}

Result<std::vector<std::string>> WriteTxn::catalog_tree_names() const { return list_trees(store(), catalog_root_); }

Result<uint64_t> WriteTxn::relocate_engine_trees(PageNo target) {
  uint64_t moved = 0;
  for (TreeId tree : {kCatalogTreeId, kFreeTreeId, kRetainedTreeId}) {
    Child& root = engine_root(tree);
    if (root.is_none()) continue;
    // The slot is passed by reference, so a root that moves is replaced in place and later engine
    // writes start from the new one.
    TAMSOR_ASSIGN_OR_RETURN(uint64_t vacated, relocate_tail_pages(store(), *space_, tree, root, false, 0, target));
    moved += vacated;
  }
  return moved;
}

// Staging opens no tree and checks no length. A later value for the same key replaces the earlier
// one, and a key or value that is too long is refused only when store_pending writes it.
void WriteTxn::set_pending(std::string_view name, ByteView key, ByteView value) {
  pending_[std::string(name)][std::string(as_text(key))].assign(value.begin(), value.end());
}

// The pointer is borrowed from pending_ and is good until that value is replaced, erased or
// stored.
const std::vector<uint8_t>* WriteTxn::pending_value(ByteView name, ByteView key) const {
  auto it = pending_.find(as_text(name));
  if (it == pending_.end()) return nullptr;
  auto v = it->second.find(as_text(key));
  return v == it->second.end() ? nullptr : &v->second;
}

bool WriteTxn::has_pending(ByteView name) const {
  auto it = pending_.find(as_text(name));
  // Both tests are needed: put and delete_key erase single values and may leave an empty map under
  // the name.
  return it != pending_.end() && !it->second.empty();
}

Status WriteTxn::store_pending(std::string_view name) {
  // Taken out of pending_ first, so that has_pending is false afterwards and the tree can be
  // walked. The values go through put_in_tree, as there is no staged copy left for put to erase.
  auto node = pending_.extract(name);
  if (node.empty()) return {};
  for (const auto& [key, value] : node.mapped()) TAMSOR_TRY(put_in_tree(as_bytes(name), as_bytes(key), value, true));
  return {};
}

Status WriteTxn::store_pending_values() {
  // The names are copied because store_pending extracts entries from pending_, which would
  // invalidate an iterator in the middle of a loop over it.
  std::vector<std::string> names;
  for (const auto& [name, values] : pending_) names.push_back(name);
  for (const std::string& name : names) TAMSOR_TRY(store_pending(name));
  return {};
}

Result<std::optional<std::vector<uint8_t>>> WriteTxn::get(ByteView name, ByteView key) {
  std::optional<std::vector<uint8_t>> out;
  TAMSOR_TRY(visit(name, key, [&](ByteView v) -> Status {
    out.emplace(v.begin(), v.end());
    return {};
  }));
  return out;
}

Result<bool> WriteTxn::visit(ByteView name, ByteView key, const ValueVisitor& visitor) {
  TAMSOR_TRY(check_instance());
  // The order decides what is seen: staged values hide the tree's own, and a tree opened by this
  // transaction hides the catalog's descriptor, whose root may be outdated.
  if (auto it = pending_.find(as_text(name)); it != pending_.end()) {
    if (auto v = it->second.find(as_text(key)); v != it->second.end()) {
      TAMSOR_TRY(visitor(v->second));
      return true;
    }
  }
  if (auto it = trees_.find(as_text(name)); it != trees_.end()) {
    if (it->second.dropped) return false;
    TAMSOR_ASSIGN_OR_RETURN(NodeRef root, root_node(store(), it->second.tree_id, it->second.root));
    return tree_visit(store(), it->second.tree_id, root, key, visitor);
  }
  // A tree that is only read is not added to trees_; its descriptor is looked up for this call.
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> found, lookup_catalog(name));
  if (!found) return false;
  TAMSOR_ASSIGN_OR_RETURN(NodeRef root, root_node(store(), found->tree_id, found->root));
  return tree_visit(store(), found->tree_id, root, key, visitor);
}

Result<std::optional<Cursor>> WriteTxn::range(ByteView name, KeyBound lower, KeyBound upper, bool reverse) {
  TAMSOR_TRY(check_instance());
  // A cursor sees only what is in the tree, so it would silently miss the staged values. The
  // caller has to run store_pending first.
  if (has_pending(name)) {
    return fail(Error::internal(std::format("tree {} was walked with values waiting to be stored", as_text(name))));
  }
  if (auto it = trees_.find(as_text(name)); it != trees_.end()) {
    const OpenTree& tree = it->second;
    if (tree.dropped || tree.root.is_none()) return std::optional<Cursor>();
    TAMSOR_ASSIGN_OR_RETURN(Cursor cursor, Cursor::range_from_root(store(), tree.tree_id, tree.root, std::move(lower),
                                                                   std::move(upper), reverse));
    return std::optional<Cursor>(std::move(cursor));
  }
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> found, lookup_catalog(name));
  if (!found || found->root.empty()) return std::optional<Cursor>();
  TAMSOR_ASSIGN_OR_RETURN(Cursor cursor, Cursor::range(store(), found->tree_id, found->root, std::move(lower),
                                                       std::move(upper), reverse));
  return std::optional<Cursor>(std::move(cursor));
}

Result<uint64_t> WriteTxn::count(ByteView name) {
  TAMSOR_TRY(check_instance());
  // The count cannot be adjusted for staged values without looking up their keys: with 5 entries
  // and one staged value, the result might be 5 or 6.
  if (has_pending(name)) {
    return fail(Error::internal(std::format("tree {} was walked with values waiting to be stored", as_text(name))));
  }
  if (auto it = trees_.find(as_text(name)); it != trees_.end())
    return it->second.dropped ? 0 : it->second.entry_count;
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> found, lookup_catalog(name));
  return found ? found->entry_count : 0;
}

Result<TreeWalk> WriteTxn::scan(ByteView name) {
  return range(name, KeyBound::unbounded(), KeyBound::unbounded(), false);
}

Error WriteTxn::corrupted(std::string message) const {
  return Error::corrupted(instance_->path(), std::move(message));
}

Result<bool> WriteTxn::schema_equals(ByteView bytes) {
  // Goes through get, so a schema staged by this transaction is compared in place of the stored
  // one. A missing schema gives false, even for empty `bytes`.
  TAMSOR_ASSIGN_OR_RETURN(auto value, get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey)));
  return value && std::ranges::equal(*value, bytes);
}

}  // namespace tamsor
