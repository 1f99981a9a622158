// A tree store without trees, for tests of code that only needs the store's
// corruption error: every read finds nothing and corrupted() names `path`.
#pragma once

#include <string>

#include "txn/tree_store.h"

namespace tamsor::testing {

class BareTreeStore final : public TreeStore {
 public:
  explicit BareTreeStore(std::string path) : path_(std::move(path)) {}

  Result<std::optional<std::vector<uint8_t>>> get(ByteView, ByteView) override { return std::nullopt; }
  Result<bool> visit(ByteView, ByteView, const ValueVisitor&) override { return false; }
  Result<std::optional<Cursor>> range(ByteView, KeyBound, KeyBound, bool) override { return std::nullopt; }
  Result<uint64_t> count(ByteView) override { return 0; }
  Result<TreeWalk> scan(ByteView) override { return std::nullopt; }
  Error corrupted(std::string message) const override { return Error::corrupted(path_, std::move(message)); }
  Result<bool> schema_equals(ByteView) override { return false; }

 private:
  std::string path_;
};

}  // namespace tamsor::testing
