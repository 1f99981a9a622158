// The open database file of one process, shared by reference count by every
// handle, transaction and snapshot of the file, and reached by the keeper and
// sync threads through weak references.
//
// Every entry point first compares the process id with the one that made the
// instance: a forked child inherits handles, but its copy of the instance is
// not its own. It answers Error::Closed, and its last reference leaks the
// object instead of tearing it down: a parent thread may have held any of the
// mutexes at the moment of fork, and closing a descriptor would disturb the
// parent's file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "crypto/password_hashing.h"
#include "crypto/secret.h"
#include "format/commit_record.h"
#include "format/header.h"
#include "instance/guarded.h"
#include "lock/file_locks.h"
#include "storage/node_store.h"
#include "storage/pager.h"

namespace tamsor {

class Instance;

// Per-commit caches of read transactions and the free-space state that write
// transactions hand to one another: their content belongs to the
// transactions; the instance only keeps them.
struct CommitCache;
struct FreeSpaceState;

// The deferred commits this process published and has not yet made durable.
struct DeferredCommit {
  std::unordered_set<PageNo> pages;  // pages the not-durable commits wrote
  uint64_t time_micros = 0;          // real time of the oldest not-durable commit
  uint64_t carried_pages = 0;        // a count taken over from a record
  CommitId commit = 0;               // the newest not-durable commit described
  Deadline due;                      // none when the computation overflowed
};

struct DeferredState {
  // The parker of the running "tamsor-sync" thread; none when none runs.
  std::shared_ptr<Parker> sync_thread;
  std::optional<DeferredCommit> commit;
  // When to make durable a commit that another process published not durable.
  Deadline scheduled_due;
  CommitId last_scheduled = 0;
};

// The published record that a reader decoded last, so that the next reader of
// the same bytes skips the decode and the MAC.
struct ReaderCache {
  bool valid = false;
  uint64_t slot = 0;
  std::array<uint8_t, kCommitRecordSize> raw{};
  CommitRecord record;
};

// What a reader read of the header: the head, the selector and the decoded
// published record.
struct PublishedRead {
  std::vector<uint8_t> head;
  uint8_t selector = 0;
  uint64_t slot = 0;
  bool not_durable = false;
  CommitRecord record;
};

// A snapshot's hold on its commit: the reader byte is held (shared) and the
// commit was confirmed as the published one after the byte was taken.
struct ReaderPin {
  CommitRecord record;
  CommitId commit = 0;
  uint64_t slot = 0;
  bool not_durable = false;
};

// Proof of holding the writer; dropping it releases the writer.
class WriterGuard {
 public:
  WriterGuard() = default;
  explicit WriterGuard(std::shared_ptr<Instance> instance) : instance_(std::move(instance)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard() { release(); }

  Instance* instance() const { return instance_.get(); }
  explicit operator bool() const { return instance_ != nullptr; }
  void release();

 private:
  std::shared_ptr<Instance> instance_;
};

// What the open path hands over to make an instance.
struct InstanceParts {
  FileLocks::Ptr locks;
  std::string path;
  Duration busy_timeout = 5s;
  Duration deferred_delay = 1s;
  uint64_t cache_size = 33554432;
  uint64_t deferred_page_limit = 16384;
  PasswordHashing password_hashing;
  std::shared_ptr<Pager> pager;
  // What every tree operation takes: the pager, the node cache and the
  // field-offset cache.
  NodeStore store;
  Header header;
  // The record MAC key of an encrypted file (derived from its data key).
  std::optional<SecretKey> mac_key;
  // The data key of an encrypted file, kept so that a rekey can wrap it anew.
  std::optional<SecretKey> data_key;
};

// A token that lives exactly as long as an instance's teardown.
struct TeardownToken {};

// What a close needs to know of the release it starts. Background threads
// (the keeper, the sync thread) hold an instance strongly only for moments;
// when nothing but they hold it, its teardown is about to run on one of them.
struct ReleaseWatch {
  // The strong references of background threads, counted as holds begun
  // (before the reference is taken) and holds ended (after it is dropped).
  // Read ended first and begun last, begun - ended is never fewer than the
  // references they held at any moment in between, even while holds come
  // and go (a single count of holds, read apart from the references, could
  // miss a hold that came and went between the two reads).
  std::atomic<uint64_t> holds_begun{0};
  std::atomic<uint64_t> holds_ended{0};
  // What the teardown's flush of this process's deferred commit came to;
  // empty until a teardown tried one (it does not when the writer cannot be
  // had in time).
  Guarded<std::optional<Status>> teardown_flush;
  // The closes letting go of their handles now, and the latest of their
  // deadlines (none: no end). A teardown that such a release brings about
  // waits for the writer only up to then, so that a close keeps to one busy
  // timeout for all its waits.
  struct Closing {
    uint64_t closes = 0;
    Deadline latest;
  };
  Guarded<Closing> closing;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // The last strong reference tears the instance down (see the class
  // comment for forked children).
  struct Drop {
    void operator()(Instance* instance) const;
  };

  static std::shared_ptr<Instance> create(InstanceParts parts);

  // --- What the instance holds ---------------------------------------------
  FileLocks& locks() { return *locks_; }
  const std::string& path() const { return path_; }
  Duration busy_timeout() const { return busy_timeout_; }
  Duration deferred_delay() const { return deferred_delay_; }
  uint64_t cache_size() const { return cache_size_; }
  uint64_t deferred_page_limit() const { return deferred_page_limit_; }
  const PasswordHashing& password_hashing() const { return password_hashing_; }
  const std::shared_ptr<Pager>& pager() const { return pager_; }
  const NodeStore& store() const { return store_; }
  // The header as the file was opened; its format version may since have
  // been raised (format_version).
  const Header& header() const { return header_; }
  // The format version the file has now: an upgrade of the open file raises
  // it while transactions run, so it is read atomically.
  uint32_t format_version() const { return format_version_.load(std::memory_order_acquire); }
  void set_format_version(uint32_t version) { format_version_.store(version, std::memory_order_release); }
  // The data key of an encrypted file; nullptr for a plain one.
  const SecretKey* data_key() const { return data_key_ ? &*data_key_ : nullptr; }
  bool encrypted() const { return mac_secret_.has_value(); }
  const RecordMacKey* mac_key() const { return mac_key_ ? &*mac_key_ : nullptr; }
  // Waits on this while the teardown runs (the registry holds it weakly).
  std::weak_ptr<const TeardownToken> teardown_token() const { return teardown_; }
  // For a close whose own flush failed before it wrote anything: the release
  // of its reference may be what makes the commits durable.
  const std::shared_ptr<ReleaseWatch>& release_watch() const { return release_watch_; }

  Guarded<PublishedState> published;
  Guarded<SyncedSelector> synced;
  Guarded<DeferredState> deferred;
  Guarded<std::shared_ptr<FreeSpaceState>> free_space;
  struct CommitCacheSlot {
    CommitId commit = 0;
    std::shared_ptr<CommitCache> cache;
  };
  Guarded<CommitCacheSlot> commit_cache;
  Guarded<ReaderCache> reader_cache;

  // --- Process and failure -------------------------------------------------
  bool in_creating_process() const { return locks_->in_creating_process(); }
  bool failed() const { return failed_.load(std::memory_order_acquire) != 0; }
  void mark_failed() { failed_.store(1, std::memory_order_release); }
  // Error::Closed in a forked child, Error::SyncFailed once failed.
  Status check_usable() const;

  // The engine error for a failed lock of this file.
  Error lock_error(const LockFailure& failure) const { return lock_error_for_path(path_, failure); }
  // Ends a period of holding the file alone: the open byte shared, the gate
  // released.
  Status hold_open_shared();

  // --- Writer --------------------------------------------------------------
  // The in-process writer flag, then the writer byte, under one deadline:
  // the wait for another thread of the process counts against the wait for
  // another process.
  static Result<WriterGuard> acquire_writer(const std::shared_ptr<Instance>& instance, Duration timeout) {
    return acquire_writer_until(instance, deadline_after(timeout));
  }
  static Result<WriterGuard> acquire_writer_until(const std::shared_ptr<Instance>& instance,
                                                  const Deadline& deadline);
  void release_writer();
  // Whether a thread of this process holds the writer, for tests.
  bool writer_held();

  // --- Published state -----------------------------------------------------
  // Reads and decodes the three slots (writers, and whoever holds the writer);
  // the header area read is handed out through `head` when given.
  Result<PublishedState> read_published(std::vector<uint8_t>* head = nullptr);
  void store_published(PublishedState state);
  // The published record for a reader: only the published slot is decoded,
  // with up to eight reads while a writer may be changing it.
  Result<PublishedRead> read_published_cached();

  // --- Sync and deferred commits -------------------------------------------
  // fdatasync of the file; a failure fails the instance for good.
  Status sync_file();
  // Writes the selector byte, after the record it names was written (and,
  // for a durable selector, synchronised). A failed write leaves the outcome
  // unknown: the file may name either commit, and whether it is durable is
  // not known. The instance fails for good and the error is SyncFailed, as
  // every later call of the instance reports it.
  Status write_selector(Selector selector);
  // Makes the published commit durable; the caller holds the writer.
  Status flush_deferred();
  void clear_deferred();
  // Makes a not-durable published commit durable (the binding's sync, close),
  // waiting for the writer up to the busy timeout, or up to `deadline`.
  Status sync() { return sync_until(deadline_after(busy_timeout_)); }
  Status sync_until(const Deadline& deadline);
  // Notes a published commit that is not durable yet, for the sync thread.
  void schedule_sync(const CommitRecord& record);
  // Starts the sync thread when none runs and a due time is set; false
  // when one was needed and none could start.
  bool start_sync_thread(DeferredState& state);

  // --- Readers -------------------------------------------------------------
  // Pins the published commit for a snapshot: its reader byte is taken (or
  // joined) first, then the commit is confirmed as still published.
  static Result<ReaderPin> pin_published(const std::shared_ptr<Instance>& instance);
  // A snapshot of `commit` ended; its byte goes to the keeper when it was the
  // last. Does nothing in a forked child.
  static void unpin_reader(const std::shared_ptr<Instance>& instance, CommitId commit);

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  explicit Instance(InstanceParts parts);
  ~Instance();
  void teardown();

  FileLocks::Ptr locks_;
  std::string path_;
  Duration busy_timeout_;
  Duration deferred_delay_;
  uint64_t cache_size_;
  uint64_t deferred_page_limit_;
  PasswordHashing password_hashing_;
  std::shared_ptr<Pager> pager_;
  NodeStore store_;
  std::shared_ptr<const TeardownToken> teardown_;
  std::shared_ptr<ReleaseWatch> release_watch_ = std::make_shared<ReleaseWatch>();
  std::mutex writer_mutex_;
  std::condition_variable writer_cv_;
  bool writer_flag_ = false;
  Header header_;
  std::optional<SecretKey> mac_secret_;
  std::optional<RecordMacKey> mac_key_;  // over mac_secret_ and the file id
  std::optional<SecretKey> data_key_;
  std::atomic<uint32_t> format_version_{0};
  std::atomic<uint8_t> failed_{0};
};

// When a not-durable commit is due to be made durable: `delay` after its
// record's time (microseconds since the Unix epoch, 0 = none), on the
// monotonic clock. Due at once without a time or with a real-time clock that
// reads earlier than it; none when the sum overflows the clock.
Deadline deferred_due_time(uint64_t record_micros, Duration delay);

}  // namespace tamsor
