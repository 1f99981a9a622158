// Commit: the staged values are stored, every changed tree is written
// children first, the catalog records the new roots, the free tree and the
// retained tree are rewritten until they describe themselves, and then the
// pages, the record and the selector are written, in that order.
#include <algorithm>
#include <format>
#include <limits>

#include "common/test_hook.h"
#include "common/allocation_failure.h"
#include "format/catalog_entry.h"
#include "format/free_extent.h"
#include "format/retained_group.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {
TestHook<void(CommitCheck)> g_commit_check_hook;
}  // namespace

void set_commit_check_hook_for_testing(std::function<void(CommitCheck)> hook) {
  g_commit_check_hook.set(std::move(hook));
}

class CommitWriter {
 public:
  CommitWriter(WriteTxn& txn, bool deferred) : txn_(txn), deferred_(deferred) {}

  Status write_commit();

 private:
  const NodeStore& store() const { return txn_.store(); }
  const std::string& path() const { return txn_.instance()->path(); }
  Status delete_released_groups();
  Status settle_allocator_trees();
  Status rewrite_free_tree();
  Status rewrite_retained_groups();
  Status confirm_base_is_newest(CommitCheck at);
  Status publish(CommitRecord record);
  // Whether the commit stays deferred; fills the record's two fields.
  bool decide_deferred(CommitRecord& record);
  Status write_pages();
  bool note_deferred_commit(uint64_t time_micros);
  void make_durable_now(uint8_t slot);
  void hand_on_free_space();

  WriteTxn& txn_;
  bool deferred_;
  std::vector<WrittenNode> written_;
  // What the free tree holds: the base's free extents, then what the
  // rewrite has stored.
  FreeExtentMap tree_free_;
  std::vector<std::vector<uint8_t>> stored_groups_;
  // This commit's retained groups past the first part, for the cache.
  std::optional<NotDurableGroup> second_part_;
};

Status CommitWriter::delete_released_groups() {
  for (const auto& key : txn_.released_group_keys()) TAMSOR_TRY(txn_.remove_engine_entry(kRetainedTreeId, key, true));
  return {};
}

// Makes the free tree hold exactly the current free extents: deletions
// first, then stores. Each can allocate and free pages in turn.
Status CommitWriter::rewrite_free_tree() {
  FreeExtentMap& held = tree_free_;
  const SpaceMap::FreeExtentChanges changes = txn_.free_tree_changes(held);
  for (PageNo first : changes.gone) {
    TAMSOR_TRY(txn_.remove_engine_entry(kFreeTreeId, encode_free_key(first), false));
    held.erase(first);
  }
  for (const FreeExtent& extent : changes.stored) {
    TAMSOR_TRY(txn_.put_engine_entry(kFreeTreeId, encode_free_key(extent.first), encode_free_value(extent.count)));
    held[extent.first] = extent.count;
  }
  return {};
}

// Stores this commit's retained groups: the pages written by the durable
// commit or before first, then those written after it.
Status CommitWriter::rewrite_retained_groups() {
  const uint32_t page_size = uint32_t(store().pager->page_size());
  SpaceMap::FreedRuns freed = txn_.freed_runs_to_retain();
  std::vector<PageRun> second_runs = std::move(freed.newer);
  std::vector<std::vector<uint8_t>> groups = encode_retained_values(freed.up_to_base, page_size);
  const size_t first_count = groups.size();
  for (auto& value : encode_retained_values(second_runs, page_size)) groups.push_back(std::move(value));
  if (groups.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(Error::internal("a retained group too large to number"));
  }
  if (second_runs.empty()) {
    second_part_.reset();
  } else {
    second_part_ =
        NotDurableGroup{std::move(second_runs), uint32_t(first_count), uint32_t(groups.size() - first_count)};
  }
  if (groups == stored_groups_) return {};
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto key = encode_retained_key({txn_.commit_id(), uint32_t(i)});
    TAMSOR_TRY(txn_.put_engine_entry(kRetainedTreeId, key, groups[i]));
  }
  for (size_t i = groups.size(); i < stored_groups_.size(); ++i) {
    const auto key = encode_retained_key({txn_.commit_id(), uint32_t(i)});
    TAMSOR_TRY(txn_.remove_engine_entry(kRetainedTreeId, key, true));
  }
  stored_groups_ = std::move(groups);
  return {};
}

Status CommitWriter::settle_allocator_trees() {
  // Free extents that end the file are not kept: the file shrinks instead.
  tree_free_ = txn_.begin_allocator_rewrite();
  for (int pass = 0; pass < 64; ++pass) {
    const uint64_t changes = txn_.free_space_changes();
    TAMSOR_TRY(rewrite_free_tree());
    TAMSOR_TRY(rewrite_retained_groups());
    if (txn_.free_space_changes() != changes) continue;
    // Pages of this commit freed while it rewrote the trees: retained in
    // the second part rather than reused by a later pass.
    if (!txn_.retain_pages_freed_while_settling()) return {};
  }
  return fail(Error::internal("the allocator trees did not settle"));
}

bool CommitWriter::decide_deferred(CommitRecord& record) {
  Instance& instance = *txn_.instance();
  auto state = instance.deferred.lock();
  if (txn_.base().not_durable) {
    if (!state->commit || state->commit->commit != txn_.base_commit_id()) {
      const CommitRecord& base = *txn_.base().published();
      DeferredCommit built;
      built.time_micros = base.oldest_not_durable_micros;
      built.carried_pages = base.not_durable_pages;
      built.commit = txn_.base_commit_id();
      built.due = deferred_due_time(built.time_micros, instance.deferred_delay());
      state->commit = std::move(built);
    }
    const DeferredCommit& d = *state->commit;
    if (d.due && mono_now() >= *d.due) return false;
    uint64_t pages = d.carried_pages;
    auto add = [&pages](uint64_t n) { pages = n > UINT64_MAX - pages ? UINT64_MAX : pages + n; };
    add(d.pages.size());
    uint64_t fresh = 0;
    txn_.for_each_allocated_page([&](PageNo p) { fresh += d.pages.contains(p) ? 0u : 1u; });
    add(fresh);
    if (pages > instance.deferred_page_limit()) return false;
    record.oldest_not_durable_micros = d.time_micros;
    record.not_durable_pages = pages;
    return true;
  }
  state->commit.reset();
  const uint64_t pages = txn_.allocated_page_count();
  if (pages > instance.deferred_page_limit()) return false;
  record.oldest_not_durable_micros = real_now_micros();
  record.not_durable_pages = pages;
  return true;
}

Status CommitWriter::write_pages() {
  const Pager& pager = *store().pager;
  const uint64_t page_size = pager.page_size();
  std::sort(written_.begin(), written_.end(),
            [](const WrittenNode& a, const WrittenNode& b) { return a.page < b.page; });
  const size_t batch_limit = std::max<size_t>(1, (size_t(1) << 20) / page_size);
  std::vector<ByteView> slices;
  for (size_t i = 0; i < written_.size();) {
    size_t n = 1;
    while (i + n < written_.size() && n < batch_limit && written_[i + n].page == written_[i].page + n) ++n;
    const PageNo first = written_[i].page;
    if (first > std::numeric_limits<uint64_t>::max() / page_size) {
      return fail(Error::corrupted(path(), std::format("page {} lies past any file", first)));
    }
    const uint64_t offset = first * page_size;
    if (n == 1) {
      TAMSOR_TRY(pager.write_at(written_[i].bytes(), offset));
    } else {
      slices.clear();
      for (size_t k = 0; k < n; ++k) slices.push_back(written_[i + k].bytes());
      TAMSOR_TRY(pager.write_vectored_at(slices, offset));
    }
    i += n;
  }
  return {};
}

// Whether a sync thread runs to make the commit durable.
bool CommitWriter::note_deferred_commit(uint64_t time_micros) {
  Instance& instance = *txn_.instance();
  auto state = instance.deferred.lock();
  if (!state->commit) {
    DeferredCommit made;
    made.time_micros = time_micros;
    made.commit = txn_.commit_id();
    made.due = mono_add(mono_now(), instance.deferred_delay());
    state->commit = std::move(made);
  }
  txn_.for_each_allocated_page([&](PageNo p) { state->commit->pages.insert(p); });
  state->commit->commit = txn_.commit_id();
  state->scheduled_due.reset();
  return instance.start_sync_thread(*state);
}

// The deferred commit just published, made durable by the commit itself:
// the flush and the selector without bit 2, as the sync thread would. Its
// failure fails the instance, and every later call reports it, as after a
// failed background sync; the commit itself was published all the same.
void CommitWriter::make_durable_now(uint8_t slot) {
  Instance& instance = *txn_.instance();
  if (!instance.sync_file()) return;
  if (!instance.write_selector(Selector{slot, false})) return;
  instance.published.lock()->not_durable = false;
  instance.clear_deferred();
}

void CommitWriter::hand_on_free_space() {
  Instance& instance = *txn_.instance();
  NotDurableGroups groups;
  std::optional<NotDurableGroups> taken = txn_.take_not_durable_groups();
  if (deferred_) {
    if (taken) groups = std::move(*taken);
    if (second_part_) groups[txn_.commit_id()] = std::move(*second_part_);
  }
  auto state = instance.free_space.lock();
  if (!*state) *state = std::make_shared<FreeSpaceState>();
  (*state)->extents_commit = txn_.commit_id();
  (*state)->extents = txn_.free_extents_as_they_stand();
  (*state)->groups_commit = txn_.commit_id();
  (*state)->groups = std::move(groups);
}

// No commit may be newer than this transaction's base: written over the state
// it began from, this commit would make the other's commits vanish. While the
// writer byte sits on the locks' own open file description nothing else can
// commit, so a deferred commit checks nothing; a durable one reads the head
// once before its pages, so that a file cut short underneath is an I/O error
// before anything is written. Where the locks are the process's record locks,
// the system drops every one of them when the process closes any descriptor of
// the file, however it was opened: another process may then have taken the
// writer, and published. So before the pages and again before the record the
// writer byte is taken again (a no-op while it is held, and held from then on)
// and the head is read: a newer commit refuses this one. The process's
// snapshots rest on those locks as well, which no check can mend.
Status CommitWriter::confirm_base_is_newest(CommitCheck at) {
  if (const auto* hook = g_commit_check_hook.get()) (*hook)(at);
  FileLocks& locks = txn_.instance()->locks();
  const bool process_locks = locks.lock_owner() == LockOwner::Process;
  if (!process_locks && (deferred_ || at != CommitCheck::BeforeThePages)) return {};
  bool refused = false;
  if (process_locks) {
    auto held = locks.still_holds_writer();
    if (!held) return fail(Error::io(path(), std::move(held).error()));
    refused = !*held;
  }
  if (!refused) {
    const Pager& pager = *store().pager;
    const ByteView base = txn_.base_head();
    TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> head, pager.read_head(kHeaderAreaSize));
    if (std::equal(base.begin(), base.end(), head.begin(), head.end())) return {};
    // Changed: only a newer commit stands in the way (another process may have
    // made the base durable meanwhile, or an upgrade rewritten the header).
    const PublishedState now = PublishedState::decode_slots(head, txn_.instance()->mac_key());
    refused = std::any_of(now.slots.begin(), now.slots.end(),
                          [&](const auto& slot) { return slot && slot->commit_id >= txn_.commit_id(); });
  }
  if (!refused) return {};
  return fail(Error::io(
      path(), IoError::engine(IoKind::Other,
                              "another process committed to the file while this write transaction was open, which "
                              "it can only do where one of the two lost its locks on the file (the system drops them "
                              "all when a process closes any descriptor of the file, however it was opened): the "
                              "commit is refused and nothing of it is published")));
}

Status CommitWriter::publish(CommitRecord record) {
  Instance& instance = *txn_.instance();
  const Pager& pager = *store().pager;
  const SlotChoice& slot = txn_.record_slot();
  if (deferred_) deferred_ = decide_deferred(record);
  if (!deferred_) {
    record.oldest_not_durable_micros = 0;
    record.not_durable_pages = 0;
  }

  TAMSOR_TRY(confirm_base_is_newest(CommitCheck::BeforeThePages));
  TAMSOR_TRY(write_pages());
  const CommitRecord* base = txn_.base().published();
  if (base == nullptr) return fail(Error::internal("the published slot is empty"));

  const uint64_t highest_written = written_.empty() ? 0 : written_.back().page + 1;
  if (record.page_count > base->page_count && record.page_count > highest_written) {
    TAMSOR_ASSIGN_OR_RETURN(uint64_t length, pager.len());
    if (length < record.page_count * pager.page_size()) TAMSOR_TRY(pager.set_page_count(record.page_count));
  }
  if (slot.sync_first) TAMSOR_TRY(instance.sync_file());

  TAMSOR_TRY(confirm_base_is_newest(CommitCheck::BeforeTheRecord));
  const auto bytes = record.encode(slot.slot);
  TAMSOR_TRY(pager.write_at(bytes, commit_slot_offset(slot.slot)));
  if (!deferred_) TAMSOR_TRY(instance.sync_file());

  // The record is written and, for an immediate commit, durable: recovery
  // may well take this commit at the next open, so a failed selector write
  // is an unknown outcome, never "nothing was committed".
  TAMSOR_TRY(instance.write_selector(Selector{slot.slot, deferred_}));

  // Published. Nothing from here on may report the commit as failed: a
  // caller would apply it a second time. The published state is stored
  // first, without allocating; what follows only keeps caches and the
  // deferred state, and falls back where memory runs out.
  {
    PublishedState state = txn_.base();
    state.slots[slot.slot] = record;
    state.published_slot = slot.slot;
    state.not_durable = deferred_;
    instance.store_published(std::move(state));
  }
  if (deferred_) {
    bool noted = false;
    if (!run_to_end_or_out_of_memory([&] { noted = note_deferred_commit(record.oldest_not_durable_micros); })) {
      noted = false;
    }
    // With no sync thread to make it durable about a second from now (none
    // could start, or the deferred state could not be kept), the commit
    // makes itself durable before it returns.
    if (!noted) (void)run_to_end_or_out_of_memory([&] { make_durable_now(slot.slot); });
  } else {
    instance.clear_deferred();
    (void)run_to_end_or_out_of_memory([&] {
      if (auto length = pager.len(); length && *length > record.page_count * pager.page_size()) {
        (void)pager.set_page_count(record.page_count);
      }
    });
  }
  if (!run_to_end_or_out_of_memory([&] { hand_on_free_space(); })) {
    // The next writer reads the free space from the file instead.
    instance.free_space.lock()->reset();
  }
  (void)run_to_end_or_out_of_memory([&] {
    for (const WrittenNode& node : written_) store().nodes->insert(node.page, node.tag, node.node);
  });
  // The nodes this commit replaced stay readable from the file for the
  // snapshots that still reach them; the cache lets them go, so that their
  // memory serves the next commit's copies instead of fresh memory.
  (void)run_to_end_or_out_of_memory([&] {
    for (const PageRef& ref : txn_.replaced_cached_nodes()) store().nodes->remove(ref.page, ref.tag);
  });
  return {};
}

Status CommitWriter::write_commit() {
  TAMSOR_TRY(txn_.instance()->check_usable());
  TAMSOR_TRY(txn_.write_changed_trees(written_));
  TAMSOR_TRY(delete_released_groups());
  TAMSOR_TRY(settle_allocator_trees());

  CommitRecord record;
  record.commit_id = txn_.commit_id();
  record.durable_id = txn_.durable_commit_id();
  TAMSOR_TRY(txn_.write_engine_roots(record, written_));
  record.page_count = txn_.page_count();
  record.next_tree_id = txn_.next_tree_id();
  record.key_block = txn_.key_block();
  seal_record_mac(txn_.instance()->mac_key(), txn_.record_slot().slot, record);
  return publish(std::move(record));
}

namespace {

Status commit_with(std::unique_ptr<WriteTxn> txn, bool deferred) {
  // The transaction goes when this returns, whatever happened: its drop
  // releases the writer. A forked child's copy is refused first, whatever
  // it did: nothing of it is the child's to commit.
  if (!txn->instance()->in_creating_process()) return fail(Error::closed());
  TAMSOR_TRY(txn->store_pending_values());
  if (txn->failed()) {
    return fail(Error::invalid_argument("an operation in this write transaction failed, so it can only be aborted"));
  }
  return CommitWriter(*txn, deferred).write_commit();
}

}  // namespace

Status WriteTxn::commit(std::unique_ptr<WriteTxn> txn) { return commit_with(std::move(txn), false); }
Status WriteTxn::commit_deferred(std::unique_ptr<WriteTxn> txn) { return commit_with(std::move(txn), true); }

}  // namespace tamsor
