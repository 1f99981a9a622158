#include "database/publish.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <format>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "lock/file_locks.h"

namespace tamsor {
namespace {

std::atomic<bool> g_without_links{false};

constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE of <linux/fs.h>

bool rename_no_replace(const char* from, const char* to, int* error) {
#ifdef SYS_renameat2
  // Called directly: C libraries differ in whether they wrap renameat2, and
  // a kernel without it answers ENOSYS, which counts as "cannot".
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) return true;
  *error = errno;
#else
  *error = ENOSYS;
#endif
  return false;
}

// Errors after which another way of copying may still work: the call is
// missing, or refuses this pair of files.
bool copy_call_unusable(int e) {
  return e == ENOSYS || e == EINVAL || e == EXDEV || e == EOPNOTSUPP || e == ENOTSUP || e == EBADF || e == EPERM;
}

}  // namespace

void set_publish_without_links_for_testing(bool on) { g_without_links.store(on); }

PublishOutcome publish_without_replacing(const std::string& temporary, const std::string& target) {
  if (g_without_links.load()) return PublishOutcome::NotPublished;
  if (::linkat(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), 0) == 0) {
    return PublishOutcome::Published;
  }
  if (errno == EEXIST) return PublishOutcome::TargetExists;
  int error = 0;
  if (rename_no_replace(temporary.c_str(), target.c_str(), &error)) return PublishOutcome::Published;
  if (error == EEXIST) return PublishOutcome::TargetExists;
  return PublishOutcome::NotPublished;
}

IoStatus copy_file_contents(int from, int to, CopyMethod method) {
  struct stat st{};
  if (::fstat(from, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t done = 0;

  bool try_range = method == CopyMethod::Best;
  bool try_sendfile = method == CopyMethod::Best;
  while (try_range && done < size) {
    loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
    ssize_t n = ::copy_file_range(from, &in, to, &out, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!copy_call_unusable(errno)) return std::unexpected(IoError::from_errno(errno));
      try_range = false;
    } else if (n == 0) {
      try_range = false;  // the source shrank, or the call declines; finish another way
    } else {
      done += static_cast<uint64_t>(n);
    }
  }
  while (try_sendfile && done < size) {
    // sendfile writes at the output's file position.
    if (::lseek(to, static_cast<off_t>(done), SEEK_SET) < 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    off_t in = static_cast<off_t>(done);
    ssize_t n = ::sendfile(to, from, &in, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!copy_call_unusable(errno)) return std::unexpected(IoError::from_errno(errno));
      try_sendfile = false;
    } else if (n == 0) {
      try_sendfile = false;
    } else {
      done += static_cast<uint64_t>(n);
    }
  }

  std::vector<uint8_t> buffer(8192);
  for (;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return {};
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::pwrite(to, buffer.data() + off, static_cast<size_t>(n) - off, static_cast<off_t>(done + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (w == 0) return std::unexpected(IoError::engine(IoKind::WriteZero, "failed to write whole buffer"));
      off += static_cast<size_t>(w);
    }
    done += static_cast<uint64_t>(n);
  }
}

namespace {

// The copy road of publish_file, with the target created exclusively.
Status publish_by_copy(const std::string& temporary, const std::string& target, struct stat* placed) {
  auto created = open_fd(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!created) return fail(Error::io(target, created.error()));
  auto owner = std::make_shared<UniqueFd>(std::move(*created));
  const int to = owner->get();
  if (::fstat(to, placed) != 0) *placed = {};
  Status copied;
  {
    // Until its last byte is durable, the target is not a database; an
    // opener that comes now waits on the open byte (or, finding the file
    // empty before the byte is taken, for the first page).
    FileLocks::Ptr locks = FileLocks::create(LockFile{to, owner});
    if (auto locked = locks->lock_alone(std::chrono::seconds(5)); !locked) {
      copied = fail(lock_error_for_path(target, locked.error()));
    } else if (auto from = open_fd(temporary, O_RDONLY); !from) {
      copied = fail(Error::io(target, from.error()));
    } else if (auto c = copy_file_contents(from->get(), to); !c) {
      copied = fail(Error::io(target, c.error()));
    } else {
      while (::fsync(to) != 0) {
        if (errno == EINTR) continue;
        copied = fail(Error::io(target, IoError::from_errno(errno)));
        break;
      }
    }
    // The partial file is removed while the open byte is still held.
    if (!copied) ::unlink(target.c_str());
  }
  return copied;
}

}  // namespace

Status publish_file(const std::string& temporary, const std::string& target) {
  // What this call places at the target is the temporary's file (a link or a
  // rename) or a copy of it: known by its identity, so that a failure after
  // placing it takes away this file and nothing else.
  struct stat placed{};
  const bool known = ::stat(temporary.c_str(), &placed) == 0;
  Status result;
  switch (publish_without_replacing(temporary, target)) {
    case PublishOutcome::Published: break;
    case PublishOutcome::TargetExists: result = fail(Error::io(target, IoError::from_errno(EEXIST))); break;
    case PublishOutcome::NotPublished: result = publish_by_copy(temporary, target, &placed); break;
  }
  ::unlink(temporary.c_str());
  if (!result) return result;
  if (auto s = sync_directory_of(target); !s) {
    // The caller hears of a failure, so the target must not hold the file
    // either: a retry would find it there and fail for that.
    struct stat now{};
    const bool ours =
        known && ::lstat(target.c_str(), &now) == 0 && now.st_dev == placed.st_dev && now.st_ino == placed.st_ino;
    if (ours && ::unlink(target.c_str()) != 0) {
      return fail(Error::io(
          target, IoError::engine(IoKind::Other,
                                  std::format("{}; the new file stays at the path, complete", s.error().text()))));
    }
    return fail(Error::io(target, s.error()));
  }
  return {};
}

}  // namespace tamsor
