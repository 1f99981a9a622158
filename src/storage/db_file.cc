#include "storage/db_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <format>
#include <vector>

namespace tamsor {
namespace {

inline ssize_t result_or_errno(ssize_t r) { return r < 0 ? -errno : r; }

IoError eof_error() { return IoError::engine(IoKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

PosixFileCalls::~PosixFileCalls() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t PosixFileCalls::pread(void* buf, size_t len, uint64_t offset) {
  return result_or_errno(::pread(fd_, buf, len, off_t(offset)));
}

ssize_t PosixFileCalls::pwrite(const void* buf, size_t len, uint64_t offset) {
  return result_or_errno(::pwrite(fd_, buf, len, off_t(offset)));
}

ssize_t PosixFileCalls::pwritev(const struct iovec* iov, int count, uint64_t offset) {
  return result_or_errno(::pwritev(fd_, iov, count, off_t(offset)));
}

int PosixFileCalls::fdatasync() { return ::fdatasync(fd_) < 0 ? -errno : 0; }

int PosixFileCalls::ftruncate(uint64_t length) { return ::ftruncate(fd_, off_t(length)) < 0 ? -errno : 0; }

int64_t PosixFileCalls::size() {
  struct stat st;
  if (::fstat(fd_, &st) < 0) return -errno;
  return int64_t(st.st_size);
}

std::shared_ptr<DbFile> DbFile::from_fd(int fd) {
  return std::make_shared<DbFile>(std::make_unique<PosixFileCalls>(fd));
}

std::string DbFile::describe() const { return std::format("DbFile {{ file: {} }}", calls_->fd()); }

IoStatus DbFile::read_exact_at(MutableByteView buffer, uint64_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = calls_->pread(buffer.data() + done, buffer.size() - done, offset + done);
    if (n == -EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(int(-n)));
    if (n == 0) return std::unexpected(eof_error());
    done += size_t(n);
  }
  return {};
}

IoStatus DbFile::write_all_at(ByteView bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = calls_->pwrite(bytes.data() + done, bytes.size() - done, offset + done);
    if (n == -EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(int(-n)));
    if (n == 0) return std::unexpected(IoError::engine(IoKind::WriteZero, "failed to write whole buffer"));
    done += size_t(n);
  }
  return {};
}

IoStatus DbFile::write_all_vectored_at(std::span<const ByteView> slices, uint64_t offset) {
  if (slices.empty()) return {};
  // Work on a copy of the descriptors: the caller's list stays as it was.
  // Empty slices are left out: a call that carries only empty buffers
  // returns 0, which would read as a file that accepts no more bytes, when
  // there was simply nothing to write.
  std::vector<struct iovec> iov;
  iov.reserve(slices.size());
  for (ByteView s : slices) {
    if (!s.empty()) iov.push_back({const_cast<uint8_t*>(s.data()), s.size()});
  }
  size_t next = 0;
  while (next < iov.size()) {
    size_t count = std::min(iov.size() - next, kMaxVectoredBuffers);
    ssize_t n = calls_->pwritev(&iov[next], int(count), offset);
    if (n == -EINTR) continue;
    if (n == -ENOSYS) {
      // No pwritev in this kernel: join what is left and write it at once.
      size_t total = 0;
      for (size_t i = next; i < iov.size(); ++i) total += iov[i].iov_len;
      std::vector<uint8_t> joined;
      joined.reserve(total);
      for (size_t i = next; i < iov.size(); ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
        joined.insert(joined.end(), p, p + iov[i].iov_len);
      }
      return write_all_at(joined, offset);
    }
    if (n < 0) return std::unexpected(IoError::from_errno(int(-n)));
    if (n == 0) return std::unexpected(IoError::engine(IoKind::WriteZero, "the file accepted no more bytes"));
    offset += uint64_t(n);
    size_t written = size_t(n);
    while (next < iov.size() && written >= iov[next].iov_len) {
      written -= iov[next].iov_len;
      ++next;
    }
    if (written > 0) {
      iov[next].iov_base = static_cast<uint8_t*>(iov[next].iov_base) + written;
      iov[next].iov_len -= written;
    }
  }
  return {};
}

IoStatus DbFile::sync() {
  int r;
  do {
    r = calls_->fdatasync();
  } while (r == -EINTR);
  if (r < 0) return std::unexpected(IoError::from_errno(-r));
  return {};
}

IoResult<uint64_t> DbFile::len() {
  int64_t size;
  do {
    size = calls_->size();
  } while (size == -EINTR);
  if (size < 0) return std::unexpected(IoError::from_errno(int(-size)));
  return uint64_t(size);
}

IoStatus DbFile::set_len(uint64_t length) {
  if (length > uint64_t(INT64_MAX)) {
    return std::unexpected(IoError::engine(IoKind::InvalidInput, "the length does not fit a file offset"));
  }
  int r;
  do {
    r = calls_->ftruncate(length);
  } while (r == -EINTR);
  if (r < 0) return std::unexpected(IoError::from_errno(-r));
  return {};
}

}  // namespace tamsor
