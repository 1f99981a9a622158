// The few file-system operations that opening and creating database files
// need beyond the file backend: owning a descriptor, refusing network file
// systems, opening an existing file, and making a directory entry durable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "storage/storage_file.h"

namespace tamsor {

// An open file descriptor, closed when the object goes (unless released).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) retried after interruptions; the descriptor, or the error.
IoResult<UniqueFd> open_fd(const std::string& path, int flags, unsigned mode = 0);

// The directory that holds `path`: its parent, or "." when it names none.
std::string parent_directory_of(const std::string& path);

// True for the fstatfs magic numbers of file systems whose locks and syncs
// cannot be trusted: NFS, SMB, SMB2, CIFS, NCP, AFS, kAFS and Coda.
bool is_network_file_system_type(uint64_t magic);

// Asks fstatfs of `fd` when it is an open descriptor (>= 0), otherwise of the
// directory that would hold `path`. A failure to ask counts as "not network".
bool is_network_file_system(const std::string& path, int fd = -1);

// Opens `path` read-write without creating it. A missing file is
// Error::NotFound, any other failure Error::Io; both carry the path.
Result<UniqueFd> open_existing_file(const std::string& path);

// fsyncs the directory that holds `path`, so that a new name in it survives
// a crash.
IoStatus sync_directory_of(const std::string& path);

// Tests only: the next `count` directory syncs fail with `error`. `first`,
// when given, runs as the first of them fails, as another process might act
// just then.
void fail_directory_syncs_for_testing(int error, int count, std::function<void()> first = nullptr);

inline Error io_error_with_path(const std::string& path, IoError io) { return Error::io(path, std::move(io)); }

}  // namespace tamsor
