// Sealing and opening one 4096-byte page with each seal, side by side with
// the bare library call each seal wraps (the AEAD over the same bytes, or
// XXH3-128 of them). Run against a Release build; compare the pairs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/page_seal.h"

namespace tamsor {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kBody = kPage - kPageNonceSize - kPageTagSize;

SecretKey bench_key() { return SecretKey(ByteView(std::vector<uint8_t>(32, 0x5c))); }

std::vector<uint8_t> bench_page() {
  std::vector<uint8_t> page(kPage);
  for (size_t i = 0; i < kPage; ++i) page[i] = uint8_t(i * 11);
  return page;
}

void seal_one(benchmark::State& state, CipherKind cipher) {
  PageSeal seal = *PageSeal::make(cipher, bench_key());
  auto page = bench_page();
  std::vector<PageTag> tags;
  tags.reserve(1);
  for (auto _ : state) {
    tags.clear();
    if (!seal.seal("bench", 42, page, kPage, tags)) std::abort();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

void open_one(benchmark::State& state, CipherKind cipher) {
  PageSeal seal = *PageSeal::make(cipher, bench_key());
  auto sealed = bench_page();
  std::vector<PageTag> tags;
  if (!seal.seal("bench", 42, sealed, kPage, tags)) std::abort();
  auto page = sealed;
  for (auto _ : state) {
    std::memcpy(page.data(), sealed.data(), kPage);  // each side pays this copy
    if (!seal.open(42, page).opened) std::abort();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

// ---- the bare library calls ----------------------------------------------

void bare_xxh3(benchmark::State& state) {
  auto page = bench_page();
  for (auto _ : state) {
    XXH128_hash_t h = XXH3_128bits(page.data(), kPage - kPageTagSize);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

void xchacha_encrypt_page(const SecretKey& key, std::vector<uint8_t>& page) {
  const uint8_t ad[8] = {42};
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(page.data() + 24, page.data() + kPage - 16, nullptr,
                                                      page.data() + 24, kBody, ad, 8, nullptr, page.data(),
                                                      key.data());
}

void bare_xchacha_encrypt(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  SecretKey key = bench_key();
  auto page = bench_page();
  for (auto _ : state) {
    xchacha_encrypt_page(key, page);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

void bare_xchacha_decrypt(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  SecretKey key = bench_key();
  auto sealed = bench_page();
  uint8_t ad[8] = {42};
  xchacha_encrypt_page(key, sealed);
  auto page = sealed;
  for (auto _ : state) {
    std::memcpy(page.data(), sealed.data(), kPage);  // each side pays this copy
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(page.data() + 24, nullptr, page.data() + 24, kBody,
                                                            page.data() + kPage - 16, ad, 8, page.data(),
                                                            key.data()) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

// AES-256-GCM of the same bytes with a key set up for each page, as every
// XAES page has a key of its own.
void gcm_encrypt_page(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* gcm, const SecretKey& key, std::vector<uint8_t>& page) {
  const uint8_t ad[8] = {42};
  int outl = 0;
  EVP_EncryptInit_ex2(ctx, gcm, key.data(), page.data() + 12, nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &outl, ad, 8);
  EVP_EncryptUpdate(ctx, page.data() + 24, &outl, page.data() + 24, int(kBody));
  EVP_EncryptFinal_ex(ctx, page.data() + 24 + kBody, &outl);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, page.data() + kPage - 16);
}

void bare_gcm_encrypt(benchmark::State& state) {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SecretKey key = bench_key();
  auto page = bench_page();
  for (auto _ : state) {
    gcm_encrypt_page(ctx, gcm, key, page);
    benchmark::DoNotOptimize(page.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

void bare_gcm_decrypt(benchmark::State& state) {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SecretKey key = bench_key();
  auto sealed = bench_page();
  uint8_t ad[8] = {42};
  int outl = 0;
  gcm_encrypt_page(ctx, gcm, key, sealed);
  auto page = sealed;
  for (auto _ : state) {
    std::memcpy(page.data(), sealed.data(), kPage);  // each side pays this copy
    EVP_DecryptInit_ex2(ctx, gcm, key.data(), page.data() + 12, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &outl, ad, 8);
    EVP_DecryptUpdate(ctx, page.data() + 24, &outl, page.data() + 24, int(kBody));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, page.data() + kPage - 16);
    if (EVP_DecryptFinal_ex(ctx, page.data() + 24 + kBody, &outl) != 1) std::abort();
    benchmark::DoNotOptimize(page.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetBytesProcessed(int64_t(state.iterations() * kPage));
}

void BM_Checksum_Seal(benchmark::State& s) { seal_one(s, CipherKind::None); }
void BM_Checksum_Open(benchmark::State& s) { open_one(s, CipherKind::None); }
void BM_Checksum_BareXxh3(benchmark::State& s) { bare_xxh3(s); }
void BM_XChaCha_Seal(benchmark::State& s) { seal_one(s, CipherKind::XChaCha20Poly1305); }
void BM_XChaCha_BareEncrypt(benchmark::State& s) { bare_xchacha_encrypt(s); }
void BM_XChaCha_Open(benchmark::State& s) { open_one(s, CipherKind::XChaCha20Poly1305); }
void BM_XChaCha_BareDecrypt(benchmark::State& s) { bare_xchacha_decrypt(s); }
void BM_Xaes_Seal(benchmark::State& s) { seal_one(s, CipherKind::Xaes256Gcm); }
void BM_Xaes_BareGcmEncrypt(benchmark::State& s) { bare_gcm_encrypt(s); }
void BM_Xaes_Open(benchmark::State& s) { open_one(s, CipherKind::Xaes256Gcm); }
void BM_Xaes_BareGcmDecrypt(benchmark::State& s) { bare_gcm_decrypt(s); }

BENCHMARK(BM_Checksum_Seal);
BENCHMARK(BM_Checksum_BareXxh3);
BENCHMARK(BM_Checksum_Open);
BENCHMARK(BM_XChaCha_Seal);
BENCHMARK(BM_XChaCha_BareEncrypt);
BENCHMARK(BM_XChaCha_Open);
BENCHMARK(BM_XChaCha_BareDecrypt);
BENCHMARK(BM_Xaes_Seal);
BENCHMARK(BM_Xaes_BareGcmEncrypt);
BENCHMARK(BM_Xaes_Open);
BENCHMARK(BM_Xaes_BareGcmDecrypt);

}  // namespace
}  // namespace tamsor
