/*
 * Picks the commit that an opened database continues from and brings the header and file length in
 * line with it. Records that decode, fit the file and pass the MAC check are tried from newest to
 * oldest. The one a durable selector names is accepted as it stands; another must first pass a
 * walk over its pages newer than its durable commit. If the header disagrees with the choice, it
 * is then rewritten between two syncs.
 */
#include "txn/recovery.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "btree/tree.h"
#include "format/catalog_entry.h"

namespace tamsor {
namespace {

struct WorkItem {
  PageRef ref;
  TreeId tree;
  // Unset for a root, whose height is unknown until it loads; a child must sit one level below its
  // parent.
  std::optional<uint8_t> level;
};

// Damage disqualifies a candidate; any other error ends recovery.
Result<bool> damaged(Error e) {
  if (e.is<err::Corrupted>()) return false;
  return fail(std::move(e));
}

}  // namespace

// Walks depth first with an explicit stack and skips every reference no newer than the durable
// commit. With durable_id 7, a child of commit 9 is loaded, while one of commit 6 is skipped with
// all beneath it. This relies on no page being older than the pages below it.
Result<bool> commit_pages_are_intact(const NodeStore& store, const CommitRecord& record) {
  const CommitId durable = record.durable_id;
  const uint64_t pages = record.page_count;
  std::vector<WorkItem> work;
  const std::pair<const PageRef*, TreeId> roots[] = {
      {&record.catalog_root, kCatalogTreeId},
      {&record.free_root, kFreeTreeId},
      {&record.retained_root, kRetainedTreeId},
  };
  for (auto [root, tree] : roots) {
    if (!root->empty() && root->commit > durable) work.push_back({*root, tree, std::nullopt});
  }
  while (!work.empty()) {
    WorkItem item = work.back();
    work.pop_back();
    // Tested before loading, so a reference past the commit's page count counts as damage.
    if (item.ref.page >= pages) return false;
    auto loaded = load_node(store, item.ref, item.tree, item.level.has_value(), item.level.value_or(0));
    if (!loaded) return damaged(std::move(loaded).error());
    const Node& node = **loaded;
    if (!node.is_leaf()) {
      for (size_t i = 0; i <= node.count(); ++i) {
        PageRef child = node.child_ref(i);
        if (child.commit > durable) work.push_back({child, item.tree, uint8_t(node.level - 1)});
      }
      continue;
    }
    for (size_t i = 0; i < node.count(); ++i) {
      auto entry = node.leaf_entry(i);
      if (!entry) return false;
      const LeafValue& value = entry->value;
      if (value.overflow && value.ref.commit > durable) {
        const OverflowRef& run = value.ref;
        // Subtracting avoids the wraparound that first + pages could hit. With 100 pages, a run of
        // 2 from page 98 passes and a run of 3 fails.
        if (run.first > pages || run.pages > pages - run.first) return false;
        auto read = read_overflow(*store.pager, run, item.tree);
        if (!read) return damaged(std::move(read).error());
      }
      if (item.tree != kCatalogTreeId) continue;
      // Catalog values lead to the other trees, so they must be inline descriptors; each newer
      // root joins the same walk.
      if (value.overflow) return false;
      auto descriptor = TreeDescriptor::decode(value.bytes);
      if (!descriptor) return false;
      if (!descriptor->root.empty() && descriptor->root.commit > durable) {
        work.push_back({descriptor->root, descriptor->tree_id, std::nullopt});
      }
    }
  }
  return true;
}

Result<RecoveredState> recover_published_commit(const NodeStore& store, const RecordMacKey* mac_key) {
  const Pager& pager = *store.pager;
  const std::string& path = pager.path();
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> head, pager.read_head(kHeaderAreaSize));
  auto selector = Selector::decode(head[kSelectorOffset]);
  if (!selector) return fail(Error::corrupted(path, selector.error()));
  TAMSOR_ASSIGN_OR_RETURN(uint64_t length, pager.len());
  const uint64_t file_pages = length / pager.page_size();

  // Every slot that decodes, and among them the candidates.
  std::array<std::optional<CommitRecord>, kCommitSlotCount> decoded;
  std::vector<uint8_t> candidates;
  for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
    auto record = CommitRecord::decode(slot, ByteView(head).subspan(commit_slot_offset(slot)));
    if (!record || !*record) continue;
    decoded[slot] = **record;
    // A slot dropped here or by the MAC check stays in decoded, so it can still be cleared below.
    if ((*record)->page_count > file_pages) continue;
    if (!verify_record_mac(mac_key, slot, **record)) continue;
    candidates.push_back(slot);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](uint8_t a, uint8_t b) { return decoded[a]->commit_id > decoded[b]->commit_id; });

  std::optional<uint8_t> chosen;
  for (uint8_t slot : candidates) {
    // Newer candidates come first, so an intact one wins even over the slot the selector names.
    if (slot == selector->slot && !selector->not_durable) {
      chosen = slot;
      break;
    }
    TAMSOR_ASSIGN_OR_RETURN(bool intact, commit_pages_are_intact(store, *decoded[slot]));
    if (intact) {
      chosen = slot;
      break;
    }
  }
  if (!chosen) return fail(Error::corrupted(path, "no commit record in the header can be used"));
  const CommitRecord& record = *decoded[*chosen];

  // Records at least as new as the chosen one would mislead the next writer
  // and the next recovery: they go.
  std::vector<uint8_t> to_clear;
  for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
    if (slot != *chosen && decoded[slot] && decoded[slot]->commit_id >= record.commit_id) to_clear.push_back(slot);
  }

  RecoveredState out;
  for (uint8_t slot : candidates) out.published.slots[slot] = decoded[slot];
  out.published.published_slot = *chosen;
  out.published.not_durable = false;
  const bool trusted = *chosen == selector->slot && !selector->not_durable && to_clear.empty();
  if (trusted) {
    out.synced = SyncedSelector{*chosen, SyncedSelector::Unknown};
  } else {
    // The chosen commit's pages must reach the disk before the selector calls it durable. In the
    // other order, a crash could leave a durable selector over lost pages, and the next recovery
    // would accept it without a walk.
    TAMSOR_TRY(pager.sync());
    static constexpr uint8_t kZeros[kCommitRecordSize] = {};
    for (uint8_t slot : to_clear) {
      TAMSOR_TRY(pager.write_at(ByteView(kZeros, kCommitRecordSize), commit_slot_offset(slot)));
      out.published.slots[slot].reset();
    }
    const uint8_t byte = Selector{*chosen, false}.encode();
    TAMSOR_TRY(pager.write_at(ByteView(&byte, 1), kSelectorOffset));
    TAMSOR_TRY(pager.sync());
    out.synced = SyncedSelector{*chosen, SyncedSelector::Durable};
  }

  TAMSOR_ASSIGN_OR_RETURN(length, pager.len());
  // Surplus pages are cut only once the header is settled; cut earlier, a crash could leave newer
  // records that reach past the end of the file.
  if (length > record.page_count * pager.page_size()) {
    TAMSOR_TRY(pager.set_page_count(record.page_count));
  }
  return out;
}

}  // namespace tamsor
