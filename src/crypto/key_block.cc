/*
 * Turns a data key into the 128-byte block stored with a commit and back again, and derives a
 * second key from it. Wrapping draws randomness, derives the key-encryption key through
 * argon2id_derive and encrypts; unwrapping gets that key from the caller's cache, or derives and
 * adds it, then decrypts. Encoding and decoding only move fields to and from fixed offsets, so a
 * decoded block proves nothing until unwrap has authenticated it.
 */
#include "crypto/key_block.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/random.h"

namespace tamsor {
namespace {

// The BLAKE2b personalisation of derive_subkey: a constant of the format.
constexpr uint8_t kSubkeyPersonal[crypto_generichash_blake2b_PERSONALBYTES] = {
    't', 'a', 'm', 's', 'o', 'r', '.', 's', 'u', 'b', 'k', 'e', 'y', '.', 'v', '1'};

}  // namespace

void KeyBlock::encode(uint8_t* out) const {
  // The fields end at byte 104, so clearing first is what makes the last 24 bytes zero whatever
  // the buffer held.
  std::memset(out, 0, kSize);
  store_u32_le(out, kdf);
  store_u32_le(out + 4, hashing.memory_kib);
  store_u32_le(out + 8, hashing.iterations);
  store_u32_le(out + 12, hashing.parallelism);
  std::memcpy(out + 16, salt.data(), salt.size());
  std::memcpy(out + 32, nonce.data(), nonce.size());
  std::memcpy(out + 56, wrapped.data(), wrapped.size());
  std::memcpy(out + 88, tag.data(), tag.size());
}

// Takes every value as it stands and ignores bytes 104 to 127; parameters out of range only show
// up later, as a Refused unwrap.
KeyBlock KeyBlock::decode(const uint8_t* in) {
  KeyBlock b;
  b.kdf = load_u32_le(in);
  b.hashing = {load_u32_le(in + 4), load_u32_le(in + 8), load_u32_le(in + 12)};
  std::memcpy(b.salt.data(), in + 16, b.salt.size());
  std::memcpy(b.nonce.data(), in + 32, b.nonce.size());
  std::memcpy(b.wrapped.data(), in + 56, b.wrapped.size());
  std::memcpy(b.tag.data(), in + 88, b.tag.size());
  return b;
}

Result<KeyBlock> KeyBlock::wrap(std::string_view path, const Secret& secret, const PasswordHashing& hashing,
                                const SecretKey& data_key, const FileId& file_id) {
  ensure_sodium_ready();
  KeyBlock b;
  uint8_t drawn[kSaltSize + kNonceSize];
  if (auto r = fill_random(MutableByteView(drawn, sizeof drawn)); !r) {
    return fail(Error::io(std::string(path), r.error()));
  }
  std::memcpy(b.salt.data(), drawn, kSaltSize);
  std::memcpy(b.nonce.data(), drawn + kSaltSize, kNonceSize);
  // For any other kind, kdf and hashing keep their zero defaults, though the salt is still random.
  if (secret.kind() == Secret::Kind::Password) {
    b.kdf = uint32_t(KeyDerivation::Argon2id);
    b.hashing = hashing;
  }
  // Three layers come back: the outer error is what the process lacks, the inner one a refusal of
  // the parameters, and an empty optional a secret that does not fit the kdf.
  TAMSOR_ASSIGN_OR_RETURN(Derived derived, argon2id_derive(path, secret, b.kdf, b.hashing, b.salt));
  if (!derived) return fail(Error::internal(derived.error().message));
  if (!derived->has_value()) return fail(Error::internal("the secret does not match its kind"));
  const SecretKey& kek = **derived;  // wiped when `derived` goes
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(b.wrapped.data(), b.tag.data(), nullptr, data_key.data(),
                                                          kKeySize, file_id.data(), file_id.size(), nullptr,
                                                          b.nonce.data(), kek.data()) != 0) {
    return fail(Error::internal("the data key cannot be wrapped"));
  }
  return b;
}

Result<KeyBlock::Unwrapped> KeyBlock::unwrap(std::string_view path, DerivedKeyCache& cache,
                                             const FileId& file_id) const {
  ensure_sodium_ready();
  const DerivedKeyCache::Entry* entry = nullptr;
  for (const auto& e : cache.entries_) {
    // A raw-key entry serves every raw-key block; a password's only blocks of
    // the same parameters and salt. Kinds are matched exactly, so a damaged
    // kdf value never borrows another kind's entry.
    bool same = e.kdf == kdf && (kdf == uint32_t(KeyDerivation::RawKey) || (e.hashing == hashing && e.salt == salt));
    if (same) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    TAMSOR_ASSIGN_OR_RETURN(Derived derived, argon2id_derive(path, cache.secret_, kdf, hashing, salt));
    // Returns before anything is cached, so another block with the same bad parameters is refused
    // afresh.
    if (!derived) return Unwrapped{.kind = Unwrapped::Kind::Refused, .refusal = derived.error()};
    // A mismatch is cached too, with present false: after one raw-key block meets a password, the
    // next one stops at the lookup even though its salt differs.
    DerivedKeyCache::Entry e{kdf, hashing, salt, derived->has_value(), {}};
    if (e.present) e.key = **derived;
    cache.entries_.push_back(std::move(e));
    // Taken after the push_back, which may move the entries; the pointer is not used past this
    // call.
    entry = &cache.entries_.back();
  }
  Unwrapped out;
  // The default kind is NotThisSecret, so this return and the failed decryption below look the
  // same to the caller.
  if (!entry->present) return out;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data_key.data(), nullptr, wrapped.data(), kKeySize,
                                                          tag.data(), file_id.data(), file_id.size(), nonce.data(),
                                                          entry->key.data()) != 0) {
    return out;
  }
  out.kind = Unwrapped::Kind::Opened;
  return out;
}

SecretKey derive_subkey(const SecretKey& data_key) {
  ensure_sodium_ready();
  SecretKey out;
  // The message is empty and the salt null, so the result depends on the data key and the
  // personalisation alone, and equal data keys give equal subkeys.
  crypto_generichash_blake2b_salt_personal(out.data(), kKeySize, nullptr, 0, data_key.data(), kKeySize, nullptr,
                                           kSubkeyPersonal);
  return out;
}

}  // namespace tamsor
