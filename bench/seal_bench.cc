// Sealing and opening 4096-byte pages with each seal, side by side with the
// bare library call each seal wraps (the AEAD over the same bytes, or
// XXH3-128 of them). Run against a Release build and compare the pairs of one
// run, interleaved so that a noisy machine weighs on both sides alike:
//   seal_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// The argument is the number of pages sealed in one run (1 or 16). The
// checksum is compared with the shared library's one-shot XXH3-128 and with
// the same code inlined into this program, as the engine inlines it; XAES
// also shows its page-key derivation beside two bare AES-256 blocks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/page_seal.h"
#include "inline_xxh3.h"

namespace tamsor {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kBody = kPage - kPageNonceSize - kPageTagSize;

SecretKey bench_key() { return SecretKey(ByteView(std::vector<uint8_t>(32, 0x5c))); }

std::vector<uint8_t> bench_pages(size_t count) {
  std::vector<uint8_t> pages(count * kPage);
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = uint8_t(i * 11);
  return pages;
}

// Distinct keys, taken in turn: every XAES page is sealed under a key of its
// own, so the bare calls change keys from page to page as well.
const std::vector<SecretKey>& page_keys() {
  static const std::vector<SecretKey> keys = [] {
    std::vector<SecretKey> k;
    for (uint8_t i = 0; i < 16; ++i) k.emplace_back(ByteView(std::vector<uint8_t>(32, uint8_t(0x5c + i))));
    return k;
  }();
  return keys;
}

size_t page_count(const benchmark::State& state) { return size_t(state.range(0)); }

void report(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page_count(state) * kPage));
}

// ---- the seals -----------------------------------------------------------------

void seal_run(benchmark::State& state, CipherKind cipher) {
  PageSeal seal = *PageSeal::make(cipher, bench_key());
  auto pages = bench_pages(page_count(state));
  std::vector<PageTag> tags;
  tags.reserve(page_count(state));
  for (auto _ : state) {
    tags.clear();
    if (!seal.seal("bench", 42, pages, kPage, tags)) std::abort();
    benchmark::DoNotOptimize(pages.data());
  }
  report(state);
}

void open_page(benchmark::State& state, CipherKind cipher) {
  PageSeal seal = *PageSeal::make(cipher, bench_key());
  auto sealed = bench_pages(1);
  std::vector<PageTag> tags;
  if (!seal.seal("bench", 42, sealed, kPage, tags)) std::abort();
  auto page = sealed;
  for (auto _ : state) {
    std::memcpy(page.data(), sealed.data(), kPage);  // each side pays this copy
    if (!seal.open(42, page).opened) std::abort();
    benchmark::DoNotOptimize(page.data());
  }
  report(state);
}

// ---- the bare library calls ----------------------------------------------------

void xchacha_encrypt_page(const SecretKey& key, uint8_t* page) {
  const uint8_t ad[8] = {42};
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(page + 24, page + kPage - 16, nullptr, page + 24, kBody, ad, 8,
                                                      nullptr, page, key.data());
}

// AES-256-GCM of the same bytes with a key set up for each page, as every
// XAES page has a key of its own.
void gcm_encrypt_page(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* gcm, const SecretKey& key, uint8_t* page) {
  const uint8_t ad[8] = {42};
  int outl = 0;
  EVP_EncryptInit_ex2(ctx, gcm, key.data(), page + 12, nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &outl, ad, 8);
  EVP_EncryptUpdate(ctx, page + 24, &outl, page + 24, int(kBody));
  EVP_EncryptFinal_ex(ctx, page + 24 + kBody, &outl);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, page + kPage - 16);
}

// The checksum covers the page number (LE64) followed by the page up to its
// tag: the bare call hashes exactly those bytes, already side by side. It is
// measured twice: the shared library's XXH3_128bits, and the same one-shot
// code inlined with this build's flags as the seal's checksum is.
template <typename Hash>
void bare_xxh3(benchmark::State& state, Hash hash) {
  constexpr size_t kHashed = 8 + kPage - kPageTagSize;
  auto pages = bench_pages(page_count(state));
  std::vector<uint8_t> joined(page_count(state) * kHashed);
  for (size_t p = 0; p < page_count(state); ++p) {
    store_u64_le(joined.data() + p * kHashed, 42 + p);
    std::memcpy(joined.data() + p * kHashed + 8, pages.data() + p * kPage, kPage - kPageTagSize);
  }
  for (auto _ : state) {
    for (size_t p = 0; p < page_count(state); ++p) {
      auto h = hash(joined.data() + p * kHashed, kHashed);
      benchmark::DoNotOptimize(h);
    }
  }
  report(state);
}

void bare_xchacha_encrypt(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  SecretKey key = bench_key();
  auto pages = bench_pages(page_count(state));
  for (auto _ : state) {
    for (size_t p = 0; p < page_count(state); ++p) xchacha_encrypt_page(key, pages.data() + p * kPage);
    benchmark::DoNotOptimize(pages.data());
  }
  report(state);
}

void bare_xchacha_decrypt(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  SecretKey key = bench_key();
  auto sealed = bench_pages(1);
  xchacha_encrypt_page(key, sealed.data());
  auto page = sealed;
  const uint8_t ad[8] = {42};
  for (auto _ : state) {
    std::memcpy(page.data(), sealed.data(), kPage);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(page.data() + 24, nullptr, page.data() + 24, kBody,
                                                            page.data() + kPage - 16, ad, 8, page.data(),
                                                            key.data()) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(page.data());
  }
  report(state);
}

void bare_gcm_encrypt(benchmark::State& state) {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::vector<SecretKey>& keys = page_keys();
  auto pages = bench_pages(page_count(state));
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t p = 0; p < page_count(state); ++p) {
      gcm_encrypt_page(ctx, gcm, keys[turn++ % keys.size()], pages.data() + p * kPage);
    }
    benchmark::DoNotOptimize(pages.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  report(state);
}

void bare_gcm_decrypt(benchmark::State& state) {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SecretKey key = bench_key();
  auto sealed = bench_pages(1);
  gcm_encrypt_page(ctx, gcm, key, sealed.data());
  auto page = sealed;
  const uint8_t ad[8] = {42};
  int outl = 0;
  for (auto _ : state) {
    std::memcpy(page.data(), sealed.data(), kPage);
    EVP_DecryptInit_ex2(ctx, gcm, key.data(), page.data() + 12, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &outl, ad, 8);
    EVP_DecryptUpdate(ctx, page.data() + 24, &outl, page.data() + 24, int(kBody));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, page.data() + kPage - 16);
    if (EVP_DecryptFinal_ex(ctx, page.data() + 24 + kBody, &outl) != 1) std::abort();
    benchmark::DoNotOptimize(page.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  report(state);
}

// The XAES page key alone: two AES-256 blocks under the data key, beside the
// same two blocks through a bare ECB context.
void BM_Xaes_DeriveKey(benchmark::State& state) {
  auto key = *XaesKey::make(bench_key());
  auto nonces = bench_pages(1);
  uint8_t out[32];
  size_t turn = 0;
  for (auto _ : state) {
    key->derive_key(nonces.data() + (turn++ % 64) * 24, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Xaes_BareEcbTwoBlocks(benchmark::State& state) {
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SecretKey key = bench_key();
  EVP_EncryptInit_ex2(ctx, ecb, key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto blocks = bench_pages(1);
  uint8_t out[32];
  size_t turn = 0;
  for (auto _ : state) {
    EVP_Cipher(ctx, out, blocks.data() + (turn++ % 64) * 32, 32);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(ecb);
}

void BM_Checksum_Seal(benchmark::State& s) { seal_run(s, CipherKind::None); }
void BM_Checksum_BareXxh3(benchmark::State& s) {
  bare_xxh3(s, [](const uint8_t* p, size_t n) { return XXH3_128bits(p, n); });
}
void BM_Checksum_InlineXxh3(benchmark::State& s) { bare_xxh3(s, inline_xxh3_128); }
void BM_Checksum_Open(benchmark::State& s) { open_page(s, CipherKind::None); }
void BM_XChaCha_Seal(benchmark::State& s) { seal_run(s, CipherKind::XChaCha20Poly1305); }
void BM_XChaCha_BareEncrypt(benchmark::State& s) { bare_xchacha_encrypt(s); }
void BM_XChaCha_Open(benchmark::State& s) { open_page(s, CipherKind::XChaCha20Poly1305); }
void BM_XChaCha_BareDecrypt(benchmark::State& s) { bare_xchacha_decrypt(s); }
void BM_Xaes_Seal(benchmark::State& s) { seal_run(s, CipherKind::Xaes256Gcm); }
void BM_Xaes_BareGcmEncrypt(benchmark::State& s) { bare_gcm_encrypt(s); }
void BM_Xaes_Open(benchmark::State& s) { open_page(s, CipherKind::Xaes256Gcm); }
void BM_Xaes_BareGcmDecrypt(benchmark::State& s) { bare_gcm_decrypt(s); }

BENCHMARK(BM_Checksum_Seal)->Arg(1)->Arg(16);
BENCHMARK(BM_Checksum_BareXxh3)->Arg(1)->Arg(16);
BENCHMARK(BM_Checksum_InlineXxh3)->Arg(1)->Arg(16);
BENCHMARK(BM_Checksum_Open)->Arg(1);
BENCHMARK(BM_XChaCha_Seal)->Arg(1)->Arg(16);
BENCHMARK(BM_XChaCha_BareEncrypt)->Arg(1)->Arg(16);
BENCHMARK(BM_XChaCha_Open)->Arg(1);
BENCHMARK(BM_XChaCha_BareDecrypt)->Arg(1);
BENCHMARK(BM_Xaes_Seal)->Arg(1)->Arg(16);
BENCHMARK(BM_Xaes_BareGcmEncrypt)->Arg(1)->Arg(16);
BENCHMARK(BM_Xaes_Open)->Arg(1);
BENCHMARK(BM_Xaes_DeriveKey);
BENCHMARK(BM_Xaes_BareEcbTwoBlocks);
BENCHMARK(BM_Xaes_BareGcmDecrypt)->Arg(1);

}  // namespace
}  // namespace tamsor
