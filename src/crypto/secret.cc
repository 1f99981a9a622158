/*
 * Holds secrets in memory and overwrites them with zeros when they are dropped. Fixed-size keys
 * live inside their object and are wiped on destruction and when moved from; variable-length
 * secrets own a malloc buffer that moves hand over and release() wipes and frees. One process-wide
 * atomic observer can watch those releases.
 */
#include "crypto/secret.h"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/made_at_load.h"

namespace tamsor {
namespace {
std::atomic<SecretBytes::ReleaseObserver> g_release_observer{nullptr};
}  // namespace

void wipe_bytes(void* p, size_t n) {
  // Volatile keeps the compiler from dropping these stores as dead when the memory is freed or
  // destroyed next.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void ensure_sodium_ready() {
  // sodium_init() returns 1 when already initialised, so only a negative result is failure; the
  // static runs it once, even across threads.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

namespace {
TAMSOR_MADE_AT_LOAD(ensure_sodium_ready());
}  // namespace

SecretKey::SecretKey(ByteView bytes) {
  // A longer view is cut to kKeySize; a shorter one fills only the front.
  std::memcpy(bytes_.data(), bytes.data(), bytes.size() < kKeySize ? bytes.size() : kKeySize);
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

// Moving an array only copies it, so the source must be wiped.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { wipe_bytes(other.bytes_.data(), kKeySize); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe_bytes(other.bytes_.data(), kKeySize);
  }
  return *this;
}

SecretKey::~SecretKey() { wipe_bytes(bytes_.data(), kKeySize); }

bool operator==(const SecretKey& a, const SecretKey& b) {
  // Constant-time comparison: timing does not show where the keys differ.
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

SecretBytes::SecretBytes(ByteView bytes) {
  if (bytes.empty()) return;
  data_ = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (data_ == nullptr) throw std::bad_alloc();
  std::memcpy(data_, bytes.data(), bytes.size());
  size_ = capacity_ = bytes.size();
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    release();
    SecretBytes copy(other.view());
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // Leaves one owner, so the source's release() does nothing.
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void SecretBytes::release() {
  if (data_ == nullptr) return;
  wipe_bytes(data_, size_);
  size_ = 0;
  wipe_bytes(data_, capacity_);
  // Called between wipe and free, so the observer reads zeros from memory still valid.
  if (ReleaseObserver observer = g_release_observer.load(std::memory_order_acquire)) {
    observer(data_, capacity_);
  }
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

SecretBytes::ReleaseObserver SecretBytes::set_release_observer(ReleaseObserver observer) {
  // Returns the previous observer, so a caller can restore it.
  return g_release_observer.exchange(observer, std::memory_order_acq_rel);
}

}  // namespace tamsor
