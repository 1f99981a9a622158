#include "crypto/password_hashing.h"

#include <argon2.h>

#include <cerrno>
#include <format>
#include <string>

namespace tamsor {
namespace {

// Whether Argon2id's code refuses its input: the password, the salt or the
// parameters. Every other failure is the process's own (memory, threads).
bool refuses_input(int rc) {
  switch (rc) {
    case ARGON2_PWD_TOO_SHORT:
    case ARGON2_PWD_TOO_LONG:
    case ARGON2_SALT_TOO_SHORT:
    case ARGON2_SALT_TOO_LONG:
    case ARGON2_TIME_TOO_SMALL:
    case ARGON2_TIME_TOO_LARGE:
    case ARGON2_MEMORY_TOO_LITTLE:
    case ARGON2_MEMORY_TOO_MUCH:
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_FEW:
    case ARGON2_THREADS_TOO_MANY:
    case ARGON2_INCORRECT_PARAMETER: return true;
    default: return false;
  }
}

// The system's reason for a failure of the process's own resources. A thread
// that cannot start is EAGAIN, as pthread_create reports it under a process
// or thread limit and when no stack can be mapped (Argon2id keeps only its
// own code).
IoError resource_failure(int rc) {
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return IoError::from_errno(ENOMEM);
  if (rc == ARGON2_THREAD_FAIL) return IoError::from_errno(EAGAIN);
  return IoError::engine(IoKind::Other, std::format("Argon2id failed: {}", argon2_error_message(rc)));
}

}  // namespace

const char* password_hashing_limit_message(const PasswordHashing& h) {
  if (h.parallelism < 1 || h.parallelism > 64) return "the password hashing parallelism must be from 1 to 64";
  if (h.iterations < 1 || h.iterations > 1024) return "the password hashing iterations must be from 1 to 1024";
  if (uint64_t(h.memory_kib) < 8 * uint64_t(h.parallelism) || h.memory_kib > 1048576) {
    return "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB";
  }
  return nullptr;
}

Result<Derived> argon2id_derive(std::string_view path, const Secret& secret, uint32_t kdf,
                                const PasswordHashing& hashing, ByteView salt) {
  constexpr DeriveRefusal kRefused{"Argon2id refuses the password or its salt"};
  if (kdf == uint32_t(KeyDerivation::RawKey)) {
    if (const SecretKey* key = secret.as_key()) return Derived(*key);
    return Derived(std::nullopt);
  }
  const SecretBytes* password = secret.as_password();
  if (kdf != uint32_t(KeyDerivation::Argon2id) || password == nullptr) return Derived(std::nullopt);
  if (const char* message = password_hashing_limit_message(hashing)) {
    return Derived(std::unexpected(DeriveRefusal{message}));
  }
  if (password->size() > UINT32_MAX || salt.size() > UINT32_MAX) return Derived(std::unexpected(kRefused));
  std::optional<SecretKey> out(std::in_place);
  const int rc =
      argon2id_hash_raw(hashing.iterations, hashing.memory_kib, hashing.parallelism, password->view().data(),
                        password->size(), salt.data(), salt.size(), out->data(), kKeySize);
  if (rc == ARGON2_OK) return Derived(std::move(out));
  if (refuses_input(rc)) return Derived(std::unexpected(kRefused));
  return fail(Error::io(std::string(path), resource_failure(rc)));
}

}  // namespace tamsor
