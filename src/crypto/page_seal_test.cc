#include "crypto/page_seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "format/checksum.h"
#include "support/test_random.h"

namespace tamsor {
namespace {

constexpr size_t kPage = 4096;

SecretKey key_of(uint8_t fill) { return SecretKey(ByteView(std::vector<uint8_t>(32, fill))); }

std::vector<uint8_t> plain_pages(size_t count, size_t page_size = kPage) {
  std::vector<uint8_t> buf(count * page_size);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 7 + i / 251);
  // A plain file's writer leaves the nonce zero; the tag area is overwritten.
  for (size_t p = 0; p < count; ++p) std::fill_n(buf.data() + p * page_size, kPageNonceSize, 0);
  return buf;
}

PageSeal make_seal(CipherKind cipher, uint8_t key_fill = 1) { return *PageSeal::make(cipher, key_of(key_fill)); }

class PageSealTest : public ::testing::TestWithParam<CipherKind> {};

TEST_P(PageSealTest, RoundTripOfARunOfPages) {
  for (size_t page_size : {size_t(4096), size_t(65536)}) {
    PageSeal seal = make_seal(GetParam());
    auto original = plain_pages(3, page_size);
    auto buf = original;
    std::vector<PageTag> tags;
    ASSERT_TRUE(seal.seal("db", 40, buf, page_size, tags));
    ASSERT_EQ(tags.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
      MutableByteView page(buf.data() + p * page_size, page_size);
      EXPECT_EQ(page_tag(page), tags[p]);
      auto opened = seal.open(40 + p, page);
      ASSERT_TRUE(opened.opened) << p;
      EXPECT_EQ(opened.tag, tags[p]);
      // Everything but the nonce and the tag is back as it was.
      EXPECT_TRUE(std::equal(page.begin() + kPageNonceSize, page.end() - kPageTagSize,
                             original.data() + p * page_size + kPageNonceSize));
    }
  }
}

TEST_P(PageSealTest, AnyFlippedBitFailsAndLeavesThePageUntouched) {
  PageSeal seal = make_seal(GetParam());
  auto sealed = plain_pages(1);
  std::vector<PageTag> tags;
  ASSERT_TRUE(seal.seal("db", 7, sealed, kPage, tags));
  uint32_t state = 12345;
  for (size_t byte = 0; byte < kPage; ++byte) {
    state = state * 1103515245 + 12345;
    auto damaged = sealed;
    damaged[byte] ^= uint8_t(1u << ((state >> 16) % 8));
    auto before = damaged;
    EXPECT_FALSE(seal.open(7, damaged).opened) << "byte " << byte;
    ASSERT_EQ(damaged, before) << "byte " << byte;
  }
}

TEST_P(PageSealTest, PageMovedToAnotherNumberDoesNotOpen) {
  PageSeal seal = make_seal(GetParam());
  auto sealed = plain_pages(1);
  std::vector<PageTag> tags;
  ASSERT_TRUE(seal.seal("db", 5, sealed, kPage, tags));
  auto moved = sealed;
  EXPECT_FALSE(seal.open(6, moved).opened);
  EXPECT_EQ(moved, sealed);
  EXPECT_FALSE(seal.open(5 + (uint64_t(1) << 32), moved).opened);
  EXPECT_TRUE(seal.open(5, moved).opened);
}

TEST_P(PageSealTest, WrongKeyAndOtherCipherDoNotOpen) {
  if (GetParam() == CipherKind::None) GTEST_SKIP() << "a checksum has no key";
  PageSeal seal = make_seal(GetParam(), 1);
  auto sealed = plain_pages(1);
  std::vector<PageTag> tags;
  ASSERT_TRUE(seal.seal("db", 9, sealed, kPage, tags));
  for (CipherKind other : {CipherKind::None, CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm}) {
    PageSeal wrong = make_seal(other, other == GetParam() ? 2 : 1);
    auto copy = sealed;
    EXPECT_FALSE(wrong.open(9, copy).opened) << int(other);
    EXPECT_EQ(copy, sealed);
  }
}

TEST_P(PageSealTest, ResealingChangesNoncesOnlyWhenEncrypted) {
  PageSeal seal = make_seal(GetParam());
  auto a = plain_pages(1), b = plain_pages(1);
  std::vector<PageTag> tags;
  ASSERT_TRUE(seal.seal("db", 3, a, kPage, tags));
  ASSERT_TRUE(seal.seal("db", 3, b, kPage, tags));
  if (GetParam() == CipherKind::None) {
    EXPECT_EQ(tags[0], tags[1]);
    EXPECT_EQ(a, b);
  } else {
    EXPECT_NE(tags[0], tags[1]);
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 24, b.begin()));
  }
}

TEST_P(PageSealTest, FailingRandomSourceSealsNothing) {
  PageSeal seal = make_seal(GetParam());
  testing::TestRandom random(3);
  random.fail_next(EAGAIN);
  auto buf = plain_pages(2);
  auto before = buf;
  std::vector<PageTag> tags;
  auto r = seal.seal("/data/db", 1, buf, kPage, tags);
  if (GetParam() == CipherKind::None) {
    EXPECT_TRUE(r);  // a checksum draws nothing
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "I/O error on `/data/db`: " + IoError::from_errno(EAGAIN).text());
  EXPECT_EQ(buf, before);
  EXPECT_TRUE(tags.empty());
}

TEST_P(PageSealTest, OneRandomRequestPerRun) {
  PageSeal seal = make_seal(GetParam());
  testing::TestRandom random(3);
  auto buf = plain_pages(20);
  std::vector<PageTag> tags;
  ASSERT_TRUE(seal.seal("db", 1, buf, kPage, tags));
  EXPECT_EQ(random.requests(), GetParam() == CipherKind::None ? 0u : 1u);
}

TEST_P(PageSealTest, ManyThreadsShareOneSeal) {
  PageSeal seal = make_seal(GetParam());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto original = plain_pages(1);
        original[100] = uint8_t(t);
        auto buf = original;
        std::vector<PageTag> tags;
        PageNo no = PageNo(t * 1000 + i);
        if (!seal.seal("db", no, buf, kPage, tags) || !seal.open(no, buf).opened ||
            !std::equal(buf.begin() + 24, buf.end() - 16, original.begin() + 24)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A thread keeps one cipher context per AEAD and only rekeys it from page to
// page. Seals and opens of both ciphers under several keys, failed opens
// among them, on one thread must give exactly what a thread that has never
// used a context gives for the same page.
TEST(PageSealContexts, AReusedContextAgreesWithAFreshOne) {
  std::vector<PageSeal> seals;
  for (CipherKind cipher : {CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm}) {
    for (uint8_t key : {uint8_t{1}, uint8_t{2}}) seals.push_back(make_seal(cipher, key));
  }
  auto on_fresh_thread = [](auto&& work) { std::thread(work).join(); };
  for (size_t i = 0; i < 40; ++i) {
    const PageSeal& seal = seals[i % seals.size()];
    const PageNo no = PageNo(100 + i);
    auto original = plain_pages(1);
    original[200] = uint8_t(i);
    auto sealed = original;
    std::vector<PageTag> tags;
    ASSERT_TRUE(seal.seal("db", no, sealed, kPage, tags));

    // A damaged copy fails here first, leaving the context after a failure.
    auto damaged = sealed;
    damaged[kPage / 2] ^= 0x10;
    EXPECT_FALSE(seal.open(no, damaged).opened) << i;

    auto here = sealed;
    const PageSeal::Opened opened_here = seal.open(no, here);
    PageSeal::Opened opened_fresh{};
    auto fresh = sealed;
    on_fresh_thread([&] { opened_fresh = seal.open(no, fresh); });
    ASSERT_TRUE(opened_here.opened) << i;
    ASSERT_TRUE(opened_fresh.opened) << i;
    EXPECT_EQ(opened_here.tag, opened_fresh.tag);
    EXPECT_EQ(here, fresh) << i;
    EXPECT_TRUE(std::equal(here.begin() + 24, here.end() - 16, original.begin() + 24)) << i;

    // A page sealed on a fresh thread opens here, and the other way round.
    auto sealed_fresh = original;
    bool sealed_ok = false;
    on_fresh_thread([&] {
      std::vector<PageTag> t;
      sealed_ok = bool(seal.seal("db", no, sealed_fresh, kPage, t));
    });
    ASSERT_TRUE(sealed_ok);
    EXPECT_TRUE(seal.open(no, sealed_fresh).opened) << i;
  }
}

// ---- page keys do not outlive their page ----------------------------------------

const EVP_CIPHER* page_cipher(CipherKind cipher) {
  static const EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher == CipherKind::Xaes256Gcm ? gcm : chacha;
}

// What `ctx` makes of 64 zero bytes (ciphertext and tag) under the key it
// holds: it is given a new IV and no key, so the key it kept decides every
// byte. This reads the context's key as far as OpenSSL lets anyone read it.
std::vector<uint8_t> output_under_held_key(EVP_CIPHER_CTX* ctx) {
  static constexpr uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t zeros[64] = {};
  std::vector<uint8_t> out(64 + 16);
  int outl = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &outl, zeros, 64), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 64, &outl), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 64), 1);
  return out;
}

std::vector<uint8_t> output_under(CipherKind cipher, const uint8_t* key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, page_cipher(cipher), key, nullptr, nullptr), 1);
  auto out = output_under_held_key(ctx);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The key a page is encrypted under: XAES's key of the page's nonce, or the
// XChaCha20 subkey (HChaCha20 of the data key and the nonce's first 16 bytes).
SecretKey page_key(CipherKind cipher, const SecretKey& data_key, const uint8_t* page) {
  SecretKey k;
  if (cipher == CipherKind::Xaes256Gcm) {
    (*XaesKey::make(data_key))->derive_key(page, k);
  } else {
    crypto_core_hchacha20(k.data(), page, data_key.data(), nullptr);
  }
  return k;
}

// After every call that seals or opens pages, refused pages included, the
// thread's context holds the all-zero key: none of the pages' keys, which
// would open those pages for as long as the thread lives, after the file is
// closed.
TEST(PageSealContexts, NoPageKeyStaysInTheThreadsContext) {
  for (CipherKind cipher : {CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm}) {
    SCOPED_TRACE(int(cipher));
    EVP_CIPHER_CTX* ctx = thread_page_context_for_testing(cipher);
    const std::array<uint8_t, 32> zero{};
    const auto under_zero_key = output_under(cipher, zero.data());
    // The probe tells the key a context holds.
    SecretKey probe = key_of(0x77);
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, page_cipher(cipher), probe.data(), nullptr, nullptr), 1);
    ASSERT_EQ(output_under_held_key(ctx), output_under(cipher, probe.data()));
    ASSERT_NE(output_under(cipher, probe.data()), under_zero_key);

    SecretKey data_key = key_of(5);
    PageSeal seal = *PageSeal::make(cipher, data_key);
    auto buf = plain_pages(3);
    std::vector<PageTag> tags;
    ASSERT_TRUE(seal.seal("db", 30, buf, kPage, tags));
    const auto held_after_seal = output_under_held_key(ctx);
    for (size_t p = 0; p < 3; ++p) {
      EXPECT_NE(held_after_seal, output_under(cipher, page_key(cipher, data_key, buf.data() + p * kPage).data()))
          << "the context still holds the key of sealed page " << p;
    }
    EXPECT_EQ(held_after_seal, under_zero_key) << "after sealing";

    MutableByteView first(buf.data(), kPage);
    const SecretKey first_key = page_key(cipher, data_key, first.data());
    auto damaged = std::vector<uint8_t>(first.begin(), first.end());
    damaged[kPage / 2] ^= 1;
    ASSERT_TRUE(seal.open(30, first).opened);
    const auto held_after_open = output_under_held_key(ctx);
    EXPECT_NE(held_after_open, output_under(cipher, first_key.data())) << "the opened page's key stayed";
    EXPECT_EQ(held_after_open, under_zero_key) << "after opening";

    ASSERT_FALSE(seal.open(30, damaged).opened);
    EXPECT_EQ(output_under_held_key(ctx), under_zero_key) << "after a page that failed to open";
  }
}

// The copies of a key's AES-256 schedule that threads derive page keys with
// go with the key itself, while those threads live on.
TEST(PageSealXaes, ThreadsCopiesOfAScheduleGoWithTheKey) {
  const size_t before = xaes_lent_states_for_testing();
  std::atomic<int> tried{0}, sealed{0};
  std::atomic<bool> seal_gone{false};
  std::vector<std::thread> threads;
  {
    PageSeal seal = make_seal(CipherKind::Xaes256Gcm);
    auto seal_one = [&] {
      auto buf = plain_pages(1);
      std::vector<PageTag> tags;
      if (seal.seal("db", 1, buf, kPage, tags)) ++sealed;
      ++tried;
    };
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        seal_one();
        while (!seal_gone) std::this_thread::yield();
      });
    }
    seal_one();
    while (tried < 3) std::this_thread::yield();
    EXPECT_EQ(sealed, 3);
    EXPECT_EQ(xaes_lent_states_for_testing(), before + 3);
  }
  EXPECT_EQ(xaes_lent_states_for_testing(), before);
  seal_gone = true;
  for (auto& th : threads) th.join();
}

std::string cipher_name(const ::testing::TestParamInfo<CipherKind>& info) {
  switch (info.param) {
    case CipherKind::None: return "Checksum";
    case CipherKind::XChaCha20Poly1305: return "XChaCha20Poly1305";
    default: return "Xaes256Gcm";
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, PageSealTest,
                         ::testing::Values(CipherKind::None, CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm),
                         cipher_name);

TEST(PageSealChecksum, TagIsTheOneShotHashOfNumberAndPage) {
  for (size_t page_size : {size_t(4096), size_t(16384), size_t(65536)}) {
    PageSeal seal = PageSeal::checksum();
    auto buf = plain_pages(3, page_size);
    auto before = buf;
    std::vector<PageTag> tags;
    ASSERT_TRUE(seal.seal("db", 0x0102030405060708, buf, page_size, tags));
    ASSERT_EQ(tags.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
      // The page number and the page up to its tag, joined, hashed at once.
      std::vector<uint8_t> joined(8 + page_size - 16);
      store_u64_le(joined.data(), 0x0102030405060708 + p);
      std::copy_n(before.begin() + ptrdiff_t(p * page_size), page_size - 16, joined.begin() + 8);
      XXH128_hash_t h = XXH3_128bits(joined.data(), joined.size());
      PageTag expected;
      store_u64_le(expected.data(), h.low64);
      store_u64_le(expected.data() + 8, h.high64);
      EXPECT_EQ(tags[p], expected) << page_size << " page " << p;
      ByteView page(buf.data() + p * page_size, page_size);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.end() - 16));
      EXPECT_TRUE(seal.open(0x0102030405060708 + p, MutableByteView(buf.data() + p * page_size, page_size)).opened);
    }
    for (size_t p = 0; p < 3; ++p) {
      EXPECT_TRUE(std::equal(buf.begin() + ptrdiff_t(p * page_size),
                             buf.begin() + ptrdiff_t((p + 1) * page_size - 16),
                             before.begin() + ptrdiff_t(p * page_size)));
    }
  }
}

using Nonce = std::array<uint8_t, kPageNonceSize>;

Nonce nonce_of(const uint8_t* page) {
  Nonce n;
  std::memcpy(n.data(), page, n.size());
  return n;
}

// Pages sealed here are libsodium's XChaCha20-Poly1305 (IETF) messages and
// the other way round, for every page size and for keys, nonces and bodies
// of every byte value: the pages of files written before and after must
// open alike.
TEST(PageSealXChaCha, PagesAreLibsodiumMessagesBothWays) {
  std::mt19937_64 rng(20261213);
  for (size_t page_size : {size_t(4096), size_t(16384), size_t(65536)}) {
    for (int round = 0; round < 6; ++round) {
      std::vector<uint8_t> key_bytes(32);
      for (auto& b : key_bytes) b = uint8_t(rng());
      SecretKey key{ByteView(key_bytes)};
      PageSeal seal = *PageSeal::make(CipherKind::XChaCha20Poly1305, key);
      const PageNo first = rng() >> (round * 10);
      auto buf = plain_pages(2, page_size);
      for (size_t i = kPageNonceSize; i < buf.size(); ++i) buf[i] = uint8_t(rng());
      const auto before = buf;
      std::vector<PageTag> tags;
      ASSERT_TRUE(seal.seal("db", first, buf, page_size, tags));
      const size_t body = page_size - kPageSealedOffset - kPageTagSize;
      for (size_t p = 0; p < 2; ++p) {
        uint8_t* page = buf.data() + p * page_size;
        uint8_t ad[8];
        store_u64_le(ad, first + p);
        // Theirs opens ours.
        std::vector<uint8_t> plain(body);
        ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, page + kPageSealedOffset,
                                                                      body, page + page_size - kPageTagSize, ad, 8,
                                                                      page, key.data()),
                  0)
            << page_size << " page " << p;
        EXPECT_TRUE(
            std::equal(plain.begin(), plain.end(), before.begin() + ptrdiff_t(p * page_size + kPageSealedOffset)));
        // Ours opens theirs, sealed under a nonce of our choosing.
        std::vector<uint8_t> theirs(before.begin() + ptrdiff_t(p * page_size),
                                    before.begin() + ptrdiff_t((p + 1) * page_size));
        for (size_t i = 0; i < kPageNonceSize; ++i) theirs[i] = uint8_t(rng());
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
            theirs.data() + kPageSealedOffset, theirs.data() + page_size - kPageTagSize, nullptr,
            theirs.data() + kPageSealedOffset, body, ad, 8, nullptr, theirs.data(), key.data());
        auto opened = seal.open(first + p, theirs);
        ASSERT_TRUE(opened.opened) << page_size << " page " << p;
        EXPECT_TRUE(std::equal(theirs.begin() + kPageSealedOffset, theirs.end() - kPageTagSize,
                               before.begin() + ptrdiff_t(p * page_size + kPageSealedOffset)));
      }
    }
  }
}

// The body of a sealed page as the cipher's own plain message under the data
// key, opened by another implementation than the seal's (libsodium's
// XChaCha20-Poly1305, the XAES-256-GCM reference of XaesKey); none when it
// does not open.
std::optional<std::vector<uint8_t>> open_as_plain_message(CipherKind cipher, const SecretKey& key, PageNo no,
                                                          const uint8_t* page) {
  uint8_t ad[8];
  store_u64_le(ad, no);
  if (cipher == CipherKind::Xaes256Gcm) {
    return (*XaesKey::make(key))->open(ByteView(page, 24), ByteView(page + 24, kPage - 24), ByteView(ad, 8));
  }
  std::vector<uint8_t> plain(kPage - kPageSealedOffset - kPageTagSize);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, page + kPageSealedOffset,
                                                          plain.size(), page + kPage - kPageTagSize, ad, 8, page,
                                                          key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// What each page's nonce must be under either cipher: its own. A nonce used
// twice under one key gives away both pages, however well each opens.
class PageSealNonces : public ::testing::TestWithParam<CipherKind> {};

TEST_P(PageSealNonces, RunsOfEverySizeOpenAsPlainMessagesWithFreshNonces) {
  // XAES runs that fit take nonces and keys prepared ahead, in batches, by
  // the sealing thread; longer ones derive their keys a batch at a time.
  // XChaCha20 runs draw every page's nonce in one request, small runs into a
  // buffer of their own. Either way every page opens as a plain message of
  // the cipher under the data key, and no nonce is ever handed out twice.
  SecretKey key = key_of(9);
  PageSeal seal = *PageSeal::make(GetParam(), key);
  std::set<Nonce> seen;
  PageNo next = 77;
  for (size_t run : {1u, 1u, 31u, 1u, 32u, 2u, 33u, 5u, 64u, 65u, 1u, 3u, 8u, 9u, 97u, 30u, 1u}) {
    SCOPED_TRACE(run);
    auto original = plain_pages(run);
    auto buf = original;
    std::vector<PageTag> tags;
    ASSERT_TRUE(seal.seal("db", next, buf, kPage, tags));
    ASSERT_EQ(tags.size(), run);
    for (size_t p = 0; p < run; ++p) {
      const uint8_t* page = buf.data() + p * kPage;
      EXPECT_TRUE(seen.insert(nonce_of(page)).second) << "a nonce was used twice, page " << p;
      auto opened = open_as_plain_message(GetParam(), key, next + p, page);
      ASSERT_TRUE(opened) << p;
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), original.begin() + ptrdiff_t(p * kPage + 24)));
      EXPECT_TRUE(seal.open(next + p, MutableByteView(buf.data() + p * kPage, kPage)).opened);
    }
    next += run;
  }
}

TEST_P(PageSealNonces, TestSourceInstalledLaterServesTheNextNonces) {
  // Nonces drawn ahead before a test source was installed are not used while
  // it is: the next page's nonce is the source's first bytes.
  PageSeal seal = make_seal(GetParam());
  auto buf = plain_pages(1);
  std::vector<PageTag> tags;
  ASSERT_TRUE(seal.seal("db", 1, buf, kPage, tags));
  Nonce expected;
  {
    testing::TestRandom random(21);
    ASSERT_TRUE(fill_random(expected));
  }
  testing::TestRandom random(21);
  ASSERT_TRUE(seal.seal("db", 2, buf, kPage, tags));
  EXPECT_EQ(nonce_of(buf.data()), expected);
  EXPECT_EQ(random.requests(), 1u);
}

// Seals single pages in a child process made by `make_child` (fork, or a bare
// fork call that runs no fork handlers) after the parent has drawn nonces
// ahead, and checks that parent and child use different nonces.
void expect_child_seals_with_other_nonces(CipherKind cipher, pid_t (*make_child)()) {
  PageSeal seal = make_seal(cipher);
  std::vector<PageTag> tags;
  auto buf = plain_pages(1);
  ASSERT_TRUE(seal.seal("db", 1, buf, kPage, tags));  // the thread now holds nonces drawn ahead
  constexpr int kPages = 4;
  auto child = testing::output_of_child(make_child, [&](int fd) {
    for (int i = 0; i < kPages; ++i) {
      std::vector<PageTag> child_tags;
      if (!seal.seal("db", 2, buf, kPage, child_tags) || ::write(fd, buf.data(), 24) != 24) return false;
    }
    return true;
  });
  ASSERT_TRUE(child);
  ASSERT_EQ(child->size(), kPages * 24u);
  std::set<Nonce> parent;
  for (int i = 0; i < kPages; ++i) {
    ASSERT_TRUE(seal.seal("db", 2, buf, kPage, tags));
    parent.insert(nonce_of(buf.data()));
  }
  for (int i = 0; i < kPages; ++i) {
    EXPECT_EQ(parent.count(nonce_of(child->data() + i * 24)), 0u) << "the child reused its parent's nonce";
  }
}

TEST_P(PageSealNonces, ForkedChildSealsWithOtherNoncesThanItsParent) {
  expect_child_seals_with_other_nonces(GetParam(), [] { return ::fork(); });
}

// Where the kernel cannot wipe the nonce buffer's page in the child, the
// child's fork generation, which it finds moved on, drops the buffer.
TEST_P(PageSealNonces, ChildWithoutForkHandlersSealsWithOtherNonces) {
  expect_child_seals_with_other_nonces(GetParam(), testing::fork_without_handlers);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, PageSealNonces,
                         ::testing::Values(CipherKind::XChaCha20Poly1305, CipherKind::Xaes256Gcm), cipher_name);

TEST(PageSealXaes, ThreadsSwitchingAmongManyKeysThatComeAndGo) {
  // Each thread keeps key-schedule copies of a few keys at a time: threads
  // that turn to more keys than that, and keys dropped while threads still
  // hold copies of them, must still derive every page's own key.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        std::vector<PageSeal> seals;
        for (int k = 0; k < 6; ++k) seals.push_back(make_seal(CipherKind::Xaes256Gcm, uint8_t(10 + k)));
        for (int i = 0; i < 12; ++i) {
          int k = (i * 5 + t + round) % 6;
          auto original = plain_pages(2);
          auto buf = original;
          std::vector<PageTag> tags;
          PageNo no = PageNo(t * 100 + i);
          PageSeal fresh = make_seal(CipherKind::Xaes256Gcm, uint8_t(10 + k));  // the same key, made anew
          MutableByteView first(buf.data(), kPage), second(buf.data() + kPage, kPage);
          if (!seals[size_t(k)].seal("db", no, buf, kPage, tags) ||
              make_seal(CipherKind::Xaes256Gcm, uint8_t(20 + k)).open(no, first).opened ||
              !fresh.open(no, first).opened || !seals[size_t(k)].open(no + 1, second).opened ||
              !std::equal(buf.begin() + 24, buf.begin() + kPage - 16, original.begin() + 24)) {
            ++failures;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- XAES-256-GCM known answers ------------------------------------------------

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A value of the vector file: "quoted text" or hex.
std::vector<uint8_t> value_of(std::string v) {
  if (!v.empty() && v.front() == '"') {
    std::string text = v.substr(1, v.rfind('"') - 1);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  return unhex(v);
}

struct VectorFile {
  std::vector<std::map<std::string, std::vector<uint8_t>>> vectors;
  std::map<uint64_t, std::vector<uint8_t>> accumulated;
};

VectorFile load_vectors() {
  std::ifstream in(std::string(TAMSOR_SOURCE_DIR) + "/tests/data/xaes-256-gcm.txt");
  EXPECT_TRUE(in.good());
  VectorFile file;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("[vector", 0) == 0) {
      file.vectors.emplace_back();
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    name = trim(name);
    value = trim(value);
    if (name.rfind("iterations", 0) == 0) {
      file.accumulated[std::stoull(name.substr(10))] = unhex(value);
    } else if (!file.vectors.empty()) {
      file.vectors.back()[name] = value_of(value);
    }
  }
  return file;
}

TEST(XaesKnownAnswers, Vectors) {
  VectorFile file = load_vectors();
  ASSERT_EQ(file.vectors.size(), 2u);
  for (auto& v : file.vectors) {
    SecretKey key{ByteView(v["K"])};
    auto x = *XaesKey::make(key);
    SecretKey kx;
    x->derive_key(v["N"].data(), kx);
    EXPECT_EQ(std::vector<uint8_t>(kx.data(), kx.data() + 32), v["Kx"]);
    EXPECT_EQ(x->seal(v["N"], v["plaintext"], v["aad"]), v["ciphertext"]);
    auto opened = x->open(v["N"], v["ciphertext"], v["aad"]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, v["plaintext"]);
    auto bad = v["ciphertext"];
    bad[0] ^= 1;
    EXPECT_FALSE(x->open(v["N"], bad, v["aad"]));
  }
}

class Shake128 {
 public:
  Shake128() : ctx_(EVP_MD_CTX_new()) {
    md_ = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    EVP_DigestInit_ex2(ctx_, md_, nullptr);
  }
  ~Shake128() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  void absorb(ByteView b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::vector<uint8_t> squeeze(size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(EVP_DigestSqueeze(ctx_, out.data(), n), 1);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  EVP_MD* md_;
};

std::vector<uint8_t> accumulate(uint64_t iterations) {
  Shake128 source, sink;
  for (uint64_t i = 0; i < iterations; ++i) {
    auto k = source.squeeze(32);
    auto n = source.squeeze(24);
    auto plen = source.squeeze(1)[0];
    auto p = source.squeeze(plen);
    auto alen = source.squeeze(1)[0];
    auto a = source.squeeze(alen);
    auto x = *XaesKey::make(SecretKey(ByteView(k)));
    auto c = x->seal(n, p, a);
    auto back = x->open(n, c, a);
    EXPECT_TRUE(back && *back == p);
    sink.absorb(c);
  }
  return sink.squeeze(32);
}

TEST(XaesKnownAnswers, Accumulated10000) {
  VectorFile file = load_vectors();
  EXPECT_EQ(Shake128().squeeze(16), unhex("7f9c2ba4e88f827d616045507605853e"));
  EXPECT_EQ(accumulate(10000), file.accumulated.at(10000));
}

TEST(XaesKnownAnswers, Accumulated1000000) {
  if (std::getenv("TAMSOR_LONG_TESTS") == nullptr) GTEST_SKIP() << "set TAMSOR_LONG_TESTS to run";
  VectorFile file = load_vectors();
  EXPECT_EQ(accumulate(1000000), file.accumulated.at(1000000));
}

}  // namespace
}  // namespace tamsor
