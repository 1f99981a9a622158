#include "crypto/page_seal.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/random.h"
#include "format/checksum.h"

namespace tamsor {
namespace {

constexpr size_t kTag = kPageTagSize;

const EVP_CIPHER* aes256_gcm() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const EVP_CIPHER* aes256_ecb() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// The GCM context of one thread: a context is mutable while it works, so
// threads never share one. It keeps the key schedule of the last page it
// served until its next page replaces it (a reset that would wipe it costs a
// tenth of sealing a page): that per-page key opens only that one page, whose
// plain bytes were in memory moments before. Freed, and wiped, when the
// thread ends.
struct ThreadCiphers {
  EVP_CIPHER_CTX* gcm = nullptr;
  std::vector<uint8_t> scratch;

  ~ThreadCiphers() { EVP_CIPHER_CTX_free(gcm); }
  EVP_CIPHER_CTX* gcm_ctx() {
    if (gcm == nullptr && (gcm = EVP_CIPHER_CTX_new()) == nullptr) std::abort();
    return gcm;
  }
};

thread_local ThreadCiphers t_ciphers;

// AES-256-GCM with a 12-byte IV over `data` in place; the tag goes to `tag`.
bool gcm_seal(const uint8_t* key, const uint8_t* iv, ByteView aad, MutableByteView data, uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = t_ciphers.gcm_ctx();
  int outl = 0;
  if (EVP_EncryptInit_ex2(ctx, aes256_gcm(), key, iv, nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), int(aad.size())) != 1) return false;
  if (!data.empty() && EVP_EncryptUpdate(ctx, data.data(), &outl, data.data(), int(data.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, data.data() + data.size(), &outl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTag), tag) == 1;
}

// Decrypts `in` into `out` (which must not overlap it) and reports whether
// the tag verified. GCM decrypts before it verifies, so callers decrypt into
// scratch space and keep the result only when this returns true.
bool gcm_open(const uint8_t* key, const uint8_t* iv, ByteView aad, ByteView in, const uint8_t* tag,
              uint8_t* out) {
  EVP_CIPHER_CTX* ctx = t_ciphers.gcm_ctx();
  int outl = 0;
  if (EVP_DecryptInit_ex2(ctx, aes256_gcm(), key, iv, nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data(), int(aad.size())) != 1) return false;
  if (!in.empty() && EVP_DecryptUpdate(ctx, out, &outl, in.data(), int(in.size())) != 1) return false;
  uint8_t expected[kTag];
  std::memcpy(expected, tag, kTag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTag), expected) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + in.size(), &outl) == 1;
}

}  // namespace

// ---- per-thread copies of XAES key schedules ------------------------------

// A thread that derives page keys under an XaesKey holds a copy of the key's
// AES-256 schedule of its own (a lease), so a derivation takes no lock and
// writes no shared memory. The key owns every copy it lent and wipes them all
// when it goes; a thread gives its copies back when it ends, or when it needs
// the slot for another key.
struct XaesLeases {
  struct Lease {
    uint64_t serial = 0;  // the key's; 0 for none
    EVP_CIPHER_CTX* ctx = nullptr;
  };
  static constexpr size_t kPerThread = 4;

  std::array<Lease, kPerThread> leases{};
  size_t turn = 0;  // the slot the next new lease takes

  XaesLeases() = default;
  XaesLeases(const XaesLeases&) = delete;
  XaesLeases& operator=(const XaesLeases&) = delete;
  ~XaesLeases() {
    for (Lease& lease : leases) give_back(lease);
  }

  // Never destroyed: keys and threads may go in any order at exit.
  static std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::unordered_map<uint64_t, const XaesKey*>& live_keys() {
    static auto* keys = new std::unordered_map<uint64_t, const XaesKey*>;
    return *keys;
  }
  static uint64_t next_serial() {
    static std::atomic<uint64_t> serial{1};
    return serial.fetch_add(1, std::memory_order_relaxed);
  }

  static void enlist(const XaesKey& key) {
    std::lock_guard guard(lock());
    live_keys().emplace(key.serial_, &key);
  }

  // Frees every copy the key lent (freeing a context wipes its schedule);
  // threads still holding a lease of it never match its serial again.
  static void retire(const XaesKey& key) {
    std::lock_guard guard(lock());
    live_keys().erase(key.serial_);
    for (void* ctx : key.lent_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));
    key.lent_.clear();
  }

  static void give_back(Lease& lease) {
    if (lease.ctx != nullptr) {
      std::lock_guard guard(lock());
      if (auto it = live_keys().find(lease.serial); it != live_keys().end()) {
        std::vector<void*>& lent = it->second->lent_;
        lent.erase(std::find(lent.begin(), lent.end(), lease.ctx));
        EVP_CIPHER_CTX_free(lease.ctx);
      }  // otherwise the key is gone and freed the copy itself
    }
    lease = Lease{};
  }

  EVP_CIPHER_CTX* schedule_for(const XaesKey& key) {
    for (const Lease& lease : leases) {
      if (lease.serial == key.serial_) return lease.ctx;
    }
    Lease& slot = leases[turn++ % kPerThread];
    give_back(slot);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_CIPHER_CTX_copy(ctx, static_cast<const EVP_CIPHER_CTX*>(key.schedule_)) != 1) {
      std::abort();
    }
    std::lock_guard guard(lock());
    key.lent_.push_back(ctx);
    slot = Lease{key.serial_, ctx};
    return ctx;
  }
};

namespace {
thread_local XaesLeases t_leases;
}  // namespace

// ---- XAES-256-GCM ---------------------------------------------------------

Result<std::unique_ptr<XaesKey>> XaesKey::make(const SecretKey& key) {
  std::unique_ptr<XaesKey> x(new XaesKey());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return fail(Error::internal("the AES-256 key schedule cannot be made"));
  x->schedule_ = ctx;
  x->serial_ = XaesLeases::next_serial();
  XaesLeases::enlist(*x);
  if (EVP_EncryptInit_ex2(ctx, aes256_ecb(), key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    return fail(Error::internal("the AES-256 key schedule cannot be made"));
  }
  // L = AES-256(K, 0^128); K1 = L << 1, reduced by 0x87 when the top bit of
  // L was set.
  uint8_t zero[16] = {}, l[16];
  int outl = 0;
  if (EVP_EncryptUpdate(ctx, l, &outl, zero, 16) != 1 || outl != 16) {
    return fail(Error::internal("the AES-256 key schedule cannot be made"));
  }
  for (int i = 0; i < 15; ++i) x->k1_[i] = uint8_t((l[i] << 1) | (l[i + 1] >> 7));
  x->k1_[15] = uint8_t(l[15] << 1);
  if (l[0] & 0x80) x->k1_[15] ^= 0x87;
  sodium_memzero(l, sizeof l);
  return x;
}

XaesKey::~XaesKey() {
  // Freeing a context wipes the key schedule it holds.
  if (serial_ != 0) XaesLeases::retire(*this);
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(schedule_));
  sodium_memzero(k1_, sizeof k1_);
}

void XaesKey::derive_key(const uint8_t* nonce, uint8_t* out) const {
  // M1 = 0x00 0x01 'X' 0x00 || N[:12], M2 = 0x00 0x02 'X' 0x00 || N[:12];
  // the key is AES-256(K, M1 ^ K1) || AES-256(K, M2 ^ K1).
  uint8_t m[32];
  for (int half = 0; half < 2; ++half) {
    uint8_t* b = m + 16 * half;
    b[0] = 0x00;
    b[1] = uint8_t(half + 1);
    b[2] = 'X';
    b[3] = 0x00;
    std::memcpy(b + 4, nonce, 12);
    for (int i = 0; i < 16; ++i) b[i] ^= k1_[i];
  }
  // Two whole blocks under ECB without padding: the one-call form suffices.
  if (EVP_Cipher(t_leases.schedule_for(*this), out, m, 32) <= 0) {
    std::abort();  // a block encryption under a valid schedule cannot fail
  }
  sodium_memzero(m, sizeof m);
}

std::vector<uint8_t> XaesKey::seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
  if (nonce.size() != kNonceSize) std::abort();  // a caller's bug, not a file's fault
  SecretKey k;
  derive_key(nonce.data(), k);
  std::vector<uint8_t> out(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + kTag);
  if (!gcm_seal(k.data(), nonce.data() + 12, aad, MutableByteView(out.data(), plaintext.size()),
                out.data() + plaintext.size())) {
    std::abort();
  }
  return out;
}

std::optional<std::vector<uint8_t>> XaesKey::open(ByteView nonce, ByteView sealed, ByteView aad) const {
  if (nonce.size() != kNonceSize || sealed.size() < kTag) return std::nullopt;
  SecretKey k;
  derive_key(nonce.data(), k);
  size_t n = sealed.size() - kTag;
  std::vector<uint8_t> out(n + 1);
  if (!gcm_open(k.data(), nonce.data() + 12, aad, sealed.first(n), sealed.data() + n, out.data())) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// ---- PageSeal -------------------------------------------------------------

Result<PageSeal> PageSeal::make(CipherKind cipher, const SecretKey& data_key) {
  PageSeal s;
  s.cipher_ = cipher;
  switch (cipher) {
    case CipherKind::None:
      break;
    case CipherKind::XChaCha20Poly1305:
      ensure_sodium_ready();
      s.key_ = data_key;
      break;
    case CipherKind::Xaes256Gcm: {
      TAMSOR_ASSIGN_OR_RETURN(s.xaes_, XaesKey::make(data_key));
      break;
    }
    default:
      return fail(Error::internal("the cipher is not a known one"));
  }
  return s;
}

Status PageSeal::seal(std::string_view path, PageNo first, MutableByteView buffer, size_t page_size,
                      std::vector<PageTag>& tags) const {
  const size_t pages = page_size < kPageOverhead ? 0 : buffer.size() / page_size;
  if (pages * page_size != buffer.size() || page_size < kPageOverhead) {
    return fail(Error::internal("a buffer to seal holds no whole number of pages"));
  }
  const size_t body = page_size - kPageSealedOffset - kTag;
  tags.reserve(tags.size() + pages);

  if (cipher_ == CipherKind::None) {
    for (size_t i = 0; i < pages; ++i) {
      uint8_t* page = buffer.data() + i * page_size;
      uint8_t number[8];
      store_u64_le(number, first + i);
      Checksum128 sum = xxh3_128_parts({ByteView(number, 8), ByteView(page, page_size - kTag)});
      std::memcpy(page + page_size - kTag, sum.data(), kTag);
      tags.push_back(sum);
    }
    return {};
  }

  // Every page's nonce, in one request, before any page changes.
  std::array<uint8_t, 8 * kPageNonceSize> small;
  std::vector<uint8_t> large;
  uint8_t* nonces = small.data();
  if (pages > 8) {
    large.resize(pages * kPageNonceSize);
    nonces = large.data();
  }
  if (auto r = fill_nonces(MutableByteView(nonces, pages * kPageNonceSize)); !r) {
    return fail(Error::io(std::string(path), r.error()));
  }

  // Each XAES page's own key in turn, wiped when the run is done.
  struct WipedKey {
    uint8_t bytes[kKeySize];
    ~WipedKey() { sodium_memzero(bytes, sizeof bytes); }
  } k;
  for (size_t i = 0; i < pages; ++i) {
    uint8_t* page = buffer.data() + i * page_size;
    uint8_t* tag = page + page_size - kTag;
    uint8_t ad[8];
    store_u64_le(ad, first + i);
    std::memcpy(page, nonces + i * kPageNonceSize, kPageNonceSize);
    uint8_t* text = page + kPageSealedOffset;
    if (cipher_ == CipherKind::XChaCha20Poly1305) {
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text, tag, nullptr, text, body, ad, 8, nullptr,
                                                          page, key_.data());
    } else {
      xaes_->derive_key(page, k.bytes);
      if (!gcm_seal(k.bytes, page + 12, ByteView(ad, 8), MutableByteView(text, body), tag)) {
        return fail(Error::internal("AES-256-GCM refused to seal a page"));
      }
    }
    tags.push_back(page_tag(ByteView(page, page_size)));
  }
  return {};
}

PageSeal::Opened PageSeal::open(PageNo page_no, MutableByteView page) const {
  const size_t page_size = page.size();
  if (page_size < kPageOverhead) return Opened{false, PageTag{}};
  Opened result{false, page_tag(page)};
  const uint8_t* tag = page.data() + page_size - kTag;
  uint8_t ad[8];
  store_u64_le(ad, page_no);

  switch (cipher_) {
    case CipherKind::None: {
      Checksum128 sum = xxh3_128_parts({ByteView(ad, 8), ByteView(page.data(), page_size - kTag)});
      result.opened = sodium_memcmp(sum.data(), tag, kTag) == 0;
      return result;
    }
    case CipherKind::XChaCha20Poly1305: {
      uint8_t* text = page.data() + kPageSealedOffset;
      const size_t body = page_size - kPageSealedOffset - kTag;
      // Verify only (no output): the library clears its output when a tag
      // does not verify, which would destroy the page as it was read.
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, text, body, tag, ad, 8,
                                                              page.data(), key_.data()) != 0) {
        return result;
      }
      // The AEAD's keystream: XChaCha20 from block 1 (block 0 keyed Poly1305).
      crypto_stream_xchacha20_xor_ic(text, text, body, page.data(), 1, key_.data());
      result.opened = true;
      return result;
    }
    case CipherKind::Xaes256Gcm: {
      uint8_t* text = page.data() + kPageSealedOffset;
      const size_t body = page_size - kPageSealedOffset - kTag;
      std::vector<uint8_t>& scratch = t_ciphers.scratch;
      if (scratch.size() < body + kTag) scratch.resize(body + kTag);
      SecretKey k;
      xaes_->derive_key(page.data(), k);
      if (gcm_open(k.data(), page.data() + 12, ByteView(ad, 8), ByteView(text, body), tag, scratch.data())) {
        std::memcpy(text, scratch.data(), body);
        result.opened = true;
      } else {
        // Unauthenticated plaintext goes nowhere, not even into stale scratch.
        sodium_memzero(scratch.data(), body);
      }
      return result;
    }
  }
  return result;
}

}  // namespace tamsor
