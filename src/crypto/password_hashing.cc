#include "crypto/password_hashing.h"

#include <argon2.h>

namespace tamsor {

const char* password_hashing_limit_message(const PasswordHashing& h) {
  if (h.parallelism < 1 || h.parallelism > 64) return "the password hashing parallelism must be from 1 to 64";
  if (h.iterations < 1 || h.iterations > 1024) return "the password hashing iterations must be from 1 to 1024";
  if (uint64_t(h.memory_kib) < 8 * uint64_t(h.parallelism) || h.memory_kib > 1048576) {
    return "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB";
  }
  return nullptr;
}

std::expected<std::optional<SecretKey>, DeriveFailure> argon2id_derive(const Secret& secret, uint32_t kdf,
                                                                       const PasswordHashing& hashing,
                                                                       ByteView salt) {
  constexpr const char* kRefused = "Argon2id refuses the password or its salt";
  if (kdf == uint32_t(KeyDerivation::RawKey)) {
    if (const SecretKey* key = secret.as_key()) return std::optional<SecretKey>(*key);
    return std::optional<SecretKey>();
  }
  const SecretBytes* password = secret.as_password();
  if (kdf != uint32_t(KeyDerivation::Argon2id) || password == nullptr) return std::optional<SecretKey>();
  if (const char* message = password_hashing_limit_message(hashing)) {
    return std::unexpected(DeriveFailure{DeriveFailure::Kind::Refused, message});
  }
  if (password->size() > UINT32_MAX || salt.size() > UINT32_MAX) {
    return std::unexpected(DeriveFailure{DeriveFailure::Kind::Refused, kRefused});
  }
  std::optional<SecretKey> out(std::in_place);
  int rc = argon2id_hash_raw(hashing.iterations, hashing.memory_kib, hashing.parallelism, password->view().data(),
                             password->size(), salt.data(), salt.size(), out->data(), kKeySize);
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) {
    return std::unexpected(
        DeriveFailure{DeriveFailure::Kind::OutOfMemory, "Argon2id cannot have the memory it needs"});
  }
  if (rc != ARGON2_OK) return std::unexpected(DeriveFailure{DeriveFailure::Kind::Refused, kRefused});
  return out;
}

}  // namespace tamsor
