#include "common/random.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/made_at_load.h"
#include "common/process_identity.h"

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

// ---- nonces ----------------------------------------------------------------

// One thread's nonce buffer, on a page of its own. The page is marked to read
// as zeros in a child process where the kernel can do so, and a zero page is
// an empty buffer: a child made without running fork handlers (a bare clone)
// cannot reuse its parent's bytes either.
struct NonceBuffer {
  uint64_t generation;  // the fork generation the bytes belong to; 0 = none
  uint32_t next;        // bytes before it have been handed out
  uint32_t end;
  uint8_t bytes[4096 - 16];
};
static_assert(sizeof(NonceBuffer) == 4096);

const EVP_CIPHER* aes256_ctr() {
  static const EVP_CIPHER* const ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return ctr;
}
TAMSOR_MADE_AT_LOAD(aes256_ctr());

// Fills `out` with the AES-256-CTR stream of a fresh seed from the system's
// source, the seed and its key schedule wiped at once. The kernel's bytes cost
// about 3 ns each here; the stream a twentieth of that.
std::expected<void, IoError> expand_system_seed(MutableByteView out) {
  uint8_t seed[32];
  if (auto r = detail::fill_from_system(MutableByteView(seed, sizeof seed), system_getrandom); !r) return r;
  const EVP_CIPHER* const ctr = aes256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t counter[16] = {};
  bool ok = ctr != nullptr && ctx != nullptr && EVP_EncryptInit_ex2(ctx, ctr, seed, counter, nullptr) == 1;
  OPENSSL_cleanse(seed, sizeof seed);
  std::memset(out.data(), 0, out.size());
  for (size_t done = 0; ok && done < out.size();) {
    int step = int(std::min<size_t>(out.size() - done, INT_MAX / 2));
    int written = 0;
    ok = EVP_EncryptUpdate(ctx, out.data() + done, &written, out.data() + done, step) == 1 && written == step;
    done += size_t(step);
  }
  EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(IoError::engine(IoKind::Other, "the random stream cannot be made"));
  }
  return {};
}

class ThreadNonces {
 public:
  ThreadNonces() = default;
  ThreadNonces(const ThreadNonces&) = delete;
  ThreadNonces& operator=(const ThreadNonces&) = delete;
  ~ThreadNonces() {
    if (buffer_ == nullptr) return;
    unmap_drawn_ahead(buffer_, sizeof *buffer_);
    buffer_ = nullptr;  // a late request (from another destructor) is served directly
    unavailable_ = true;
  }

  std::expected<void, IoError> fill(MutableByteView out) {
    if (!ready() || out.size() > sizeof(NonceBuffer::bytes) / 4) return expand_system_seed(out);
    NonceBuffer& b = *buffer_;
    // Buffers of an older generation are inherited copies that the parent
    // goes on using, so a child drops them.
    const uint64_t generation = fork_generation();
    if (b.generation != generation || b.end - b.next < out.size()) {
      // Whatever is left is dropped, never handed out later.
      b.generation = 0;
      b.next = b.end = 0;
      if (auto r = expand_system_seed(MutableByteView(b.bytes, sizeof b.bytes)); !r) return r;
      b.end = uint32_t(sizeof b.bytes);
      b.generation = generation;
    }
    std::memcpy(out.data(), b.bytes + b.next, out.size());
    b.next += uint32_t(out.size());
    return {};
  }

 private:
  // Maps the buffer on first use. Without it (no memory, no fork handler),
  // every request is served from a seed of its own.
  bool ready() {
    if (buffer_ != nullptr) return true;
    if (unavailable_) return false;
    unavailable_ = true;
    if (fork_generation() == 0) return false;
    void* page = map_drawn_ahead(sizeof(NonceBuffer));
    if (page == nullptr) return false;
    buffer_ = static_cast<NonceBuffer*>(page);  // all zeros: empty
    unavailable_ = false;
    return true;
  }

  NonceBuffer* buffer_ = nullptr;
  bool unavailable_ = false;
};

thread_local ThreadNonces t_nonces;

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

std::expected<void, IoError> fill_nonces(MutableByteView out) {
  if (RandomSource* source = g_source.load(std::memory_order_acquire)) return source->fill(out);
  if (out.empty()) return {};
  return t_nonces.fill(out);
}

uint64_t nonce_generation() { return fork_generation(); }

void* map_drawn_ahead(size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  (void)::madvise(memory, size, MADV_WIPEONFORK);  // older kernels: the fork generation alone
  return memory;
}

void unmap_drawn_ahead(void* memory, size_t size) {
  OPENSSL_cleanse(memory, size);
  ::munmap(memory, size);
}

bool random_source_replaced() { return g_source.load(std::memory_order_acquire) != nullptr; }

RandomSource* set_random_source(RandomSource* source) { return g_source.exchange(source, std::memory_order_acq_rel); }

}  // namespace tamsor
