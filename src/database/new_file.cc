/*
 * Names, creates and fills new database files, and picks the cipher for encrypted ones. A file
 * written under a temporary name is synced before the caller can publish it, while one created in
 * place also needs its directory synced.
 */
#include "database/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <format>

#include "common/made_at_load.h"
#include "common/random.h"
#include "database/file_system.h"
#include "storage/db_file.h"

namespace tamsor {
namespace {

bool names_no_file(const std::string& target) {
  if (target.empty() || target.back() == '/') return true;
  size_t slash = target.find_last_of('/');
  // For "a/.." the slash is at 1 and the last part is ".."; without a slash, as in "db", the whole
  // path is the last part.
  std::string_view last = std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);
  return last == "." || last == "..";
}

}  // namespace

IoResult<std::string> temporary_path_with_suffix(const std::string& target, uint64_t suffix) {
  if (names_no_file(target)) {
    return std::unexpected(IoError::engine(IoKind::InvalidInput, "the path names no file"));
  }
  // The target ends in its file name, so appending keeps the directory.
  return std::format("{}.{:016x}.new", target, suffix);
}

IoResult<std::string> temporary_path(const std::string& target) {
  // Refused before any random bytes are drawn; the suffix 0 is never used, as the call only yields
  // the error.
  if (names_no_file(target)) return temporary_path_with_suffix(target, 0);
  uint8_t bytes[8];
  if (auto r = fill_random(bytes); !r) return std::unexpected(r.error());
  uint64_t suffix = 0;
  // The first byte drawn ends up highest: 0x01 then 0x23 gives 0x0123.
  for (uint8_t b : bytes) suffix = (suffix << 8) | b;
  return temporary_path_with_suffix(target, suffix);
}

IoStatus write_new_file(const std::string& path, ByteView bytes) {
  // O_EXCL makes an existing path fail here, ahead of the unlink below, so another's file is never
  // removed.
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error());
  IoStatus written;
  {
    auto file = DbFile::from_fd(fd->release());
    written = file->write_all_at(bytes, 0);
    if (written) written = file->sync();
  }
  if (!written) ::unlink(path.c_str());
  return written;
}

IoStatus write_first_page(StorageFile& file, const std::string& path, ByteView bytes) {
  if (auto w = file.write_all_at(bytes, 0); !w) return w;
  if (auto s = file.sync(); !s) return s;
  return sync_directory_of(path);
}

CipherKind default_cipher_kind() {
  static const CipherKind kind = [] {
#if defined(__x86_64__) || defined(__i386__)
    // Needed before the feature checks because this can run during static initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul")) return CipherKind::Xaes256Gcm;
#endif
    return CipherKind::XChaCha20Poly1305;
  }();
  return kind;
}

namespace {
TAMSOR_MADE_AT_LOAD(default_cipher_kind());
}  // namespace

}  // namespace tamsor
