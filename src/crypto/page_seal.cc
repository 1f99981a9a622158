#include "crypto/page_seal.h"

#include <pthread.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "common/made_at_load.h"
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

const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
// Fetched at load also so that no fetch, which takes the cryptographic
// library's own locks, can be under way in another thread at a fork.
TAMSOR_MADE_AT_LOAD((aes256_gcm(), aes256_ecb(), chacha20_poly1305()));

// The AEAD contexts of one thread, one per cipher so that a context never
// switches cipher: a context is mutable while it works, so threads never
// share one. Between calls a context holds no page's key (see
// PageKeysForgotten), only its cipher, so that the next page rekeys it
// instead of building its state anew. Freed, and wiped, when the thread ends.
struct ThreadCiphers {
  EVP_CIPHER_CTX* gcm = nullptr;
  EVP_CIPHER_CTX* chacha = nullptr;
  // Contexts of the same ciphers keyed once under the all-zero key, a key of
  // no file, and never used: what the working contexts are made again from
  // when their pages are done. Null when one cannot be made.
  EVP_CIPHER_CTX* blank_gcm = nullptr;
  EVP_CIPHER_CTX* blank_chacha = nullptr;
  bool blanks_tried = false;
  std::vector<uint8_t> scratch;

  ~ThreadCiphers() {
    EVP_CIPHER_CTX_free(gcm);
    EVP_CIPHER_CTX_free(chacha);
    EVP_CIPHER_CTX_free(blank_gcm);
    EVP_CIPHER_CTX_free(blank_chacha);
  }
  static EVP_CIPHER_CTX* made(EVP_CIPHER_CTX*& ctx) {
    // A context OpenSSL cannot make is memory it could not have.
    if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr) throw std::bad_alloc();
    return ctx;
  }
  EVP_CIPHER_CTX* ctx_for(const EVP_CIPHER* cipher) { return made(cipher == aes256_gcm() ? gcm : chacha); }

  // Makes the thread's context of `cipher`, if any, forget every key it was
  // given: it becomes a copy of the blank context. The copy first frees the
  // context's state, which OpenSSL wipes as it frees it (the key schedule
  // and all derived from it: GCM's hash key and tables, its counter blocks
  // and tag mask; ChaCha20's key and its last block of key stream, Poly1305's
  // key), and it costs less than rekeying under a zero key (GCM would
  // recompute its tables) or than building the state anew. Without a blank
  // context the state is freed, wiped, and rebuilt by the next page.
  void forget(const EVP_CIPHER* cipher) {
    EVP_CIPHER_CTX* ctx = cipher == aes256_gcm() ? gcm : chacha;
    if (ctx == nullptr) return;
    EVP_CIPHER_CTX* blank = blank_for(cipher);
    if (blank == nullptr || EVP_CIPHER_CTX_copy(ctx, blank) != 1) EVP_CIPHER_CTX_reset(ctx);
  }

 private:
  EVP_CIPHER_CTX* blank_for(const EVP_CIPHER* cipher) {
    if (!blanks_tried) {
      blanks_tried = true;
      static constexpr uint8_t kNoKey[kKeySize] = {};
      blank_gcm = blank_of(aes256_gcm(), kNoKey);
      blank_chacha = blank_of(chacha20_poly1305(), kNoKey);
    }
    return cipher == aes256_gcm() ? blank_gcm : blank_chacha;
  }
  static EVP_CIPHER_CTX* blank_of(const EVP_CIPHER* cipher, const uint8_t* key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr && EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }
};

// The cipher to name when initialising `ctx` for `cipher`: none once the
// context already holds it, so OpenSSL only rekeys the context instead of
// freeing and rebuilding its state for every page.
const EVP_CIPHER* cipher_to_set(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher) {
  return EVP_CIPHER_CTX_get0_cipher(ctx) == cipher ? nullptr : cipher;
}

thread_local ThreadCiphers t_ciphers;

// Held across one call that seals or opens pages with `cipher`: when the
// call ends, on every road out, the thread's context of that cipher forgets
// the pages' keys (XAES's page keys, or the XChaCha20 subkeys of the pages'
// nonces). Within a run of pages each page's key setup overwrites the one
// before it.
class PageKeysForgotten {
 public:
  explicit PageKeysForgotten(const EVP_CIPHER* cipher) : cipher_(cipher) {}
  ~PageKeysForgotten() { t_ciphers.forget(cipher_); }
  PageKeysForgotten(const PageKeysForgotten&) = delete;
  PageKeysForgotten& operator=(const PageKeysForgotten&) = delete;

 private:
  const EVP_CIPHER* cipher_;
};

// An AEAD of OpenSSL (AES-256-GCM, ChaCha20-Poly1305) with a 12-byte IV over
// `data` in place; the 16-byte tag goes to `tag`.
bool aead_seal(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, ByteView aad, MutableByteView data,
               uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = t_ciphers.ctx_for(cipher);
  int outl = 0;
  if (EVP_EncryptInit_ex2(ctx, cipher_to_set(ctx, cipher), key, iv, nullptr) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), int(aad.size())) != 1) return false;
  if (!data.empty() && EVP_EncryptUpdate(ctx, data.data(), &outl, data.data(), int(data.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, data.data() + data.size(), &outl) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTag), tag) == 1;
}

// Decrypts `in` into `out` (which must not overlap it) and reports whether
// the tag verified. These AEADs decrypt before they verify, so callers
// decrypt into scratch space and keep the result only when this returns true.
bool aead_open(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, ByteView aad, ByteView in,
               const uint8_t* tag, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = t_ciphers.ctx_for(cipher);
  int outl = 0;
  if (EVP_DecryptInit_ex2(ctx, cipher_to_set(ctx, cipher), key, iv, nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data(), int(aad.size())) != 1) return false;
  if (!in.empty() && EVP_DecryptUpdate(ctx, out, &outl, in.data(), int(in.size())) != 1) return false;
  uint8_t expected[kTag];
  std::memcpy(expected, tag, kTag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTag), expected) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + in.size(), &outl) == 1;
}

bool gcm_seal(const uint8_t* key, const uint8_t* iv, ByteView aad, MutableByteView data, uint8_t* tag) {
  return aead_seal(aes256_gcm(), key, iv, aad, data, tag);
}

bool gcm_open(const uint8_t* key, const uint8_t* iv, ByteView aad, ByteView in, const uint8_t* tag, uint8_t* out) {
  return aead_open(aes256_gcm(), key, iv, aad, in, tag, out);
}

// XChaCha20-Poly1305 (IETF) of a page: HChaCha20 of the key and the nonce's
// first 16 bytes gives a subkey, under which ChaCha20-Poly1305 runs with the
// 12-byte nonce of four zero bytes and the nonce's last 8; the bytes are
// those of libsodium's construction. OpenSSL's ChaCha20-Poly1305 is used for
// the bulk of the work as it runs about three times as fast on pages.
struct XChaChaPageKey {
  SecretKey subkey;
  uint8_t iv[12] = {};
  XChaChaPageKey(const uint8_t* key, const uint8_t* nonce) {
    crypto_core_hchacha20(subkey.data(), nonce, key, nullptr);
    std::memcpy(iv + 4, nonce + 16, 8);
  }
};

bool xchacha_seal(const uint8_t* key, const uint8_t* nonce, ByteView aad, MutableByteView data, uint8_t* tag) {
  XChaChaPageKey k(key, nonce);
  return aead_seal(chacha20_poly1305(), k.subkey.data(), k.iv, aad, data, tag);
}

bool xchacha_open(const uint8_t* key, const uint8_t* nonce, ByteView aad, ByteView in, const uint8_t* tag,
                  uint8_t* out) {
  XChaChaPageKey k(key, nonce);
  return aead_open(chacha20_poly1305(), k.subkey.data(), k.iv, aad, in, tag, out);
}

}  // namespace

// ---- per-thread copies of XAES key schedules ------------------------------

// Page nonces drawn ahead with their keys, for one thread and one key, in
// memory from map_drawn_ahead (all zeros: empty). Wiped when freed.
struct PreparedPages {
  uint64_t generation;  // nonce_generation() of the nonces; 0 = empty
  uint64_t next;        // entries before it have been handed out
  uint8_t nonces[XaesKey::kPreparedPages][XaesKey::kNonceSize];
  uint8_t keys[XaesKey::kPreparedPages][kKeySize];
};
constexpr size_t kPreparedMapping = 4096;
static_assert(sizeof(PreparedPages) <= kPreparedMapping);

// What one thread holds of one key: its copy of the key's AES-256 schedule,
// and its prepared page keys once it seals.
struct LeaseState {
  EVP_CIPHER_CTX* ctx = nullptr;
  PreparedPages* prepared = nullptr;  // mapped on first use
  bool prepared_unavailable = false;

  // Freeing a context wipes the key schedule it holds.
  ~LeaseState() {
    EVP_CIPHER_CTX_free(ctx);
    if (prepared != nullptr) unmap_drawn_ahead(prepared, kPreparedMapping);
  }

  PreparedPages* prepared_pages() {
    if (prepared != nullptr || prepared_unavailable) return prepared;
    prepared = static_cast<PreparedPages*>(map_drawn_ahead(kPreparedMapping));
    prepared_unavailable = prepared == nullptr;
    return prepared;
  }
};

// A thread that derives page keys under an XaesKey holds a lease: a
// LeaseState of its own, so that a derivation takes no lock and writes no
// shared memory. The key owns every state it lent and frees them all when it
// goes; a thread gives its states back when it ends, or when it needs the
// slot for another key.
struct XaesLeases {
  struct Lease {
    uint64_t serial = 0;  // the key's; 0 for none
    LeaseState* state = nullptr;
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

  using KeyMap = std::unordered_map<uint64_t, const XaesKey*>;

  // Never destroyed: keys and threads may go in any order at exit.
  static std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
  }
  static KeyMap*& live_keys_pointer() {
    static auto* keys = new KeyMap;
    return keys;
  }
  static KeyMap& live_keys() { return *live_keys_pointer(); }
  static std::atomic<uint64_t>& serial_counter() {
    static std::atomic<uint64_t> serial{1};
    return serial;
  }
  static uint64_t next_serial() { return serial_counter().fetch_add(1, std::memory_order_relaxed); }
  // The first serial of a key made in this process: the keys below it were
  // made by an ancestor (0 in a process that was never forked).
  static std::atomic<uint64_t>& first_own_serial() {
    static std::atomic<uint64_t> first{0};
    return first;
  }

  // A forked child inherits the lock perhaps held by a thread of its parent
  // that it does not have, and the key map and the keys' lists of lent states
  // perhaps half updated. It takes a fresh lock and an empty map (the
  // parent's is left as it is: leaked, never freed), and the keys made before
  // the fork leak what they lent rather than free it (retire).
  static void after_fork_in_child() {
    alignas(KeyMap) static unsigned char fresh_map[sizeof(KeyMap)];
    // Keeps the parent's map reachable for a leak checker. A grandchild
    // builds its map over its parent's (the parent's own keys then leak
    // unseen): never freed either way.
    static std::atomic<KeyMap*> abandoned{nullptr};
    new (&lock()) std::mutex;
    abandoned.store(live_keys_pointer(), std::memory_order_relaxed);
    live_keys_pointer() = new (fresh_map) KeyMap;
    first_own_serial().store(serial_counter().load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  static bool install_fork_handler() { return ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }

  static void enlist(const XaesKey& key) {
    std::lock_guard guard(lock());
    live_keys().emplace(key.serial_, &key);
  }

  // Frees every state the key lent; threads still holding a lease of it
  // never match its serial again.
  static void retire(const XaesKey& key) {
    std::lock_guard guard(lock());
    live_keys().erase(key.serial_);
    if (key.serial_ < first_own_serial().load(std::memory_order_relaxed)) {
      // An ancestor's key: its list may have been mid-update at the fork.
      new (&key.lent_) std::vector<void*>;
      return;
    }
    for (void* state : key.lent_) delete static_cast<LeaseState*>(state);
    key.lent_.clear();
  }

  static size_t lent_count() {
    std::lock_guard guard(lock());
    size_t lent = 0;
    for (const auto& entry : live_keys()) lent += entry.second->lent_.size();
    return lent;
  }

  static void give_back(Lease& lease) {
    if (lease.state != nullptr) {
      std::lock_guard guard(lock());
      if (auto it = live_keys().find(lease.serial); it != live_keys().end()) {
        std::vector<void*>& lent = it->second->lent_;
        lent.erase(std::find(lent.begin(), lent.end(), lease.state));
        delete lease.state;
      }  // otherwise the key is gone and freed the state itself
    }
    lease = Lease{};
  }

  LeaseState& state_for(const XaesKey& key) {
    for (const Lease& lease : leases) {
      if (lease.serial == key.serial_) return *lease.state;
    }
    Lease& slot = leases[turn++ % kPerThread];
    give_back(slot);
    // The state is owned here until the key has listed it: whatever fails on
    // the way frees it. A context OpenSSL cannot make or copy is memory it
    // could not have, and fails the call as any allocation does.
    auto state = std::make_unique<LeaseState>();
    state->ctx = EVP_CIPHER_CTX_new();
    if (state->ctx == nullptr ||
        EVP_CIPHER_CTX_copy(state->ctx, static_cast<const EVP_CIPHER_CTX*>(key.schedule_)) != 1) {
      throw std::bad_alloc();
    }
    std::lock_guard guard(lock());
    key.lent_.push_back(state.get());
    slot = Lease{key.serial_, state.release()};
    return *slot.state;
  }
};

namespace {
thread_local XaesLeases t_leases;
TAMSOR_MADE_AT_LOAD((XaesLeases::lock(), XaesLeases::live_keys(), XaesLeases::serial_counter(),
                     XaesLeases::first_own_serial()));
// Once per copy of the engine, while it loads.
TAMSOR_MADE_AT_LOAD(XaesLeases::install_fork_handler());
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

void XaesKey::derive_keys(const uint8_t* nonces, size_t count, uint8_t* out) const {
  // For each nonce N: M1 = 0x00 0x01 'X' 0x00 || N[:12] and
  // M2 = 0x00 0x02 'X' 0x00 || N[:12]; the key is
  // AES-256(K, M1 ^ K1) || AES-256(K, M2 ^ K1). The blocks are laid out in
  // `out` and encrypted there in place: ECB on whole blocks without padding,
  // so the one-call form suffices.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* nonce = nonces + i * kNonceSize;
    for (int half = 0; half < 2; ++half) {
      uint8_t* b = out + i * kKeySize + 16 * half;
      b[0] = 0x00;
      b[1] = uint8_t(half + 1);
      b[2] = 'X';
      b[3] = 0x00;
      std::memcpy(b + 4, nonce, 12);
      for (int j = 0; j < 16; ++j) b[j] ^= k1_[j];
    }
  }
  if (count != 0 && EVP_Cipher(t_leases.state_for(*this).ctx, out, out, unsigned(count * kKeySize)) <= 0) {
    std::abort();  // a block encryption under a valid schedule cannot fail
  }
}

std::expected<std::optional<XaesKey::Prepared>, IoError> XaesKey::take_prepared(size_t count) const {
  if (count == 0 || count > kPreparedPages || random_source_replaced()) return std::nullopt;
  const uint64_t generation = nonce_generation();
  if (generation == 0) return std::nullopt;
  LeaseState& lease = t_leases.state_for(*this);
  PreparedPages* p = lease.prepared_pages();
  if (p == nullptr) return std::nullopt;
  if (p->generation != generation || kPreparedPages - p->next < count) {
    // Whatever is left is dropped, never handed out later.
    OPENSSL_cleanse(p, sizeof *p);
    if (auto r = fill_nonces(MutableByteView(&p->nonces[0][0], sizeof p->nonces)); !r) {
      OPENSSL_cleanse(p->nonces, sizeof p->nonces);
      return std::unexpected(r.error());
    }
    derive_keys(&p->nonces[0][0], kPreparedPages, &p->keys[0][0]);
    p->generation = generation;
  }
  Prepared taken{&p->nonces[p->next][0], &p->keys[p->next][0]};
  p->next += count;
  return taken;
}

std::vector<uint8_t> XaesKey::seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
  if (nonce.size() != kNonceSize) std::abort();  // a caller's bug, not a file's fault
  PageKeysForgotten forgotten(aes256_gcm());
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
  PageKeysForgotten forgotten(aes256_gcm());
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
    case CipherKind::None: break;
    case CipherKind::XChaCha20Poly1305:
      ensure_sodium_ready();
      s.key_ = data_key;
      break;
    case CipherKind::Xaes256Gcm: {
      TAMSOR_ASSIGN_OR_RETURN(s.xaes_, XaesKey::make(data_key));
      break;
    }
    default: return fail(Error::internal("the cipher is not a known one"));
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
      Checksum128 sum = xxh3_128_after_number(first + i, ByteView(page, page_size - kTag));
      std::memcpy(page + page_size - kTag, sum.data(), kTag);
      tags.push_back(sum);
    }
    return {};
  }

  PageKeysForgotten forgotten(cipher_ == CipherKind::XChaCha20Poly1305 ? chacha20_poly1305() : aes256_gcm());
  // Every page's nonce before any page changes: an XAES run that fits takes
  // this thread's prepared nonces and keys; any other run draws its nonces
  // in one request.
  std::optional<XaesKey::Prepared> prepared;
  if (cipher_ == CipherKind::Xaes256Gcm) {
    auto taken = xaes_->take_prepared(pages);
    if (!taken) return fail(Error::io(std::string(path), taken.error()));
    prepared = *taken;
  }
  std::array<uint8_t, 8 * kPageNonceSize> small;
  std::vector<uint8_t> large;
  const uint8_t* nonces = nullptr;
  if (prepared) {
    nonces = prepared->nonces;
  } else {
    uint8_t* drawn = small.data();
    if (pages > 8) {
      large.resize(pages * kPageNonceSize);
      drawn = large.data();
    }
    if (auto r = fill_nonces(MutableByteView(drawn, pages * kPageNonceSize)); !r) {
      return fail(Error::io(std::string(path), r.error()));
    }
    nonces = drawn;
  }

  // Seals page i under `key` (the data key, or the page's own XAES key).
  auto seal_page = [&](size_t i, const uint8_t* key) {
    uint8_t* page = buffer.data() + i * page_size;
    uint8_t* tag = page + page_size - kTag;
    uint8_t* text = page + kPageSealedOffset;
    uint8_t ad[8];
    store_u64_le(ad, first + i);
    std::memcpy(page, nonces + i * kPageNonceSize, kPageNonceSize);
    if (cipher_ == CipherKind::XChaCha20Poly1305) {
      if (!xchacha_seal(key, page, ByteView(ad, 8), MutableByteView(text, body), tag)) return false;
    } else if (!gcm_seal(key, page + 12, ByteView(ad, 8), MutableByteView(text, body), tag)) {
      return false;
    }
    tags.push_back(page_tag(ByteView(page, page_size)));
    return true;
  };

  bool sealed = true;
  if (cipher_ == CipherKind::XChaCha20Poly1305) {
    for (size_t i = 0; sealed && i < pages; ++i) sealed = seal_page(i, key_.data());
  } else if (prepared) {
    for (size_t i = 0; sealed && i < pages; ++i) sealed = seal_page(i, prepared->keys + i * kKeySize);
    sodium_memzero(prepared->keys, pages * kKeySize);
  } else {
    // The pages' own keys a batch at a time, wiped when the run is done.
    struct WipedKeys {
      uint8_t bytes[XaesKey::kPreparedPages * kKeySize];
      ~WipedKeys() { sodium_memzero(bytes, sizeof bytes); }
    } keys;
    for (size_t done = 0; sealed && done < pages; done += XaesKey::kPreparedPages) {
      const size_t batch = std::min(pages - done, XaesKey::kPreparedPages);
      xaes_->derive_keys(nonces + done * kPageNonceSize, batch, keys.bytes);
      for (size_t i = 0; sealed && i < batch; ++i) sealed = seal_page(done + i, keys.bytes + i * kKeySize);
    }
  }
  if (!sealed) {
    return fail(Error::internal(cipher_ == CipherKind::XChaCha20Poly1305 ? "ChaCha20-Poly1305 refused to seal a page"
                                                                         : "AES-256-GCM refused to seal a page"));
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
      Checksum128 sum = xxh3_128_after_number(page_no, ByteView(page.data(), page_size - kTag));
      // A checksum guards against damage, not forgery, and keys nothing:
      // the plain comparison leaks nothing a reader of the file lacks.
      result.opened = std::memcmp(sum.data(), tag, kTag) == 0;
      return result;
    }
    case CipherKind::XChaCha20Poly1305:
    case CipherKind::Xaes256Gcm: {
      PageKeysForgotten forgotten(cipher_ == CipherKind::XChaCha20Poly1305 ? chacha20_poly1305() : aes256_gcm());
      uint8_t* text = page.data() + kPageSealedOffset;
      const size_t body = page_size - kPageSealedOffset - kTag;
      std::vector<uint8_t>& scratch = t_ciphers.scratch;
      if (scratch.size() < body + kTag) scratch.resize(body + kTag);
      bool verified;
      if (cipher_ == CipherKind::XChaCha20Poly1305) {
        verified = xchacha_open(key_.data(), page.data(), ByteView(ad, 8), ByteView(text, body), tag, scratch.data());
      } else {
        SecretKey k;
        xaes_->derive_key(page.data(), k);
        verified = gcm_open(k.data(), page.data() + 12, ByteView(ad, 8), ByteView(text, body), tag, scratch.data());
      }
      if (verified) {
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

EVP_CIPHER_CTX* thread_page_context_for_testing(CipherKind cipher) {
  return t_ciphers.ctx_for(cipher == CipherKind::Xaes256Gcm ? aes256_gcm() : chacha20_poly1305());
}

size_t xaes_lent_states_for_testing() { return XaesLeases::lent_count(); }

}  // namespace tamsor
