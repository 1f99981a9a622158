/*
 * Serves repeated lookups within one commit from two small lists, searched linearly by name or by
 * name and key. Nothing is evicted: a full list takes no more entries, and later misses go on
 * reading the store.
 */
#include "txn/commit_cache.h"

#include <algorithm>

namespace tamsor {
namespace {

bool same(const std::vector<uint8_t>& a, ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

Result<std::optional<TreeDescriptor>> CommitCache::lookup_tree(const NodeStore& store, const NodeRef& catalog_root,
                                                               ByteView name) {
  {
    std::lock_guard lock(mutex);
    for (const TreeEntry& e : trees) {
      if (same(e.name, name)) return e.descriptor;
    }
  }
  // This read runs unlocked, so two threads may miss the same name together; the check after it
  // keeps the slower one from adding a duplicate.
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeDescriptor> found, read_catalog_entry(store, catalog_root, name));
  std::lock_guard lock(mutex);
  if (trees.size() < kTreeEntries &&
      std::none_of(trees.begin(), trees.end(), [&](const TreeEntry& e) { return same(e.name, name); })) {
    // An absent tree is kept too, as an empty descriptor, so asking again skips the catalog.
    trees.push_back(TreeEntry{{name.begin(), name.end()}, found});
  }
  return found;
}

std::optional<std::shared_ptr<const std::vector<uint8_t>>> CommitCache::find_value(ByteView name, ByteView key) {
  std::lock_guard lock(mutex);
  for (const ValueEntry& e : values) {
    if (same(e.name, name) && same(e.key, key)) return e.value;
  }
  return std::nullopt;
}

void CommitCache::remember_value(ByteView name, ByteView key, std::shared_ptr<const std::vector<uint8_t>> value) {
  std::lock_guard lock(mutex);
  if (values.size() >= kValueEntries) return;
  for (const ValueEntry& e : values) {
    if (same(e.name, name) && same(e.key, key)) return;
  }
  values.push_back(ValueEntry{{name.begin(), name.end()}, {key.begin(), key.end()}, std::move(value)});
}

}  // namespace tamsor
