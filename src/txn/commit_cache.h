// The per-commit cache of catalog lookups and of the stored-schema value,
// shared by every read transaction of one commit in the process (a write
// transaction keeps one of its own for the trees it has not opened). Its
// mutex is held only for list lookups and appends, never across a read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "format/catalog_entry.h"
#include "txn/tree_access.h"

namespace tamsor {

struct CommitCache {
  static constexpr size_t kTreeEntries = 32;
  static constexpr size_t kValueEntries = 4;

  struct TreeEntry {
    std::vector<uint8_t> name;
    std::optional<TreeDescriptor> descriptor;
  };
  struct ValueEntry {
    std::vector<uint8_t> name;
    std::vector<uint8_t> key;
    std::shared_ptr<const std::vector<uint8_t>> value;  // none: the key is absent
  };

  std::mutex mutex;
  std::vector<TreeEntry> trees;
  std::vector<ValueEntry> values;

  // The catalog's result for a tree name under `catalog_root`.
  Result<std::optional<TreeDescriptor>> lookup_tree(const NodeStore& store, const NodeRef& catalog_root,
                                                    ByteView name);

  // A cached value: the outer optional says whether the cache knows.
  std::optional<std::shared_ptr<const std::vector<uint8_t>>> find_value(ByteView name, ByteView key);
  void remember_value(ByteView name, ByteView key, std::shared_ptr<const std::vector<uint8_t>> value);
};

}  // namespace tamsor
