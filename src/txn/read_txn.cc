#include "txn/read_txn.h"

#include <algorithm>

#include "format/catalog_entry.h"

namespace tamsor {

namespace {

// Branches a snapshot may keep to itself: a sixteenth of the node cache, at
// most 1024; none without a cache, where every node is read from the file.
size_t memo_slots(const NodeStore& store) {
  const uint64_t pages = store.nodes->capacity() / store.pager->page_size();
  return size_t(std::min<uint64_t>(pages / 16, 1024));
}

}  // namespace

Result<std::unique_ptr<ReadTxn>> ReadTxn::begin(const std::shared_ptr<Instance>& instance,
                                                std::shared_ptr<const OpenedSchema> schema) {
  TAMSOR_ASSIGN_OR_RETURN(ReaderPin pin, Instance::pin_published(instance));
  // Until the transaction holds the pin, an allocation that fails gives it
  // back: a pin left behind would keep the commit's reader byte for good.
  struct PinUntilTaken {
    const std::shared_ptr<Instance>& instance;
    CommitId commit;
    bool taken = false;
    ~PinUntilTaken() {
      if (!taken) Instance::unpin_reader(instance, commit);
    }
  } held{instance, pin.commit};
  std::shared_ptr<CommitCache> cache;
  {
    auto slot = instance->commit_cache.lock();
    if (slot->commit != pin.commit || !slot->cache) {
      // The new cache is made before the slot names the commit: out of
      // memory, the slot keeps naming the commit its cache belongs to, and
      // no reader of this commit meets another commit's catalog lookups.
      std::shared_ptr<CommitCache> made = std::make_shared<CommitCache>();
      slot->commit = pin.commit;
      slot->cache = std::move(made);
    }
    cache = slot->cache;
  }
  auto txn =
      std::unique_ptr<ReadTxn>(new ReadTxn(instance, std::move(cache), std::move(pin.record), std::move(schema)));
  held.taken = true;
  return txn;
}

ReadTxn::ReadTxn(std::shared_ptr<Instance> instance, std::shared_ptr<CommitCache> cache, CommitRecord record,
                 std::shared_ptr<const OpenedSchema> schema)
    : instance_(std::move(instance)),
      store_(instance_->store()),
      cache_(std::move(cache)),
      record_(std::move(record)),
      commit_(record_.commit_id),
      schema_(std::move(schema)),
      memo_(memo_slots(store_)) {}

ReadTxn::~ReadTxn() {
  // Root nodes go before the pin: nothing of the commit is held once the
  // keeper may release its byte.
  roots_.clear();
  catalog_.reset();
  memo_ = BranchMemo(0);
  Instance::unpin_reader(instance_, commit_);
}

Result<NodeRef> ReadTxn::catalog_root() {
  {
    std::lock_guard lock(roots_mutex_);
    if (catalog_) return *catalog_;
  }
  TAMSOR_ASSIGN_OR_RETURN(NodeRef root, root_node(store(), kCatalogTreeId, record_.catalog_root));
  std::lock_guard lock(roots_mutex_);
  if (!catalog_) catalog_ = root;
  return *catalog_;
}

Result<std::optional<TreeDescriptor>> ReadTxn::lookup(ByteView name) {
  if (!valid_tree_name(name, store().pager->page_size())) return fail(tree_name_error(store().pager->page_size()));
  TAMSOR_ASSIGN_OR_RETURN(NodeRef catalog, catalog_root());
  return cache_->lookup_tree(store(), catalog, name);
}

Result<std::optional<std::vector<uint8_t>>> ReadTxn::get(ByteView name, ByteView key) {
  std::optional<std::vector<uint8_t>> out;
  TAMSOR_TRY(visit(name, key, [&](ByteView v) -> Status {
    out.emplace(v.begin(), v.end());
    return {};
  }));
  return out;
}

Result<bool> ReadTxn::visit(ByteView name, ByteView key, const ValueVisitor& visitor) {
  TreeId tree = 0;
  NodeRef root;
  bool cached = false;
  {
    std::lock_guard lock(roots_mutex_);
    for (const RootEntry& e : roots_) {
      if (std::ranges::equal(e.name, name)) {
        tree = e.tree;
        root = e.root;
        cached = true;
        break;
      }
    }
  }
  if (!cached) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> found, lookup(name));
    if (found) {
      tree = found->tree_id;
      TAMSOR_ASSIGN_OR_RETURN(root, root_node(store(), tree, found->root));
    }
    std::lock_guard lock(roots_mutex_);
    if (roots_.size() < kRootEntries && std::none_of(roots_.begin(), roots_.end(), [&](const RootEntry& e) {
          return std::ranges::equal(e.name, name);
        })) {
      roots_.push_back(RootEntry{{name.begin(), name.end()}, tree, root});
    }
  }
  if (root.empty()) return false;
  std::unique_lock memo_lock(memo_mutex_, std::try_to_lock);
  return tree_visit(store(), tree, root, key, visitor, memo_lock.owns_lock() ? &memo_ : nullptr);
}

Result<std::optional<Cursor>> ReadTxn::range(ByteView name, KeyBound lower, KeyBound upper, bool reverse) {
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> tree, lookup(name));
  if (!tree || tree->root.empty()) return std::optional<Cursor>();
  TAMSOR_ASSIGN_OR_RETURN(
      Cursor cursor, Cursor::range(store(), tree->tree_id, tree->root, std::move(lower), std::move(upper), reverse));
  return std::optional<Cursor>(std::move(cursor));
}

Result<uint64_t> ReadTxn::count(ByteView name) {
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> tree, lookup(name));
  return tree ? tree->entry_count : 0;
}

Result<TreeWalk> ReadTxn::scan(ByteView name) {
  return range(name, KeyBound::unbounded(), KeyBound::unbounded(), false);
}

Error ReadTxn::corrupted(std::string message) const {
  return Error::corrupted(instance_->path(), std::move(message));
}

Result<bool> ReadTxn::schema_equals(ByteView bytes) {
  const ByteView meta = as_bytes(kMetaTreeName), key = as_bytes(kSchemaKey);
  std::shared_ptr<const std::vector<uint8_t>> value;
  if (auto known = cache_->find_value(meta, key)) {
    value = *known;
  } else {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> stored, get(meta, key));
    if (stored) value = std::make_shared<const std::vector<uint8_t>>(std::move(*stored));
    cache_->remember_value(meta, key, value);
  }
  return value && std::ranges::equal(*value, bytes);
}

}  // namespace tamsor
