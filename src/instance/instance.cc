#include "instance/instance.h"

#include <cstring>

#include "common/allocation_failure.h"
#include "instance/keeper.h"
#include "lock/lock_bytes.h"

namespace tamsor {
namespace {

// How often a reader reads the header before it believes a fault: a writer
// may be changing the published slot underneath it.
constexpr int kReaderAttempts = 8;

}  // namespace

// --- Life ------------------------------------------------------------------

std::shared_ptr<Instance> Instance::create(InstanceParts parts) {
  return std::shared_ptr<Instance>(new Instance(std::move(parts)), Drop{});
}

Instance::Instance(InstanceParts parts)
    : locks_(std::move(parts.locks)),
      path_(std::move(parts.path)),
      busy_timeout_(parts.busy_timeout),
      deferred_delay_(parts.deferred_delay),
      cache_size_(parts.cache_size),
      deferred_page_limit_(parts.deferred_page_limit),
      password_hashing_(parts.password_hashing),
      pager_(std::move(parts.pager)),
      store_(std::move(parts.store)),
      teardown_(std::make_shared<const TeardownToken>()),
      header_(parts.header),
      mac_secret_(std::move(parts.mac_key)),
      data_key_(std::move(parts.data_key)),
      format_version_(parts.header.format_version) {
  if (mac_secret_) mac_key_ = RecordMacKey{mac_secret_->view(), header_.file_id};
}

Instance::~Instance() = default;

void Instance::Drop::operator()(Instance* instance) const {
  if (instance == nullptr) return;
  if (!instance->in_creating_process()) {
    // A forked child's copy: leaked on purpose (see the class comment).
    return;
  }
  instance->teardown();
  delete instance;
}

void Instance::teardown() {
  // A deferred commit of this process is made durable when the writer byte
  // can be had in time. No other thread of the process can hold this
  // instance any more, so the in-process flag is not needed.
  bool has_deferred;
  {
    auto d = deferred.lock();
    has_deferred = d->commit.has_value();
  }
  if (has_deferred) {
    // A close whose release this is has spent part of its busy timeout
    // already: the wait ends at its deadline (after one attempt at least).
    Deadline deadline = deadline_after(busy_timeout_);
    if (auto closing = release_watch_->closing.lock(); closing->closes > 0) deadline = closing->latest;
    // Contained: the teardown runs in a destructor, which must not throw.
    // Out of memory, the commit stays not durable, as when the writer cannot
    // be had; the next recovery verifies it.
    (void)run_to_end_or_out_of_memory([&] {
      if (locks_->lock_writer(deadline)) {
        Status flushed = contain_allocation_failure([&] { return flush_deferred(); });
        *release_watch_->teardown_flush.lock() = std::move(flushed);
        (void)locks_->unlock(kWriterByte);
      }
    });
  }
  std::shared_ptr<Parker> sync_thread;
  {
    auto d = deferred.lock();
    sync_thread = std::move(d->sync_thread);
  }
  // Never joined: the thread finds the instance gone and ends by itself.
  if (sync_thread) sync_thread->unpark();
  sync_thread.reset();

  path_.clear();
  pager_.reset();
  locks_.reset();
  store_ = NodeStore{};
  *published.lock() = PublishedState{};
  *deferred.lock() = DeferredState{};
  free_space.lock()->reset();
  commit_cache.lock()->cache.reset();
  teardown_.reset();  // last: a waiting open may go on now
}

// --- Process and failure ---------------------------------------------------

Status Instance::check_usable() const {
  if (!in_creating_process()) return fail(Error::closed());
  if (failed()) return fail(Error::sync_failed(path_));
  return {};
}

Status Instance::hold_open_shared() {
  auto shared = locks_->try_lock(kOpenByte, false);
  if (!shared) return fail(lock_error(LockFailure::from(std::move(shared).error())));
  if (!*shared) {
    // Another process holds the byte shared already (it came in while we
    // were alone): drop ours and queue up for a shared hold like any opener.
    // An unlock that fails is an I/O error as it stands: it says nothing
    // about whether the file system can lock.
    if (auto undone = locks_->unlock(kOpenByte); !undone) return fail(Error::io(path_, std::move(undone).error()));
    if (auto polled = locks_->poll(kOpenByte, false, deadline_after(busy_timeout_)); !polled)
      return fail(lock_error(polled.error()));
  }
  locks_->release_gate();
  return {};
}

// --- Writer ----------------------------------------------------------------

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    instance_ = std::move(other.instance_);
  }
  return *this;
}

void WriterGuard::release() {
  if (!instance_) return;
  // In a forked child the writer is not this process's to release.
  if (instance_->in_creating_process()) instance_->release_writer();
  instance_.reset();
}

Result<WriterGuard> Instance::acquire_writer_until(const std::shared_ptr<Instance>& instance,
                                                   const Deadline& deadline) {
  Instance& self = *instance;
  TAMSOR_TRY(self.check_usable());
  {
    std::unique_lock l(self.writer_mutex_);
    while (self.writer_flag_) {
      if (deadline && mono_now() >= *deadline) return fail(Error::busy(self.path_));
      wait_until(self.writer_cv_, l, deadline);
    }
    self.writer_flag_ = true;
  }
  // The flag goes again on every way out but success, an allocation that
  // fails on the way included: a flag left set would keep every later
  // writer of the process waiting.
  struct ClearFlagUnlessHeld {
    Instance& self;
    bool held = false;
    ~ClearFlagUnlessHeld() {
      if (held) return;
      {
        std::lock_guard l(self.writer_mutex_);
        self.writer_flag_ = false;
      }
      self.writer_cv_.notify_one();
    }
  } flag{self};
  auto locked = self.locks_->lock_writer(deadline);
  if (!locked) return fail(self.lock_error(locked.error()));
  flag.held = true;
  return WriterGuard(instance);
}

void Instance::release_writer() {
  (void)locks_->unlock(kWriterByte);
  {
    std::lock_guard l(writer_mutex_);
    writer_flag_ = false;
  }
  writer_cv_.notify_one();
}

bool Instance::writer_held() {
  std::lock_guard l(writer_mutex_);
  return writer_flag_;
}

// --- Published state -------------------------------------------------------

Result<PublishedState> Instance::read_published(std::vector<uint8_t>* head_out) {
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> head, pager_->read_head(kHeaderAreaSize));
  auto selector = Selector::decode(head[kSelectorOffset]);
  if (!selector) return fail(Error::corrupted(path_, selector.error()));
  PublishedState state = PublishedState::decode_slots(head, mac_key());
  state.published_slot = selector->slot;
  state.not_durable = selector->not_durable;
  if (!state.published()) return fail(Error::corrupted(path_, "the published commit record fails its check"));

  auto stored = published.lock();
  if (stored->not_durable != state.not_durable || stored->published_slot != state.published_slot ||
      !PublishedState::same(*stored, state)) {
    // Another process published: what the selector on disk holds is no
    // longer known.
    synced.lock()->state = SyncedSelector::Unknown;
    *stored = state;
  }
  if (head_out != nullptr) *head_out = std::move(head);
  return state;
}

void Instance::store_published(PublishedState state) { *published.lock() = std::move(state); }

Result<PublishedRead> Instance::read_published_cached() {
  const char* fault = nullptr;
  for (int attempt = 0; attempt < kReaderAttempts; ++attempt) {
    if (attempt > 0) yield_now();
    TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> head, pager_->read_head(kHeaderAreaSize));
    const uint8_t selector_byte = head[kSelectorOffset];
    auto selector = Selector::decode(selector_byte);
    if (!selector) {
      fault = selector.error();
      continue;
    }
    const ByteView raw(head.data() + commit_slot_offset(selector->slot), kCommitRecordSize);
    PublishedRead read;
    read.selector = selector_byte;
    read.slot = selector->slot;
    read.not_durable = selector->not_durable;
    {
      auto cache = reader_cache.lock();
      if (cache->valid && cache->slot == selector->slot &&
          std::memcmp(cache->raw.data(), raw.data(), kCommitRecordSize) == 0) {
        read.record = cache->record;
        read.head = std::move(head);
        return read;
      }
    }
    auto decoded = CommitRecord::decode(selector->slot, raw);
    if (!decoded) {
      fault = decoded.error();
      continue;
    }
    if (!*decoded) {
      fault = "the selector names an empty slot";
      continue;
    }
    if (!verify_record_mac(mac_key(), selector->slot, **decoded)) {
      fault = "the published commit record fails its MAC";
      continue;
    }
    {
      auto cache = reader_cache.lock();
      cache->valid = true;
      cache->slot = selector->slot;
      std::memcpy(cache->raw.data(), raw.data(), kCommitRecordSize);
      cache->record = **decoded;
    }
    read.record = std::move(**decoded);
    read.head = std::move(head);
    return read;
  }
  return fail(Error::corrupted(path_, fault));
}

// --- Sync and deferred commits ---------------------------------------------

Deadline deferred_due_time(uint64_t record_micros, Duration delay) {
  const uint64_t now_real = real_now_micros();
  const MonoTime now = mono_now();
  if (record_micros != 0 && now_real >= record_micros) {
    const uint64_t elapsed_us = now_real - record_micros;
    const auto delay_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    if (elapsed_us >= delay_us) return now;
    return mono_add(now, delay - std::chrono::microseconds(elapsed_us));
  }
  return now;
}

Status Instance::sync_file() {
  SyncedSelector before;
  {
    auto state = published.lock();
    before.slot = state->published_slot;
    before.state = state->not_durable ? SyncedSelector::NotDurable : SyncedSelector::Durable;
  }
  // Contained here, not only at the boundary: a failed sync must fail the
  // instance even when reporting it runs out of memory, or a later sync that
  // succeeds would make a commit look durable whose pages the system dropped.
  Status synced_ok = contain_allocation_failure([&] { return pager_->sync(); });
  if (!synced_ok) {
    mark_failed();
    return synced_ok;
  }
  *synced.lock() = before;
  return {};
}

Status Instance::write_selector(Selector selector) {
  const uint8_t byte = selector.encode();
  // Contained for the same reason as the sync's.
  auto written = contain_allocation_failure([&] { return pager_->write_at(ByteView(&byte, 1), kSelectorOffset); });
  if (written) return {};
  mark_failed();
  const auto* io = written.error().as<err::Io>();
  if (io == nullptr) return fail(std::move(written).error());
  return fail(Error::sync_failed(io->path, io->io));
}

Status Instance::flush_deferred() {
  if (failed()) return fail(Error::sync_failed(path_));
  TAMSOR_ASSIGN_OR_RETURN(PublishedState state, read_published());
  if (!state.not_durable) {
    clear_deferred();
    return {};
  }
  TAMSOR_TRY(sync_file());
  TAMSOR_TRY(write_selector(Selector{uint8_t(state.published_slot), false}));
  state.not_durable = false;
  store_published(std::move(state));
  clear_deferred();
  return {};
}

void Instance::clear_deferred() {
  auto d = deferred.lock();
  d->commit.reset();
  d->scheduled_due.reset();
  if (d->sync_thread) d->sync_thread->unpark();
}

Status Instance::sync_until(const Deadline& deadline) {
  TAMSOR_TRY(check_usable());
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> head, pager_->read_head(kSelectorOffset + 1));
  if (head[kSelectorOffset] > 2) {
    // Bit 2 set (or a selector no sound file holds, which the flush reports).
    TAMSOR_ASSIGN_OR_RETURN(WriterGuard writer, acquire_writer_until(shared_from_this(), deadline));
    return flush_deferred();
  }
  clear_deferred();
  return {};
}

void Instance::schedule_sync(const CommitRecord& record) {
  auto d = deferred.lock();
  if (record.commit_id == d->last_scheduled) return;
  d->last_scheduled = record.commit_id;
  if (d->commit) return;  // our own deferred commit governs
  d->scheduled_due = deferred_due_time(record.oldest_not_durable_micros, deferred_delay_);
  // No thread could start: the next reader of the commit tries again.
  if (!start_sync_thread(*d)) d->last_scheduled = 0;
}

// --- Readers ---------------------------------------------------------------

Result<ReaderPin> Instance::pin_published(const std::shared_ptr<Instance>& instance) {
  Instance& self = *instance;
  TAMSOR_TRY(self.check_usable());
  const Deadline deadline = deadline_after(self.busy_timeout_);
  for (;;) {
    PublishedRead read;
    {
      FileLocks::ReaderLock readers = self.locks_->lock_readers();
      TAMSOR_ASSIGN_OR_RETURN(read, self.read_published_cached());
      if (read.not_durable) self.schedule_sync(read.record);
      const CommitId c = read.record.commit_id;
      if (self.locks_->join_reader(readers, c)) {
        return ReaderPin{std::move(read.record), c, read.slot, read.not_durable};
      }
      if (auto taken = self.locks_->take_reader(readers, c, deadline); !taken)
        return fail(self.lock_error(taken.error()));
    }
    // The byte is held; only now is the commit confirmed as the published
    // one, so a writer can never have reused its pages unseen. Whatever
    // way this leaves but with the pin (an allocation that fails included),
    // the reader ends again: the byte is idle then, and the keeper releases
    // it like any other.
    const CommitId c = read.record.commit_id;
    struct UnpinUnlessKept {
      const std::shared_ptr<Instance>& instance;
      CommitId commit;
      bool kept = false;
      ~UnpinUnlessKept() {
        if (!kept) unpin_reader(instance, commit);
      }
    } pinned{instance, c};
    auto again = self.pager_->read_head(commit_slot_offset(read.slot) + 8);
    if (!again) return fail(std::move(again).error());
    const uint8_t* head = again->data();
    if (head[kSelectorOffset] == read.selector && load_u64_le(head + commit_slot_offset(read.slot)) == c) {
      pinned.kept = true;
      return ReaderPin{std::move(read.record), c, read.slot, read.not_durable};
    }
    // Published anew while the byte was being taken: start over.
  }
}

void Instance::unpin_reader(const std::shared_ptr<Instance>& instance, CommitId commit) {
  if (!instance || !instance->in_creating_process()) return;
  hand_to_keeper(instance, commit);
}

}  // namespace tamsor
