#include "common/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tamsor {
namespace {

std::atomic<RandomSource*> g_source{nullptr};

long system_getrandom(void* buf, size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }

std::expected<void, IoError> fill_from_urandom(MutableByteView out) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(e));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(IoError::engine(IoKind::UnexpectedEof, "the random source ran dry"));
    }
    done += size_t(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

namespace detail {

std::expected<void, IoError> fill_from_system(MutableByteView out, GetrandomCall call) {
  size_t done = 0;
  while (done < out.size()) {
    long n = call(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return fill_from_urandom(out.subspan(done));
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::engine(IoKind::Other, "the random source returned no bytes"));
    // Large requests, and requests interrupted after some bytes, come back
    // short: keep asking until the buffer is full.
    done += size_t(n);
  }
  return {};
}

}  // namespace detail

std::expected<void, IoError> fill_random(MutableByteView out) {
  if (RandomSource* source = g_source.load(std::memory_order_acquire)) return source->fill(out);
  return detail::fill_from_system(out, system_getrandom);
}

RandomSource* set_random_source(RandomSource* source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace tamsor
