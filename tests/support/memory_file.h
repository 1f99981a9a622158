// An in-memory database file for tests, with fault injection and crash images.
//
// MemoryFile holds the bytes; open() hands out DbFile backends over it whose
// system calls (FileCalls) land in memory, so the retry rules of the real
// backend run unchanged. Any call can be made to fail with a chosen error
// number, to come back short, to be interrupted, or (pwritev) to be missing.
//
// Crash images: the file remembers what its last successful sync made
// durable and every write and length change since. A crash image is the
// durable state plus any subset of the later changes, each write torn into
// pieces at 512-byte file boundaries, applied in their original order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/db_file.h"

namespace tamsor::testing {

enum class FileCall : uint8_t { Read, Write, WriteVectored, Sync, Truncate, Size };
inline constexpr size_t kFileCallKinds = 6;

class MemoryFile : public std::enable_shared_from_this<MemoryFile> {
 public:
  static constexpr uint64_t kSectorSize = 512;

  MemoryFile();
  // A file that starts out holding `image`, all of it durable.
  explicit MemoryFile(std::vector<uint8_t> image);
  static std::shared_ptr<MemoryFile> make(std::vector<uint8_t> image = {});

  // A backend over this file; every backend sees the same bytes and keeps
  // the file alive. The file must be owned by a shared_ptr (make()).
  std::shared_ptr<DbFile> open();

  // --- faults -----------------------------------------------------------
  // The nth call of `kind` from now on (1 for the next one) and the `count`
  // calls after it fail with `error` (an errno value such as EIO or ENOSPC).
  void fail_call(FileCall kind, uint64_t nth, int error, uint64_t count = 1);
  // Every call of `kind` from the nth on fails with `error`.
  void fail_calls_from(FileCall kind, uint64_t nth, int error);
  // Every call is interrupted (EINTR) once before it is let through.
  void interrupt_every_call(bool on);
  // Reads and writes move at most `max_bytes` a call (0: no limit).
  void limit_transfers(size_t max_bytes);
  // pwritev answers ENOSYS, as in a kernel without it.
  void remove_vectored_write(bool removed);
  // The nth call of `kind` from now on moves at most `max_bytes` (at least 1).
  void short_call(FileCall kind, uint64_t nth, size_t max_bytes);
  // The nth write (pwrite or pwritev) from now on accepts no bytes at all.
  void accept_nothing_on_write(uint64_t nth);
  // Forgets every fault.
  void clear_faults();

  // Calls of `kind` made so far, failed ones included (an interruption that
  // interrupt_every_call injects does not count).
  uint64_t calls(FileCall kind) const;

  // --- contents -----------------------------------------------------------
  std::vector<uint8_t> contents() const;
  uint64_t size() const;
  // What the last successful sync made durable.
  std::vector<uint8_t> durable_image() const;

  // --- crash images -------------------------------------------------------
  // The number of pieces (sectors of writes, and length changes) made since
  // the last successful sync.
  size_t pending_pieces() const;
  // The durable state plus the pending pieces for which `keep` is true.
  std::vector<uint8_t> crash_image(const std::function<bool(size_t piece)>& keep) const;
  // A crash image keeping each pending piece with probability 1/2, drawn
  // from `seed`.
  std::vector<uint8_t> random_crash_image(uint64_t seed) const;

 private:
  class Calls;
  friend class Calls;

  struct Rule {
    FileCall kind;
    uint64_t first;  // absolute call number (1-based) of the kind
    uint64_t last;   // inclusive; UINT64_MAX for every later call
    int error;         // errno to fail with; 0 lets the call through...
    size_t max_bytes;  // ...moving at most this many bytes (0: none at all)
  };
  struct Change {
    bool is_length;
    uint64_t offset;  // or the new length
    std::vector<uint8_t> bytes;
  };

  // Counts the call and returns the injected error (negative errno), or how
  // many bytes the call may move (0 for a write that accepts nothing).
  int64_t admit(FileCall kind);
  size_t limit(size_t len, int64_t admitted) const {
    if (uint64_t(admitted) < len) len = size_t(admitted);
    return max_transfer_ && len > max_transfer_ ? max_transfer_ : len;
  }
  void write_locked(const uint8_t* p, size_t len, uint64_t offset);
  void resize_locked(uint64_t length);
  std::vector<Change> pieces_locked() const;

  mutable std::mutex mu_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> durable_;
  std::vector<Change> pending_;
  std::vector<Rule> rules_;
  uint64_t calls_[kFileCallKinds] = {};
  bool interrupt_ = false;
  bool interrupted_last_[kFileCallKinds] = {};
  size_t max_transfer_ = 0;
  bool no_pwritev_ = false;
};

}  // namespace tamsor::testing
