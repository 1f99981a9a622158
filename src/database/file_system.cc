#include "database/file_system.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/bytes.h"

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
    default:
      return false;
  }
}

bool is_network_file_system(const std::string& path, int fd) {
  struct statfs fs {};
  if (fd >= 0) {
    if (::fstatfs(fd, &fs) != 0) return false;
  } else {
    UniqueFd dir(::open(parent_directory_of(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!dir.valid() || ::fstatfs(dir.get(), &fs) != 0) return false;
  }
  // f_type is signed on some ABIs; the magic numbers are 32-bit values.
  return is_network_file_system_type(static_cast<uint32_t>(fs.f_type));
}

Result<UniqueFd> open_existing_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return fail(Error::not_found(path));
    return fail(Error::io_errno(path, errno));
  }
  return UniqueFd(fd);
}

IoStatus write_all_at_fd(int fd, ByteView bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::engine(IoKind::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

IoStatus datasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoStatus fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoStatus sync_directory_of(const std::string& path) {
  UniqueFd dir(::open(parent_directory_of(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(IoError::from_errno(errno));
  return fsync_fd(dir.get());
}

}  // namespace tamsor
