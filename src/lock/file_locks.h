// The lock state that one process keeps for one open database file.
//
// The locks sit on an open file description of their own (Linux's
// open-file-description locks, F_OFD_SETLK and F_OFD_GETLK): the file is
// opened once more through /proc/self/fd for them, so that nothing else the
// process does with the file (another descriptor of it opened and closed, by
// the engine or by anyone else in the process) ever touches them. They
// conflict with the classic record locks of other processes, so a process of
// either kind excludes the other. Where the kernel refuses them (before Linux
// 3.15, some sandboxes) the locks are classic POSIX record locks of the
// process (LockOwner::Process): every thread shares them, and closing ANY
// descriptor of the file drops every lock the process holds on it, so the
// commit checks its base again before it writes (txn/commit.cc). Either way
// one FileLocks serves every handle of a file in a process, and it keeps every
// descriptor of the file that the process opened until it goes itself.
//
// Locks are only ever tried (F_SETLK, F_GETLK or their open-file-description
// forms), never waited for in the kernel: a wait is a loop of tries with a
// growing sleep until a deadline.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/process_identity.h"
#include "format/header.h"
#include "lock/lock_bytes.h"

namespace tamsor {

// An open descriptor of the database file and the holder that closes it once
// nobody needs it any more.
struct LockFile {
  int fd = -1;
  std::shared_ptr<const void> owner;
};

// Whom the locks belong to: an open file description of the FileLocks's own,
// or (where the kernel has no such locks) the process.
enum class LockOwner : uint8_t { OpenFile, Process };

// Why a lock could not be had: another process kept it past the deadline, the
// file system cannot lock, or another I/O error.
struct LockFailure {
  enum class Kind : uint8_t { Busy, Unsupported, Io };
  Kind kind = Kind::Busy;
  IoError io;

  static LockFailure busy() { return LockFailure{}; }
  // ENOLCK, ENOSYS and EOPNOTSUPP mean a file system whose locks do not work.
  static LockFailure from(IoError io);
};
using LockStatus = std::expected<void, LockFailure>;

// The engine error for a failed lock of the file at `path`.
Error lock_error_for_path(std::string path, const LockFailure& failure);

// A commit this process holds the reader byte of.
struct ReaderEntry {
  uint64_t count = 0;  // read transactions of this process on the commit
  // When count fell to 0; the byte is then idle, waiting for the keeper.
  std::optional<MonoTime> released_at;
};

class FileLocks {
 public:
  // Drops the FileLocks in the process that made it; in any other process (a
  // forked child) it is left alone: it releases no lock, closes no descriptor
  // and touches no mutex that a thread of the parent may have held at fork.
  struct Release {
    void operator()(FileLocks* locks) const;
  };
  using Ptr = std::unique_ptr<FileLocks, Release>;

  static Ptr create(LockFile file);

  // Keeps a further descriptor of the same file open as long as the locks.
  void keep_file(LockFile file);

  // Whether the calling process made this FileLocks (a forked descendant
  // never did, whatever pid it was given).
  bool in_creating_process() const { return this_process() == owner_; }
  bool active() const { return active_.load(std::memory_order_relaxed) != 0; }
  LockOwner lock_owner() const { return lock_owner_; }
  // The descriptor that carries the lock requests.
  int lock_fd() const { return fd_; }

  // One non-blocking request on one byte: true when acquired (or converted
  // between shared and exclusive), false when another process holds it.
  std::expected<bool, IoError> try_lock(uint64_t offset, bool exclusive);
  // Whether another process holds a lock on any byte of [start, start+length).
  std::expected<bool, IoError> probe(uint64_t start, uint64_t length);
  // Unlocks one byte; does nothing in another process than the creating one.
  std::expected<void, IoError> unlock(uint64_t offset);

  // Tries with the ordinary back-off (20 us doubling to 10 ms) until acquired
  // or the deadline has passed. At least one try is always made.
  LockStatus poll(uint64_t offset, bool exclusive, const Deadline& deadline);

  // Takes the writer byte again, a no-op while it is held: false when another
  // process holds it (this process lost its locks, and another writer came).
  std::expected<bool, IoError> still_holds_writer() { return try_lock(kWriterByte, true); }

  // Takes the writer byte, with the pending-writer byte after 20 ms of waiting.
  LockStatus lock_writer(const Deadline& deadline);
  LockStatus lock_gate(const Deadline& deadline);
  // The gate, then the open byte exclusive (a new file, salvage's source). On
  // failure the gate stays held until the FileLocks goes.
  LockStatus lock_alone(Duration busy_timeout);
  // The open of an existing file: the gate, then the open byte exclusive when
  // nobody else has the file open (result false: alone, the gate stays held),
  // else shared (result true: others present, the gate is released).
  std::expected<bool, LockFailure> lock_on_open(Duration busy_timeout);
  // For a format upgrade, with the writer held: true when alone (gate and open
  // byte exclusive kept), false when others have the file open.
  std::expected<bool, LockFailure> lock_for_upgrade(Duration busy_timeout);
  void release_gate();

  bool open_held() const;
  void set_open_held(bool held);
  bool gate_held() const;

  // --- Reader bytes -------------------------------------------------------
  // The reader map is locked while a reader joins a commit, and held through
  // the wait for a reader byte, so that beginners of a process queue up.
  using ReaderLock = std::unique_lock<std::mutex>;
  ReaderLock lock_readers() { return ReaderLock(readers_mutex_); }

  // Joins commit c when this process already holds its byte (in use or idle):
  // count + 1 and no lock request. False when there is no entry.
  bool join_reader(const ReaderLock& lock, CommitId c);
  // Waits for c's reader byte (shared) until the deadline, enters c with one
  // reader, and releases every idle byte of an older commit.
  LockStatus take_reader(const ReaderLock& lock, CommitId c, const Deadline& deadline);
  // Removes c's entry, if any, and unlocks its byte (errors ignored).
  void release_reader(const ReaderLock& lock, CommitId c);
  // One reader of c ended: true when it was the last (the entry is now idle).
  bool end_reader(CommitId c);
  // Releases c's reader byte now when its entry is idle (no reader of this
  // process); allocates nothing, for a release that has no keeper to go to.
  void release_if_idle(CommitId c);
  // Releases every idle entry that went idle before the cutoff (every idle one
  // without a cutoff); returns the earliest time an idle entry left went idle.
  std::optional<MonoTime> sweep_readers(const std::optional<MonoTime>& cutoff);
  std::optional<CommitId> oldest_local_reader();
  std::optional<ReaderEntry> reader_entry(CommitId c);

  // Whether any reader of any process holds a commit strictly between low and
  // high.
  std::expected<bool, IoError> any_reader_between(CommitId low, CommitId high);
  // Of the ascending groups, the newest that no reader anywhere holds a commit
  // below; none when even the first is held.
  std::expected<std::optional<CommitId>, LockFailure> newest_free_group(std::span<const CommitId> groups);
  // The same, a group g counting as free when no reader holds a commit
  // strictly between low and g.
  std::expected<std::optional<CommitId>, LockFailure> newest_free_group_after(CommitId low,
                                                                              std::span<const CommitId> groups);

  // Lock requests (F_SETLK and F_GETLK) made so far, for tests.
  uint64_t requests_made() const { return requests_.load(std::memory_order_relaxed); }

  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

 private:
  explicit FileLocks(LockFile file);
  ~FileLocks();

  // One fcntl request under the fcntl mutex, repeated after EINTR; F_SETLK
  // and F_GETLK name the request, made in the form of the lock owner.
  int request(int command, struct flock& lock);
  void release_reader_locked(CommitId c);
  // Whether any commit below g is held by a reader of any process.
  std::expected<bool, IoError> any_reader_below(CommitId g, const std::optional<CommitId>& oldest_local);

  std::atomic<uint32_t> active_{1};
  std::mutex fcntl_mutex_;
  std::vector<LockFile> files_;  // under fcntl_mutex_
  int fd_ = -1;  // the descriptor of every request
  LockOwner lock_owner_ = LockOwner::OpenFile;
  bool own_fd_ = false;  // fd_ was opened for the locks (else it is files_[0]'s)
  mutable std::mutex open_mutex_;
  bool open_held_ = false;
  mutable std::mutex gate_mutex_;
  bool gate_held_ = false;
  std::mutex readers_mutex_;
  std::map<CommitId, ReaderEntry> readers_;
  ProcessIdentity owner_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace tamsor
