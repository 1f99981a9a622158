// Holders of keys and passwords that overwrite their memory with zeros before
// it is released. None of them ever reallocates, so no stale copy of a secret
// is left behind in freed memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "common/bytes.h"

namespace tamsor {

inline constexpr size_t kKeySize = 32;

// Overwrites the bytes with zeros through stores the compiler may not remove.
void wipe_bytes(void* p, size_t n);

// Initialises libsodium once per process (it picks its fastest code paths
// then); every user of the library calls this before its first use.
void ensure_sodium_ready();

// 32 key bytes held inline: data keys, key-encryption keys, derived keys.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(ByteView bytes);  // exactly kKeySize bytes
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  ByteView view() const { return ByteView(bytes_); }
  MutableByteView mutable_view() { return MutableByteView(bytes_); }
  static constexpr size_t size() { return kKeySize; }

  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// An owned byte buffer for password bytes, allocated once at its exact size.
// On release it zeroes its used bytes, sets its length to 0, zeroes its whole
// capacity and only then frees it.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { release(); }

  ByteView view() const { return ByteView(data_, size_); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Wipes and frees the buffer; the holder is empty afterwards.
  void release();

  // Called with the buffer and its capacity after the wipe and just before the
  // buffer is freed, so that tests can see what a release leaves in memory.
  using ReleaseObserver = void (*)(const uint8_t* buffer, size_t capacity);
  static ReleaseObserver set_release_observer(ReleaseObserver observer);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The key-or-password value of the open options.
class Secret {
 public:
  enum class Kind : uint8_t { None, Key, Password };

  Secret() = default;
  static Secret key(ByteView bytes) { return Secret(SecretKey(bytes)); }
  static Secret password(ByteView bytes) { return Secret(SecretBytes(bytes)); }
  explicit Secret(SecretKey key) : v_(std::move(key)) {}
  explicit Secret(SecretBytes password) : v_(std::move(password)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  const SecretKey* as_key() const { return std::get_if<SecretKey>(&v_); }
  const SecretBytes* as_password() const { return std::get_if<SecretBytes>(&v_); }

  // Wipes whatever was held and holds nothing.
  void clear() { v_ = std::monostate{}; }

 private:
  std::variant<std::monostate, SecretKey, SecretBytes> v_;
};

}  // namespace tamsor
