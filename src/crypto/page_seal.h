// PageSeal: seals every page before it is written and opens it after it is
// read. The last 16 bytes of a page are its tag; the page number is bound
// into it, so a page moved to another position does not open there.
//
//   Checksum           tag = XXH3-128(page number LE64, page bytes 0..size-16);
//                      nothing else of the page changes.
//   XChaCha20-Poly1305 bytes 24..size-16 encrypted in place under the data
//                      key with the 24-byte nonce at 0..24, the page number
//                      (LE64) as associated data, the tag at size-16.
//   XAES-256-GCM       the same layout; the per-nonce AES-256-GCM key is
//                      derived from nonce bytes 0..12 (xaes_derive_key), the
//                      GCM IV is nonce bytes 12..24.
//
// A seal is read-only after construction: any number of threads seal and
// open with one seal at once (each thread keeps cipher contexts of its own).
// A page that fails to open is left exactly as it was read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/secret.h"
#include "format/header.h"
#include "format/page.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace tamsor {

// The key material of XAES-256-GCM for one data key: the AES-256 key
// schedule of the data key and the subkey K1. Wiped when released.
class XaesKey {
 public:
  static constexpr size_t kNonceSize = 24;
  // Page keys drawn ahead at once for one thread (see take_prepared).
  static constexpr size_t kPreparedPages = 32;

  static Result<std::unique_ptr<XaesKey>> make(const SecretKey& key);
  ~XaesKey();
  XaesKey(const XaesKey&) = delete;
  XaesKey& operator=(const XaesKey&) = delete;

  // The 32-byte AES-256-GCM key for a nonce (only its first 12 bytes count).
  void derive_key(const uint8_t* nonce, SecretKey& out) const { derive_keys(nonce, 1, out.data()); }
  void derive_key(const uint8_t* nonce, uint8_t* out) const { derive_keys(nonce, 1, out); }
  // The keys of `count` nonces lying kNonceSize bytes apart, side by side in
  // `out` (count x kKeySize bytes), in one pass of the block cipher.
  void derive_keys(const uint8_t* nonces, size_t count, uint8_t* out) const;

  // `count` (at most kPreparedPages) fresh page nonces with their keys, drawn
  // ahead for the calling thread and handed out once: deriving a batch of
  // keys costs little more than deriving one. The entries stay valid until
  // this thread next calls on this key; the caller wipes each key once used.
  // Nothing when the thread cannot keep nonces ahead (a test random source is
  // installed, forks cannot be told apart, no memory): then draw and derive
  // directly. Fails only when the random source fails.
  struct Prepared {
    const uint8_t* nonces;  // count x kNonceSize
    uint8_t* keys;          // count x kKeySize
  };
  std::expected<std::optional<Prepared>, IoError> take_prepared(size_t count) const;

  // Sealing and opening of arbitrary messages, for known-answer tests and for
  // comparison with other implementations: ciphertext || 16-byte tag.
  std::vector<uint8_t> seal(ByteView nonce, ByteView plaintext, ByteView aad) const;
  // The plaintext, or nothing when the message does not authenticate.
  std::optional<std::vector<uint8_t>> open(ByteView nonce, ByteView sealed, ByteView aad) const;

 private:
  friend struct XaesLeases;
  XaesKey() = default;

  // EVP_CIPHER_CTX with AES-256-ECB under the data key. Never used to
  // encrypt: each thread derives with a copy of its own (see XaesLeases).
  void* schedule_ = nullptr;
  uint64_t serial_ = 0;  // unique to this key in the process, never reused
  // What threads hold of this key (guarded by the lease lock): their copies
  // of the schedule and their prepared page keys; wiped with the key.
  mutable std::vector<void*> lent_;
  uint8_t k1_[16] = {};
};

class PageSeal {
 public:
  struct Opened {
    bool opened;  // true when the page authenticates (or its checksum holds)
    PageTag tag;  // the page's last 16 bytes
  };

  // The sealer for a header's cipher; the key is ignored for CipherKind::None.
  static Result<PageSeal> make(CipherKind cipher, const SecretKey& data_key);
  static PageSeal checksum() { return PageSeal(); }

  PageSeal(PageSeal&&) noexcept = default;
  PageSeal& operator=(PageSeal&&) noexcept = default;
  ~PageSeal() = default;

  CipherKind cipher() const { return cipher_; }

  // Seals every page of `buffer` (a whole number of `page_size` pages) in
  // place, page numbers first, first + 1, ..., and appends each tag to
  // `tags`. An encrypted seal has every page's nonce before any page
  // changes: an XAES run of up to XaesKey::kPreparedPages pages takes nonces
  // (and keys) the sealing thread drew ahead, any other run draws its nonces
  // in one request. When the random source fails no page is sealed and the
  // error names `path`.
  Status seal(std::string_view path, PageNo first, MutableByteView buffer, size_t page_size,
              std::vector<PageTag>& tags) const;
  // Opens one page in place. Fails to open, leaving the bytes untouched, for
  // a damaged page, a wrong key and a page that belongs at another number
  // alike.
  Opened open(PageNo page, MutableByteView bytes) const;

 private:
  PageSeal() = default;

  CipherKind cipher_ = CipherKind::None;
  SecretKey key_;                   // XChaCha20-Poly1305
  std::unique_ptr<XaesKey> xaes_;   // XAES-256-GCM
};

// Tests only: the calling thread's AEAD context for the pages of `cipher`
// (ChaCha20-Poly1305 for XChaCha20-Poly1305, AES-256-GCM for XAES-256-GCM),
// made if the thread has none yet; and how many copies of XAES key schedules
// threads hold, over all keys in the process.
evp_cipher_ctx_st* thread_page_context_for_testing(CipherKind cipher);
size_t xaes_lent_states_for_testing();

}  // namespace tamsor
