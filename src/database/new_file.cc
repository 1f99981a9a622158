#include "database/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <format>

namespace tamsor {
namespace {

bool names_no_file(const std::string& target) {
  if (target.empty() || target.back() == '/') return true;
  size_t slash = target.find_last_of('/');
  std::string_view last = std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);
  return last == "." || last == "..";
}

}  // namespace

std::expected<std::string, IoError> temporary_path_with_suffix(const std::string& target,
                                                               uint64_t suffix) {
  if (names_no_file(target)) {
    return std::unexpected(IoError::engine(IoKind::InvalidInput, "the path names no file"));
  }
  // The target ends in its file name, so appending keeps the directory.
  return std::format("{}.{:016x}.new", target, suffix);
}

IoStatus write_new_file(const std::string& path, ByteView bytes) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd fd(raw);
  IoStatus written = write_all_at_fd(fd.get(), bytes, 0);
  if (written) written = datasync_fd(fd.get());
  if (!written) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return written;
}

IoStatus write_first_page(int fd, const std::string& path, ByteView bytes) {
  if (auto w = write_all_at_fd(fd, bytes, 0); !w) return w;
  if (auto s = datasync_fd(fd); !s) return s;
  return sync_directory_of(path);
}

CipherKind default_cipher_kind() {
  static const CipherKind kind = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul")) return CipherKind::Xaes256Gcm;
#endif
    return CipherKind::XChaCha20Poly1305;
  }();
  return kind;
}

}  // namespace tamsor
