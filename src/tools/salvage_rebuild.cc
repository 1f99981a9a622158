/*
 * Rebuilds a target database from a damaged source. A walk from a tree's root delivers what it can
 * read and returns the key ranges it could not, as gaps; a second pass fills each gap from leaves
 * the page scan found. The catalog is recovered this way first, then the trees it names are
 * copied. Index trees are not copied but derived again from the records, and records that do not
 * fit the schema or their indexes are dropped and counted.
 */
#include "tools/salvage_rebuild.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include "btree/repack.h"
#include "btree/tree.h"
#include "format/catalog_entry.h"
#include "format/node_layout.h"
#include "format/object/counter.h"
#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "format/object/utf8.h"
#include "schema/index_entries.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {

namespace {

// The test against this is "greater than", so a commit comes once the pending keys and values
// reach 33554432 bytes, or 32 MiB.
constexpr uint64_t kCopyCommitBytes = 33554431;
constexpr size_t kObjectBatch = 1024;
// All bits are set, so no leaf's commit number lies above it and the age test in
// salvage_walk_scanned_leaves lets every leaf pass.
constexpr CommitId kAnyCommit = ~CommitId(0);

bool starts_with(std::string_view name, std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; }

// One entry of a loaded leaf to the visitor; an entry whose reference or
// value cannot be read is not delivered.
Result<bool> visit_leaf_entry(const NodeStore& store, const Node& leaf, size_t i, TreeId tree,
                              const SalvageVisitor& visitor) {
  // False means the entry could not be read, and the walk goes on. An error can come only from the
  // visitor, and it ends the walk.
  auto entry = leaf.leaf_entry(i);
  if (!entry) return false;
  if (!entry->value.overflow) {
    TAMSOR_TRY(visitor(entry->key, entry->value.bytes));
    return true;
  }
  auto value = read_overflow(*store.pager, entry->value.ref, tree);
  if (!value) return false;
  TAMSOR_TRY(visitor(entry->key, *value));
  return true;
}

// A page still to be read, with the range its parent gives it: low belongs to it, high does not,
// and an absent bound is open. Only the root has no level, since no parent tells it.
struct WalkFrame {
  std::optional<std::vector<uint8_t>> low;
  std::optional<std::vector<uint8_t>> high;
  PageRef ref;
  std::optional<uint8_t> level;
};

}  // namespace

// Goes depth first with a stack of its own, so the depth of a damaged tree does not use up the
// call stack. An unreadable page becomes a gap over its whole range and the walk continues beside
// it; only a visitor's error stops it.
Result<std::vector<SalvageGap>> salvage_walk_tree(const NodeStore& store, TreeId tree, const PageRef& root,
                                                  const SalvageVisitor& visitor) {
  std::vector<SalvageGap> gaps;
  if (root.empty()) return gaps;
  // A crafted branch may name one child many times: each page is read once,
  // and a page met again stands for a stretch the walk cannot read.
  std::unordered_set<PageNo> visited;
  std::vector<WalkFrame> stack;
  stack.push_back(WalkFrame{std::nullopt, std::nullopt, root, std::nullopt});
  while (!stack.empty()) {
    WalkFrame frame = std::move(stack.back());
    stack.pop_back();
    // Moves the bounds out of the frame, so the frame is spent afterwards and both users go
    // straight to the next one.
    auto gap_here = [&] {
      SalvageGap gap;
      gap.low = std::move(frame.low);
      gap.high = std::move(frame.high);
      gap.tree = tree;
      gap.newest_commit = frame.ref.commit;
      gaps.push_back(std::move(gap));
    };
    if (!visited.insert(frame.ref.page).second) {
      gap_here();
      continue;
    }
    // The root may have any level, but a child has to lie exactly one below its parent; a page
    // that does not is treated as unreadable.
    auto node = load_node(store, frame.ref, tree, frame.level.has_value(), frame.level.value_or(0));
    if (!node) {
      gap_here();
      continue;
    }
    const Node& n = **node;
    if (!n.is_leaf()) {
      const size_t keys = n.count();
      // Pushed from right to left, so that the leftmost child is popped first and keys arrive in
      // ascending order. With separators g and p there are three children: below g, from g up to
      // but not including p, and from p on. The two outer ones take their open side from the
      // frame's own bounds.
      for (size_t k = keys + 1; k-- > 0;) {
        WalkFrame child;
        if (k == 0) {
          child.low = frame.low;
        } else {
          ByteView key = n.key(k - 1);
          child.low.emplace(key.begin(), key.end());
        }
        if (k == keys) {
          child.high = frame.high;
        } else {
          ByteView key = n.key(k);
          child.high.emplace(key.begin(), key.end());
        }
        child.ref = n.child_ref(k);
        child.level = uint8_t(n.level - 1);
        stack.push_back(std::move(child));
      }
      continue;
    }
    for (size_t i = 0; i < n.count(); ++i) {
      TAMSOR_ASSIGN_OR_RETURN(bool delivered, visit_leaf_entry(store, n, i, tree, visitor));
      if (delivered) continue;
      ByteView key = n.key(i);
      SalvageGap gap;
      gap.low.emplace(key.begin(), key.end());
      // A key with a zero byte appended is its direct successor in byte order, so the range from
      // "ab" to "ab" plus 00 holds "ab" alone. Listing the key as lost makes the fill count it if
      // no scanned leaf has its value.
      gap.high = gap.low;
      gap.high->push_back(0);
      gap.tree = tree;
      gap.newest_commit = frame.ref.commit;
      gap.lost_keys.insert(*gap.low);
      gaps.push_back(std::move(gap));
    }
  }
  return gaps;
}

// The leaves are tried in list order, and the first one to span a key decides it. If that leaf
// holds only c and m, an f in a later leaf is passed over, because the first shows that f is
// absent. Lost keys are the exception: later leaves are tried until one delivers them.
Result<GapFill> salvage_walk_scanned_leaves(const NodeStore& store, const ScannedLeaves& leaves,
                                            const SalvageGap& gap, const SalvageVisitor& visitor) {
  std::set<std::vector<uint8_t>> lost = gap.lost_keys;
  GapFill fill;
  auto found = leaves.find(gap.tree);
  if (found == leaves.end()) {
    fill.lost = lost.size();
    return fill;
  }
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> covered;
  auto is_covered = [&covered](ByteView key) {
    for (const auto& [first, last] : covered) {
      if (!bytes_less(key, first) && !bytes_less(last, key)) return true;
    }
    return false;
  };
  for (const RecordedLeaf& leaf : found->second) {
    // A leaf written after the reference that led to the gap belongs to a later state than the one
    // being rebuilt.
    if (leaf.ref.commit > gap.newest_commit) continue;
    // For a gap from g to p, a leaf ending at g is still read, while one starting at p is not.
    if (gap.low && bytes_less(leaf.last_key, *gap.low)) continue;
    if (gap.high && !bytes_less(leaf.first_key, *gap.high)) continue;
    auto node = load_node(store, leaf.ref, gap.tree, true, 0);
    if (!node) continue;
    const Node& n = **node;
    for (size_t i = 0; i < n.count(); ++i) {
      ByteView key = n.key(i);
      if (gap.low && bytes_less(key, *gap.low)) continue;
      if (gap.high && !bytes_less(key, *gap.high)) continue;
      std::vector<uint8_t> owned(key.begin(), key.end());
      const bool is_lost = lost.contains(owned);
      if (!is_lost && is_covered(key)) continue;
      TAMSOR_ASSIGN_OR_RETURN(bool delivered, visit_leaf_entry(store, n, i, gap.tree, visitor));
      if (delivered) {
        ++fill.delivered;
        lost.erase(owned);
      } else {
        // The key is known but its value is not, so it is exempted from the span recorded below
        // and a later leaf may still supply it.
        lost.insert(std::move(owned));
      }
    }
    // The span is added only after the whole leaf is done; added earlier, it would make the leaf
    // skip its own keys.
    ByteView first = n.key(0);
    ByteView last = n.key(n.count() - 1);
    covered.emplace_back(std::vector<uint8_t>(first.begin(), first.end()),
                         std::vector<uint8_t>(last.begin(), last.end()));
  }
  fill.lost = lost.size();
  return fill;
}

namespace {

// Holds the state of one rebuild. txn_ belongs to the copying step alone; the later steps open
// their own transactions, so copy_trees has to commit it before they start.
class Rebuild {
 public:
  Rebuild(const SalvageSource& source, const ScannedLeaves& leaves, SalvageReport& report, const Database& target)
      : source_(source), leaves_(leaves), report_(report), target_(target) {}

  // The order is fixed: the schema is read from the copied meta tree, the collections are rebuilt
  // from the copied records, and the counts come last so that they include the new index entries.
  Status run(const std::optional<CommitRecord>& newest) {
    TAMSOR_TRY(recover_catalog(newest));
    TAMSOR_TRY(copy_trees());
    // Used in place rather than moved out: GCC's -O3 takes the moved-to
    // optional for uninitialised and the warning fails the Release build.
    auto read_schema = target_schema();
    if (!read_schema) return fail(std::move(read_schema).error());
    const std::optional<Schema>& schema = *read_schema;
    TAMSOR_TRY(drop_unclaimed_records(schema));
    if (schema) {
      for (const Collection& c : schema->collections) TAMSOR_TRY(rebuild_collection(c));
    }
    return final_counts();
  }

 private:
  const NodeStore& store() const { return source_.store; }

  Status recover_catalog(const std::optional<CommitRecord>& newest) {
    SalvageVisitor collect = [this](ByteView key, ByteView value) -> Status {
      // A name the target could not take (an empty one, from a crafted
      // page) is passed over like any other unusable entry.
      if (!is_valid_utf8(key) || !valid_tree_name(key, source_.header.page_size)) return {};
      auto descriptor = TreeDescriptor::decode(value);
      if (!descriptor) return {};
      catalog_[std::string(key.begin(), key.end())] = *descriptor;
      return {};
    };
    if (newest) {
      TAMSOR_ASSIGN_OR_RETURN(auto gaps, salvage_walk_tree(store(), kCatalogTreeId, newest->catalog_root, collect));
      report_.pages_unread += gaps.size();
      // The fill's result is not used here, so entries_recovered and values_lost speak of the
      // copied trees alone, not of the catalog.
      for (const SalvageGap& gap : gaps) TAMSOR_TRY(salvage_walk_scanned_leaves(store(), leaves_, gap, collect));
      return {};
    }
    // Without a commit record there is no root to walk, so one gap without bounds stands for the
    // whole catalog.
    SalvageGap whole;
    whole.tree = kCatalogTreeId;
    whole.newest_commit = kAnyCommit;
    TAMSOR_TRY(salvage_walk_scanned_leaves(store(), leaves_, whole, collect));
    return {};
  }

  Status begin_if_needed() {
    if (txn_) return {};
    TAMSOR_ASSIGN_OR_RETURN(txn_, WriteTxn::begin(target_.instance));
    return {};
  }

  Status copy_entry(ByteView key, ByteView value) {
    TAMSOR_TRY(begin_if_needed());
    TAMSOR_TRY(txn_->put(as_bytes(current_), key, value));
    received_ = true;
    // The sum runs on from tree to tree, so many small trees share one commit. Committing hands
    // txn_ away, and the next entry begins a new one.
    pending_bytes_ += key.size() + value.size();
    if (pending_bytes_ > kCopyCommitBytes) {
      pending_bytes_ = 0;
      TAMSOR_TRY(WriteTxn::commit_deferred(std::move(txn_)));
    }
    return {};
  }

  Status copy_trees() {
    SalvageVisitor copy = [this](ByteView key, ByteView value) { return copy_entry(key, value); };
    for (const auto& [name, descriptor] : catalog_) {
      if (starts_with(name, kIndexTreePrefix)) continue;  // rebuilt from the objects
      // The visitor gets only a key and a value: current_ tells it which tree to write to, and
      // received_ tells this loop whether anything arrived. Both must be set before the walk.
      current_ = name;
      received_ = false;
      TAMSOR_ASSIGN_OR_RETURN(auto gaps, salvage_walk_tree(store(), descriptor.tree_id, descriptor.root, copy));
      report_.pages_unread += gaps.size();
      for (const SalvageGap& gap : gaps) {
        TAMSOR_ASSIGN_OR_RETURN(GapFill fill, salvage_walk_scanned_leaves(store(), leaves_, gap, copy));
        report_.entries_recovered += fill.delivered;
        report_.values_lost += fill.lost;
      }
      if (!received_) {
        // The tree still exists in the target, empty.
        TAMSOR_TRY(begin_if_needed());
        // The put brings the tree into being and the delete takes the entry out again, within one
        // transaction.
        TAMSOR_TRY(txn_->put(as_bytes(current_), {}, {}));
        TAMSOR_TRY(txn_->delete_key(as_bytes(current_), {}, DeleteMode::IfPresent));
      }
      copied_.push_back(name);
    }
    if (txn_) TAMSOR_TRY(WriteTxn::commit_deferred(std::move(txn_)));
    return {};
  }

  // A missing schema and one that does not decode give the same empty optional, and the rebuild
  // goes on without it. Only a failed read is an error.
  Result<std::optional<Schema>> target_schema() {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> read, ReadTxn::begin(target_.instance));
    TAMSOR_ASSIGN_OR_RETURN(auto bytes, read->get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey)));
    if (!bytes) return std::optional<Schema>();
    auto schema = Schema::decode(*bytes);
    if (!schema) return std::optional<Schema>();
    return std::optional<Schema>(std::move(*schema));
  }

  // Without a schema no record tree is claimed, so all of those copied are dropped, and the meta
  // tree with them. Trees under other names stay. The records are counted before their tree goes.
  Status drop_unclaimed_records(const std::optional<Schema>& schema) {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(target_.instance));
    for (const std::string& name : copied_) {
      if (!starts_with(name, kRecordTreePrefix)) continue;
      bool claimed = false;
      if (schema) {
        for (const Collection& c : schema->collections) claimed = claimed || record_tree_name(c.id).view() == name;
      }
      if (claimed) continue;
      TAMSOR_ASSIGN_OR_RETURN(uint64_t count, txn->count(as_bytes(name)));
      report_.objects_dropped += count;
      TAMSOR_TRY(txn->drop_tree(as_bytes(name)));
    }
    if (!schema) TAMSOR_TRY(txn->drop_tree(as_bytes(kMetaTreeName)));
    return WriteTxn::commit_deferred(std::move(txn));
  }

  // The index entries a record gives, or none when the record must go.
  std::optional<std::vector<std::pair<size_t, IndexEntry>>> entries_of_record(WriteTxn& txn, const Collection& c,
                                                                              ByteView key, ByteView value,
                                                                              std::optional<int64_t>& int_key,
                                                                              Status& error) {
    // An empty result with error unset means the record is to be dropped; with error set the
    // target could not be read, so the caller tests error first.
    auto object = decode_object(value, c.fields);
    if (!object) return std::nullopt;
    const Field* key_field = c.key_field();
    if (!key_field) return std::nullopt;
    FieldSearch found = object_find_field(*object, key_field->name);
    if (!found.found) return std::nullopt;
    const Value& key_value = (*object)[found.index].value;
    std::vector<uint8_t> encoded;
    // The key field has to encode to exactly the key the record is stored under, or lookups and
    // index entries would disagree.
    if (!encode_key(key_value, encoded) || !std::ranges::equal(encoded, key)) return std::nullopt;
    const size_t limit = node_page::max_key_length(source_.header.page_size);
    std::vector<std::pair<size_t, IndexEntry>> out;
    for (size_t i = 0; i < c.indexes.size(); ++i) {
      const Index& index = c.indexes[i];
      std::vector<IndexEntry> entries;
      if (!index_entries_of_object(c, index, *object, key, entries)) {
        return std::nullopt;
      }
      for (IndexEntry& entry : entries) {
        if (entry.key.size() > limit) return std::nullopt;
        if (index.unique) {
          // Entries of records kept earlier are already in the transaction or committed. When two
          // records share a unique value, the one with the lower key therefore stays and the other
          // is dropped.
          auto present = txn.get(index_tree_name(index.id).bytes(), entry.key);
          if (!present) {
            error = fail(std::move(present).error());
            return std::nullopt;
          }
          if (*present) return std::nullopt;
        }
        out.emplace_back(i, std::move(entry));
      }
    }
    // Set only after all checks have passed, so a dropped record does not raise the counter.
    if (key_value.is(ValueKind::Int)) int_key = key_value.as_int();
    return out;
  }

  Status rebuild_collection(const Collection& c) {
    const TreeName records = record_tree_name(c.id);
    // Records go through in batches of 1024, each in its own commit, resuming just past the last
    // key seen. 2500 records make batches of 1024, 1024 and 452. With exactly 2048 a third, empty
    // batch ends the loop and still raises the counter.
    std::optional<std::vector<uint8_t>> after;
    std::optional<int64_t> largest;
    for (;;) {
      TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(target_.instance));
      std::vector<Cursor::Item> batch;
      {
        KeyBound lower = after ? KeyBound::excluded(*after) : KeyBound::unbounded();
        TAMSOR_ASSIGN_OR_RETURN(auto cursor,
                                txn->range(records.bytes(), std::move(lower), KeyBound::unbounded(), false));
        // The batch is complete and the cursor gone before the tree is changed below.
        while (cursor && batch.size() < kObjectBatch) {
          TAMSOR_ASSIGN_OR_RETURN(auto item, cursor->next());
          if (!item) break;
          batch.push_back(std::move(*item));
        }
      }
      for (const Cursor::Item& item : batch) {
        std::optional<int64_t> int_key;
        Status error;
        auto entries = entries_of_record(*txn, c, item.key, item.value, int_key, error);
        TAMSOR_TRY(error);
        if (!entries) {
          TAMSOR_TRY(txn->delete_key(records.bytes(), item.key, DeleteMode::IfPresent));
          ++report_.objects_dropped;
          continue;
        }
        for (const auto& [position, entry] : *entries) {
          TAMSOR_TRY(txn->put(index_tree_name(c.indexes[position].id).bytes(), entry.key, entry.value));
        }
        if (int_key && (!largest || *int_key > *largest)) largest = int_key;
      }
      const bool last = batch.size() < kObjectBatch;
      if (!batch.empty()) after = batch.back().key;
      if (last && c.auto_increment) TAMSOR_TRY(raise_counter(*txn, c, largest));
      TAMSOR_TRY(WriteTxn::commit_deferred(std::move(txn)));
      if (last) return {};
    }
  }

  // The counter must lie past the largest key kept. Worked out in unsigned
  // arithmetic from a non-negative key, so the largest key of all still
  // gives a counter past it (which then has no number left to give).
  Status raise_counter(WriteTxn& txn, const Collection& c, std::optional<int64_t> largest) {
    // A largest key of 41 needs a counter of 42: a stored 50 is kept, a stored 30 is raised. With
    // no integer key, or only negative ones, 1 is enough. A stored counter that does not decode is
    // overwritten.
    const uint64_t needed = largest && *largest >= 0 ? uint64_t(*largest) + 1 : 1;
    const TreeName key = counter_key(c.id);
    TAMSOR_ASSIGN_OR_RETURN(auto stored, txn.get(as_bytes(kMetaTreeName), key.bytes()));
    if (!stored) {
      if (needed <= kAbsentAutoIncrementCounter) return {};
    } else if (auto counter = decode_auto_increment_counter(*stored); counter && *counter >= needed) {
      return {};
    }
    const AutoIncrementCounterBytes bytes = encode_auto_increment_counter(needed);
    return txn.put(as_bytes(kMetaTreeName), key.bytes(), bytes);
  }

  // Counts what the target really holds, through a new read transaction, instead of adding up what
  // was copied, because records were dropped and index entries added since.
  Status final_counts() {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> read, ReadTxn::begin(target_.instance));
    TAMSOR_ASSIGN_OR_RETURN(std::vector<std::string> names,
                            list_trees(target_.instance->store(), read->record().catalog_root));
    report_.trees = names.size();
    report_.entries = 0;
    for (const std::string& name : names) {
      TAMSOR_ASSIGN_OR_RETURN(uint64_t count, read->count(as_bytes(name)));
      report_.entries += count;
    }
    return {};
  }

  const SalvageSource& source_;
  const ScannedLeaves& leaves_;
  SalvageReport& report_;
  const Database& target_;
  std::map<std::string, TreeDescriptor> catalog_;
  std::vector<std::string> copied_;
  std::string current_;
  bool received_ = false;
  std::unique_ptr<WriteTxn> txn_;
  uint64_t pending_bytes_ = 0;
};

}  // namespace

Status salvage_rebuild(const SalvageSource& source, const ScannedLeaves& leaves,
                       const std::optional<CommitRecord>& newest, SalvageReport& report, const Database& target) {
  return Rebuild(source, leaves, report, target).run(newest);
}

}  // namespace tamsor
