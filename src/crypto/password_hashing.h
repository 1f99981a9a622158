// Argon2id: the key-encryption key of a password-protected file is the
// Argon2id hash (version 0x13, 32 bytes) of the password under a random
// 16-byte salt and the parameters below, which the key block records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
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

// Why the input gives no key-encryption key: the parameters break a limit, or
// Argon2id refuses the password or its salt. Of parameters read from a file,
// a damaged key block.
struct DeriveRefusal {
  const char* message = nullptr;  // static
};

// A key; no key (std::nullopt: the secret's kind does not match the
// derivation); or the input's refusal.
using Derived = std::expected<std::optional<SecretKey>, DeriveRefusal>;

// The key-encryption key of `secret` under the derivation `kdf`: the key
// itself for a key under RawKey, Argon2id of the password under Argon2id.
// The limits are checked before any memory is taken.
//
// What the process itself lacks while hashing (the memory the parameters ask
// for, a thread when the parallelism is above 1, anything but the refusal of
// the input) is the error: Error::Io on `path` with the system's reason. It
// says nothing of the file or the password, so no route that hashes may
// report it as a damaged file, a wrong key or a bug.
Result<Derived> argon2id_derive(std::string_view path, const Secret& secret, uint32_t kdf,
                                const PasswordHashing& hashing, ByteView salt);

}  // namespace tamsor
