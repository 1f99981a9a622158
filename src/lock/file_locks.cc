#include "lock/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lock/lock_descriptors.h"

namespace tamsor {
namespace {

constexpr Duration kFirstBackoff = 20us;
constexpr Duration kPollBackoffCap = 10ms;
constexpr Duration kWriterBackoffCap = 1ms;
constexpr Duration kPendingBackoffCap = 100us;
// How long a writer waits for the writer byte before it claims the
// pending-writer byte to be served next.
constexpr Duration kPendingAfter = 20ms;

IoError range_past_largest_offset() {
  return IoError::engine(IoKind::InvalidInput, "a lock range past the largest file offset");
}

struct flock one_byte(short type, uint64_t offset) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}

// The sleep before the next try: the back-off, or what is left to the
// deadline when that is shorter.
Duration next_sleep(Duration backoff, const Deadline& deadline, MonoTime now) {
  if (!deadline) return backoff;
  return std::min(backoff, *deadline - now);
}

// Whether open-file-description locks cannot be had on the descriptor: a
// query that takes nothing fails (EINVAL from a kernel without them, EPERM
// or ENOSYS from a sandbox that filters the command), or forked children
// could not be made to let go of the descriptor. The process's record locks
// are used then; where those fail too, their own error is what a lock
// reports.
bool open_file_locks_refused(int fd) {
  if (!lock_descriptor_fork_handlers_installed()) return true;
  struct flock fl = one_byte(F_WRLCK, kOpenByte);
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return true;
  }
  return false;
}

}  // namespace

LockFailure LockFailure::from(IoError io) {
  LockFailure f;
  const int e = io.os_errno();
  const bool unsupported = e == ENOLCK || e == ENOSYS || e == EOPNOTSUPP;
  f.kind = unsupported ? Kind::Unsupported : Kind::Io;
  f.io = std::move(io);
  return f;
}

Error lock_error_for_path(std::string path, const LockFailure& failure) {
  switch (failure.kind) {
    case LockFailure::Kind::Busy: return Error::busy(std::move(path));
    case LockFailure::Kind::Unsupported: return Error::unsupported_file_system(std::move(path));
    case LockFailure::Kind::Io: break;
  }
  return Error::io(std::move(path), failure.io);
}

void FileLocks::Release::operator()(FileLocks* locks) const {
  if (locks == nullptr) return;
  if (!locks->in_creating_process()) {
    // A forked child: its copy of the parent's lock state is left as it is.
    // Its mutexes may have been held by a parent thread at fork time, and
    // the descriptors stay open for the life of this process.
    locks->active_.store(0, std::memory_order_relaxed);
    return;
  }
  delete locks;
}

FileLocks::Ptr FileLocks::create(LockFile file) { return Ptr(new FileLocks(std::move(file))); }

FileLocks::FileLocks(LockFile file) : fd_(file.fd), owner_(this_process()) {
  if (open_file_locks_refused(file.fd)) {
    lock_owner_ = LockOwner::Process;
  } else if (const int own = open_lock_descriptor(file.fd); own >= 0) {
    fd_ = own;
    own_fd_ = true;
  } else {
    // No descriptor of its own (no /proc): the locks share the open file
    // description of the caller's descriptor, listed so that forked children
    // let go of it all the same.
    (void)list_lock_descriptor(file.fd);
  }
  files_.push_back(std::move(file));
}

FileLocks::~FileLocks() {
  std::map<CommitId, ReaderEntry> readers;
  {
    std::lock_guard l(readers_mutex_);
    readers.swap(readers_);
  }
  for (const auto& [commit, entry] : readers) {
    if (auto offset = reader_byte(commit)) (void)unlock(*offset);
  }
  {
    std::lock_guard l(open_mutex_);
    if (open_held_) (void)unlock(kOpenByte);
    open_held_ = false;
  }
  release_gate();
  // Every byte is let go before the descriptor closes: a child that still
  // holds a copy of it (one made without the fork handlers) keeps nothing.
  if (lock_owner_ == LockOwner::OpenFile) close_lock_descriptor(fd_, own_fd_);
  // files_ goes with the object: a descriptor closes once no other holder
  // (the pager, another open of the file) is left.
}

void FileLocks::keep_file(LockFile file) {
  std::lock_guard l(fcntl_mutex_);
  files_.push_back(std::move(file));
}

int FileLocks::request(int command, struct flock& lock) {
  if (lock_owner_ == LockOwner::OpenFile) command = command == F_GETLK ? F_OFD_GETLK : F_OFD_SETLK;
  std::lock_guard l(fcntl_mutex_);
  for (;;) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (fcntl(fd_, command, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::expected<bool, IoError> FileLocks::try_lock(uint64_t offset, bool exclusive) {
  if (offset > kLargestFileOffset) return std::unexpected(range_past_largest_offset());
  struct flock fl = one_byte(exclusive ? F_WRLCK : F_RDLCK, offset);
  const int e = request(F_SETLK, fl);
  if (e == 0) return true;
  if (e == EAGAIN || e == EACCES) return false;
  return std::unexpected(IoError::from_errno(e));
}

std::expected<bool, IoError> FileLocks::probe(uint64_t start, uint64_t length) {
  if (start > kLargestFileOffset || length > kLargestFileOffset) return std::unexpected(range_past_largest_offset());
  if (length == 0) return false;  // fcntl would read a length of 0 as "to the end"
  struct flock fl = one_byte(F_WRLCK, start);
  fl.l_len = off_t(length);
  const int e = request(F_GETLK, fl);
  if (e != 0) return std::unexpected(IoError::from_errno(e));
  return fl.l_type != F_UNLCK;
}

std::expected<void, IoError> FileLocks::unlock(uint64_t offset) {
  if (!in_creating_process()) return {};
  if (offset > kLargestFileOffset) return std::unexpected(range_past_largest_offset());
  struct flock fl = one_byte(F_UNLCK, offset);
  const int e = request(F_SETLK, fl);
  if (e != 0) return std::unexpected(IoError::from_errno(e));
  return {};
}

LockStatus FileLocks::poll(uint64_t offset, bool exclusive, const Deadline& deadline) {
  Duration backoff = kFirstBackoff;
  for (;;) {
    auto got = try_lock(offset, exclusive);
    if (!got) return std::unexpected(LockFailure::from(std::move(got).error()));
    if (*got) return {};
    const MonoTime now = mono_now();
    if (deadline && now >= *deadline) return std::unexpected(LockFailure::busy());
    sleep_for(next_sleep(backoff, deadline, now));
    backoff = std::min(backoff * 2, kPollBackoffCap);
  }
}

LockStatus FileLocks::lock_writer(const Deadline& deadline) {
  const MonoTime start = mono_now();
  bool holding_pending = false;
  Duration backoff = kFirstBackoff;
  LockStatus result;
  for (;;) {
    // While another process holds the pending-writer byte it is served next:
    // do not even try the writer byte.
    bool other_pending = false;
    if (!holding_pending) {
      auto pending = probe(kPendingWriterByte, 1);
      if (!pending) {
        result = std::unexpected(LockFailure::from(std::move(pending).error()));
        break;
      }
      other_pending = *pending;
    }
    if (!other_pending) {
      auto got = try_lock(kWriterByte, true);
      if (!got) {
        result = std::unexpected(LockFailure::from(std::move(got).error()));
        break;
      }
      if (*got) break;
      const MonoTime now = mono_now();
      // A clock that seems to run backwards counts as no time waited.
      if (!holding_pending && now > start && now - start >= kPendingAfter) {
        auto claimed = try_lock(kPendingWriterByte, true);
        if (!claimed) {
          result = std::unexpected(LockFailure::from(std::move(claimed).error()));
          break;
        }
        holding_pending = *claimed;
      }
    }
    const MonoTime now = mono_now();
    if (deadline && now >= *deadline) {
      result = std::unexpected(LockFailure::busy());
      break;
    }
    sleep_for(next_sleep(backoff, deadline, now));
    backoff = std::min(backoff * 2, holding_pending ? kPendingBackoffCap : kWriterBackoffCap);
  }
  if (holding_pending) (void)unlock(kPendingWriterByte);
  return result;
}

LockStatus FileLocks::lock_gate(const Deadline& deadline) {
  if (auto s = poll(kGateByte, true, deadline); !s) return std::unexpected(std::move(s).error());
  std::lock_guard l(gate_mutex_);
  gate_held_ = true;
  return {};
}

LockStatus FileLocks::lock_alone(Duration busy_timeout) {
  const Deadline deadline = deadline_after(busy_timeout);
  if (auto s = lock_gate(deadline); !s) return std::unexpected(std::move(s).error());
  if (auto s = poll(kOpenByte, true, deadline); !s) return std::unexpected(std::move(s).error());
  set_open_held(true);
  return {};
}

std::expected<bool, LockFailure> FileLocks::lock_on_open(Duration busy_timeout) {
  const Deadline deadline = deadline_after(busy_timeout);
  if (auto s = lock_gate(deadline); !s) return std::unexpected(std::move(s).error());
  auto alone = try_lock(kOpenByte, true);
  if (!alone) return std::unexpected(LockFailure::from(std::move(alone).error()));
  if (*alone) {
    set_open_held(true);
    return false;  // alone: recovery follows, with the gate still held
  }
  if (auto s = poll(kOpenByte, false, deadline); !s) return std::unexpected(std::move(s).error());
  set_open_held(true);
  release_gate();
  return true;
}

std::expected<bool, LockFailure> FileLocks::lock_for_upgrade(Duration busy_timeout) {
  const Deadline deadline = deadline_after(busy_timeout);
  if (auto s = lock_gate(deadline); !s) return std::unexpected(std::move(s).error());
  auto alone = try_lock(kOpenByte, true);
  if (!alone) {
    release_gate();
    return std::unexpected(LockFailure::from(std::move(alone).error()));
  }
  if (!*alone) release_gate();
  return *alone;
}

void FileLocks::release_gate() {
  std::lock_guard l(gate_mutex_);
  if (gate_held_) (void)unlock(kGateByte);
  gate_held_ = false;
}

bool FileLocks::open_held() const {
  std::lock_guard l(open_mutex_);
  return open_held_;
}

void FileLocks::set_open_held(bool held) {
  std::lock_guard l(open_mutex_);
  open_held_ = held;
}

bool FileLocks::gate_held() const {
  std::lock_guard l(gate_mutex_);
  return gate_held_;
}

}  // namespace tamsor
