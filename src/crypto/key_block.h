// Data keys and their wrapping.
//
// An encrypted file's pages are sealed under a random 32-byte data key that
// is never stored in clear: every commit record carries a key block, the data
// key wrapped with XChaCha20-Poly1305 under a key-encryption key, with the
// file identifier as associated data. The key-encryption key is the 32-byte
// key the application gives, or the Argon2id hash of its password under the
// parameters and salt the block records. Changing the key or password
// rewraps the same data key; pages are never resealed.
//
// Key block, 128 bytes (bytes 128..256 of a commit record), little-endian:
//     0  4  kdf: 0 the key as given, 1 Argon2id of a password
//     4  4  memory in KiB     (0 when kdf is 0)
//     8  4  iterations        (0 when kdf is 0)
//    12  4  parallelism       (0 when kdf is 0)
//    16 16  salt
//    32 24  nonce
//    56 32  wrapped data key
//    88 16  tag
//   104 24  zero
// An unencrypted file's commit records hold zeros here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "crypto/password_hashing.h"
#include "crypto/secret.h"
#include "format/header.h"

namespace tamsor {

class DerivedKeyCache;

struct KeyBlock {
  static constexpr size_t kSize = 128;
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = 16;

  uint32_t kdf = 0;
  PasswordHashing hashing{0, 0, 0};
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, kNonceSize> nonce{};
  std::array<uint8_t, kKeySize> wrapped{};
  std::array<uint8_t, kTagSize> tag{};

  void encode(uint8_t* out) const;  // kSize bytes
  static KeyBlock decode(const uint8_t* in);

  // Wraps `data_key` under the secret: kdf 1 with `hashing` for a password,
  // kdf 0 for a key. Draws a fresh salt and nonce (one request of 40 bytes)
  // every time. A failing random source, and what the process lacks for
  // Argon2id (argon2id_derive), are Error::Io with `path`; anything else that
  // fails is Error::Internal, since callers check the parameters before.
  static Result<KeyBlock> wrap(std::string_view path, const Secret& secret, const PasswordHashing& hashing,
                               const SecretKey& data_key, const FileId& file_id);

  // What a block came to with a secret: it opened, giving the data key; it
  // does not open with that secret (a wrong key or password, a secret of the
  // other kind, another file's block: all alike); or its derivation was
  // refused (its parameters break a limit: a damaged block).
  struct Unwrapped {
    enum class Kind : uint8_t { Opened, NotThisSecret, Refused };
    Kind kind = Kind::NotThisSecret;
    SecretKey data_key;      // when Opened
    DeriveRefusal refusal;   // when Refused
  };
  // The error is what the process lacks to derive the key, on `path`
  // (argon2id_derive).
  Result<Unwrapped> unwrap(std::string_view path, DerivedKeyCache& cache, const FileId& file_id) const;

  friend bool operator==(const KeyBlock&, const KeyBlock&) = default;
};

// The key-encryption keys derived during one open, so that the key blocks of
// several commit records are tried with one Argon2id run per distinct set of
// parameters and salt. It belongs to one open (one thread) and wipes its
// secret and keys when released.
class DerivedKeyCache {
 public:
  struct Entry {
    uint32_t kdf;
    PasswordHashing hashing;
    std::array<uint8_t, kSaltSize> salt;
    bool present;   // false: the secret's kind does not match the block's
    SecretKey key;  // meaningful when present
  };

  explicit DerivedKeyCache(Secret secret) : secret_(std::move(secret)) {}

  const Secret& secret() const { return secret_; }
  // One entry per derivation run so far.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend struct KeyBlock;
  Secret secret_;
  std::vector<Entry> entries_;
};

// The key of the commit-record MAC: keyed BLAKE2b of nothing under the data
// key, 32 bytes out, with this format's fixed personalisation.
SecretKey derive_subkey(const SecretKey& data_key);

}  // namespace tamsor
