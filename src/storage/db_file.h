// DbFile: the file backend over a Linux file descriptor.
//
// The system calls go through FileCalls, a seam with one implementation over
// a real descriptor (PosixFileCalls) and others in the tests, which make
// calls fail, come back short or be missing without touching the kernel.
// DbFile itself holds the retry rules: interrupted calls are repeated, short
// reads and writes continue where they stopped, vectored writes go out at
// most 1024 buffers a call and fall back to one joined write when the
// kernel lacks pwritev.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <memory>

#include "storage/storage_file.h"

namespace tamsor {

// The positional system calls of one open file. Each returns what the
// system call returns (a count, or 0) or -errno on failure.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual ssize_t pread(void* buf, size_t len, uint64_t offset) = 0;
  virtual ssize_t pwrite(const void* buf, size_t len, uint64_t offset) = 0;
  virtual ssize_t pwritev(const struct iovec* iov, int count, uint64_t offset) = 0;
  virtual int fdatasync() = 0;
  virtual int ftruncate(uint64_t length) = 0;
  // The size fstat reports, or -errno.
  virtual int64_t size() = 0;
  virtual int fd() const = 0;
};

// FileCalls over a descriptor it owns and closes.
class PosixFileCalls final : public FileCalls {
 public:
  explicit PosixFileCalls(int fd) : fd_(fd) {}
  ~PosixFileCalls() override;
  PosixFileCalls(const PosixFileCalls&) = delete;
  PosixFileCalls& operator=(const PosixFileCalls&) = delete;

  ssize_t pread(void* buf, size_t len, uint64_t offset) override;
  ssize_t pwrite(const void* buf, size_t len, uint64_t offset) override;
  ssize_t pwritev(const struct iovec* iov, int count, uint64_t offset) override;
  int fdatasync() override;
  int ftruncate(uint64_t length) override;
  int64_t size() override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class DbFile final : public StorageFile {
 public:
  // Most buffers handed to one pwritev call.
  static constexpr size_t kMaxVectoredBuffers = 1024;

  explicit DbFile(std::unique_ptr<FileCalls> calls) : calls_(std::move(calls)) {}
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;
  // A backend over an open read-write descriptor, which it now owns.
  static std::shared_ptr<DbFile> from_fd(int fd);

  // The descriptor, for the byte-range locks that share the open file.
  int fd() const { return calls_->fd(); }

  std::string describe() const override;
  IoStatus read_exact_at(MutableByteView buffer, uint64_t offset) override;
  IoStatus write_all_at(ByteView bytes, uint64_t offset) override;
  IoStatus write_all_vectored_at(std::span<const ByteView> slices, uint64_t offset) override;
  IoStatus sync() override;
  IoResult<uint64_t> len() override;
  IoStatus set_len(uint64_t length) override;

 private:
  std::unique_ptr<FileCalls> calls_;
};

}  // namespace tamsor
