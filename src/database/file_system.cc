/*
 * Opens, owns and syncs descriptors for database files and their directories. open_fd serves both
 * the file itself and its parent directory, whose descriptor is needed to ask about the file
 * system and to fsync a new name; UniqueFd closes these on each way out. Directory syncs first
 * consult a fault state that tests can set, with atomics for the count and error and a mutex for
 * the callback.
 */
#include "database/file_system.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tamsor {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close() is not retried after EINTR: on Linux the descriptor is gone
  // either way, and a retry could close a descriptor another thread opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<UniqueFd> open_fd(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

// For "/x/db" the last slash is at 2 and the last other character before it at 1, giving "/x". For
// "/db" no other character precedes the slash, which leaves the root.
std::string parent_directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Keep the root itself, and collapse "a//b" to "a".
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

bool is_network_file_system_type(uint64_t magic) {
  switch (magic) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x564C:      // NCP
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
      return true;
    default: return false;
  }
}

bool is_network_file_system(const std::string& path, int fd) {
  struct statfs fs{};
  if (fd >= 0) {
    if (::fstatfs(fd, &fs) != 0) return false;
  } else {
    auto dir = open_fd(parent_directory_of(path), O_RDONLY);
    if (!dir || ::fstatfs(dir->get(), &fs) != 0) return false;
  }
  // f_type is signed on some ABIs; the magic numbers are 32-bit values.
  return is_network_file_system_type(static_cast<uint32_t>(fs.f_type));
}

Result<UniqueFd> open_existing_file(const std::string& path) {
  auto fd = open_fd(path, O_RDWR);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return fail(Error::not_found(path));
    return fail(Error::io(path, fd.error()));
  }
  return std::move(*fd);
}

namespace {
std::atomic<int> g_directory_sync_error{0};
std::atomic<int> g_directory_sync_faults{0};
std::mutex g_directory_sync_first_mutex;
std::function<void()> g_directory_sync_first;
}  // namespace

void fail_directory_syncs_for_testing(int error, int count, std::function<void()> first) {
  std::lock_guard lock(g_directory_sync_first_mutex);
  g_directory_sync_first = std::move(first);
  g_directory_sync_error.store(error);
  // Stored last, so that a sync which sees the new count also finds its error and callback in
  // place.
  g_directory_sync_faults.store(count);
}

IoStatus sync_directory_of(const std::string& path) {
  // The load spares ordinary syncs the write; the fetch_sub settles races. With a count of 1 and
  // two threads past the load, one gets 1 and fails, the other gets 0 and does a real sync.
  if (g_directory_sync_faults.load(std::memory_order_relaxed) > 0 && g_directory_sync_faults.fetch_sub(1) > 0) {
    std::function<void()> first;
    {
      std::lock_guard lock(g_directory_sync_first_mutex);
      // Taking the callback out makes it run once, and calling it after the lock is released lets
      // it set up new faults without a deadlock.
      first = std::exchange(g_directory_sync_first, nullptr);
    }
    if (first) first();
    return std::unexpected(IoError::from_errno(g_directory_sync_error.load()));
  }
  auto dir = open_fd(parent_directory_of(path), O_RDONLY);
  if (!dir) return std::unexpected(dir.error());
  while (::fsync(dir->get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace tamsor
