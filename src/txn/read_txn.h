// A read transaction: a snapshot of one published commit. Its reader byte,
// taken before the commit is confirmed as the published one, keeps every
// writer of every process from reusing the pages the commit reaches until
// the snapshot ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "btree/branch_memo.h"
#include "format/commit_record.h"
#include "instance/instance.h"
#include "txn/commit_cache.h"
#include "txn/tree_store.h"

namespace tamsor {

struct OpenedSchema;

class ReadTxn final : public TreeStore {
 public:
  static Result<std::unique_ptr<ReadTxn>> begin(const std::shared_ptr<Instance>& instance,
                                                std::shared_ptr<const OpenedSchema> schema = nullptr);
  // Hands the commit's reader byte to the keeper when this was its last
  // snapshot in the process.
  ~ReadTxn() override;
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  CommitId commit() const { return commit_; }
  const CommitRecord& record() const { return record_; }
  const std::shared_ptr<Instance>& instance() const { return instance_; }
  const std::shared_ptr<const OpenedSchema>& schema() const { return schema_; }

  Result<std::optional<std::vector<uint8_t>>> get(ByteView name, ByteView key) override;
  Result<bool> visit(ByteView name, ByteView key, const ValueVisitor& visitor) override;
  Result<std::optional<Cursor>> range(ByteView name, KeyBound lower, KeyBound upper, bool reverse) override;
  Result<uint64_t> count(ByteView name) override;
  Result<TreeWalk> scan(ByteView name) override;
  Error corrupted(std::string message) const override;
  Result<bool> schema_equals(ByteView bytes) override;

  // Whether the schema layer has compared the opened schema with the stored
  // one in this transaction. Threads that share the snapshot may each make
  // the comparison once; they agree on its outcome.
  bool schema_checked() const { return schema_checked_.load(std::memory_order_relaxed); }
  void note_schema_checked() { schema_checked_.store(true, std::memory_order_relaxed); }

 private:
  ReadTxn(std::shared_ptr<Instance> instance, std::shared_ptr<CommitCache> cache, CommitRecord record,
          std::shared_ptr<const OpenedSchema> schema);

  const NodeStore& store() const { return store_; }
  Result<NodeRef> catalog_root();
  // The tree's descriptor through the commit cache; the name checked first.
  Result<std::optional<TreeDescriptor>> lookup(ByteView name);

  struct RootEntry {
    std::vector<uint8_t> name;
    TreeId tree = 0;
    NodeRef root;  // empty: the tree is absent or empty
  };
  static constexpr size_t kRootEntries = 16;

  std::shared_ptr<Instance> instance_;
  NodeStore store_;
  std::shared_ptr<CommitCache> cache_;
  CommitRecord record_;
  CommitId commit_;
  std::shared_ptr<const OpenedSchema> schema_;
  std::atomic<bool> schema_checked_{false};
  std::mutex roots_mutex_;
  std::vector<RootEntry> roots_;
  std::optional<NodeRef> catalog_;  // loaded at first use, under roots_mutex_
  // The branches of this snapshot's descents; a thread that finds another
  // using it descends through the shared cache instead.
  std::mutex memo_mutex_;
  BranchMemo memo_;
};

}  // namespace tamsor
