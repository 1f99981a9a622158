// Argon2id: the key-encryption key of a password-protected file is the
// Argon2id hash (version 0x13, 32 bytes) of the password under a random
// 16-byte salt and the parameters below, which the key block records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.h"
#include "crypto/secret.h"

namespace tamsor {

struct PasswordHashing {
  uint32_t memory_kib = 19456;
  uint32_t iterations = 2;
  uint32_t parallelism = 1;

  friend bool operator==(const PasswordHashing&, const PasswordHashing&) = default;
};

// How a key block's key-encryption key comes from the secret.
enum class KeyDerivation : uint32_t {
  RawKey = 0,    // the key as given
  Argon2id = 1,  // Argon2id of a password
};

inline constexpr size_t kSaltSize = 16;

// The first limit of the parameters that is broken, as its message, checked
// in the order parallelism, iterations, memory; nullptr when all hold.
const char* password_hashing_limit_message(const PasswordHashing& hashing);

// Why no key-encryption key could be derived: the parameters break a limit
// or Argon2id refuses its input (a damaged key block, when they come from a
// file), or the memory the parameters ask for cannot be had, which says
// nothing about the file.
struct DeriveFailure {
  enum class Kind : uint8_t { Refused, OutOfMemory };
  Kind kind = Kind::Refused;
  const char* message = nullptr;  // static
};

// The key-encryption key of `secret` under the derivation `kdf`: the key
// itself for a key under RawKey, Argon2id of the password under Argon2id.
// No key (std::nullopt) when the secret's kind does not match the
// derivation. The limits are checked before any memory is taken.
std::expected<std::optional<SecretKey>, DeriveFailure> argon2id_derive(const Secret& secret, uint32_t kdf,
                                                                       const PasswordHashing& hashing, ByteView salt);

}  // namespace tamsor
