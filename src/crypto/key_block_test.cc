#include "crypto/key_block.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <numeric>
#include <string_view>

#include "support/test_random.h"

namespace tamsor {
namespace {

// Small parameters keep Argon2id fast in tests.
constexpr PasswordHashing kFast{8, 1, 1};

const FileId kFile = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const FileId kOtherFile = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

SecretKey key_of(uint8_t fill) { return SecretKey(ByteView(std::vector<uint8_t>(32, fill))); }
Secret password(std::string_view p) { return Secret::password(as_bytes(p)); }
Secret raw_key(uint8_t fill) { return Secret::key(ByteView(std::vector<uint8_t>(32, fill))); }

using Kind = KeyBlock::Unwrapped::Kind;

// The unwrap's outcome where the process has all that Argon2id needs.
KeyBlock::Unwrapped unwrap(const KeyBlock& block, DerivedKeyCache& cache, const FileId& file) {
  auto r = block.unwrap("db", cache, file);
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : KeyBlock::Unwrapped{};
}

TEST(KeyBlockTest, KeyAndPasswordRoundTrips) {
  SecretKey data = key_of(0x42);
  for (const Secret& secret : {raw_key(7), password("hunter2")}) {
    auto block = KeyBlock::wrap("db", secret, kFast, data, kFile);
    ASSERT_TRUE(block) << block.error().text();
    bool is_password = secret.kind() == Secret::Kind::Password;
    EXPECT_EQ(block->kdf, is_password ? 1u : 0u);
    EXPECT_EQ(block->hashing, is_password ? kFast : (PasswordHashing{0, 0, 0}));

    uint8_t bytes[KeyBlock::kSize];
    block->encode(bytes);
    EXPECT_EQ(load_u32_le(bytes), block->kdf);
    EXPECT_TRUE(std::all_of(bytes + 104, bytes + 128, [](uint8_t b) { return b == 0; }));
    KeyBlock decoded = KeyBlock::decode(bytes);
    EXPECT_EQ(decoded, *block);

    DerivedKeyCache cache(secret);
    auto opened = unwrap(decoded, cache, kFile);
    ASSERT_EQ(opened.kind, Kind::Opened);
    EXPECT_EQ(opened.data_key, data);
  }
}

TEST(KeyBlockTest, MismatchedWrongAndForeignSecretsDoNotOpen) {
  SecretKey data = key_of(0x42);
  KeyBlock by_key = *KeyBlock::wrap("db", raw_key(7), kFast, data, kFile);
  KeyBlock by_password = *KeyBlock::wrap("db", password("pw"), kFast, data, kFile);
  struct Case {
    const char* name;
    const KeyBlock* block;
    Secret secret;
    FileId file;
  };
  Case cases[] = {
      {"password block, key given", &by_password, raw_key(7), kFile},
      {"key block, password given", &by_key, password("pw"), kFile},
      {"wrong key", &by_key, raw_key(8), kFile},
      {"wrong password", &by_password, password("pW"), kFile},
      {"key block of another file", &by_key, raw_key(7), kOtherFile},
      {"password block of another file", &by_password, password("pw"), kOtherFile},
      {"no secret", &by_key, Secret(), kFile},
  };
  for (auto& c : cases) {
    DerivedKeyCache cache(c.secret);
    EXPECT_EQ(unwrap(*c.block, cache, c.file).kind, Kind::NotThisSecret) << c.name;
  }
  KeyBlock tampered = by_key;
  tampered.wrapped[5] ^= 1;
  DerivedKeyCache cache(raw_key(7));
  EXPECT_EQ(unwrap(tampered, cache, kFile).kind, Kind::NotThisSecret);
}

TEST(KeyBlockTest, LimitMessagesInOrder) {
  struct Case {
    PasswordHashing hashing;
    const char* message;
  };
  const char* kPar = "the password hashing parallelism must be from 1 to 64";
  const char* kIter = "the password hashing iterations must be from 1 to 1024";
  const char* kMem = "the password hashing memory must be from 8 KiB per lane to 1 GiB, in KiB";
  Case cases[] = {
      {{0, 0, 0}, kPar},       {{8, 1, 65}, kPar},      {{8, 0, 1}, kIter},
      {{8, 1025, 1}, kIter},   {{7, 1, 1}, kMem},       {{8 * 4 - 1, 1, 4}, kMem},
      {{1048577, 1, 1}, kMem}, {{1048577, 0, 0}, kPar}, {{0, 1025, 64}, kIter},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(password_hashing_limit_message(c.hashing), c.message);
    // Unwrapping a block with those parameters reports the message...
    KeyBlock block;
    block.kdf = 1;
    block.hashing = c.hashing;
    DerivedKeyCache cache(password("pw"));
    auto r = unwrap(block, cache, kFile);
    ASSERT_EQ(r.kind, Kind::Refused);
    EXPECT_STREQ(r.refusal.message, c.message);
    EXPECT_TRUE(cache.entries().empty());
    // ...and wrapping under them is a bug of the caller.
    auto w = KeyBlock::wrap("db", password("pw"), c.hashing, key_of(1), kFile);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), std::string("internal error, which is a bug in Tamsor: ") + c.message);
  }
  EXPECT_EQ(password_hashing_limit_message({8, 1, 1}), nullptr);
  EXPECT_EQ(password_hashing_limit_message({512, 1024, 64}), nullptr);
  EXPECT_EQ(password_hashing_limit_message({1048576, 1, 1}), nullptr);
  EXPECT_EQ(password_hashing_limit_message({19456, 2, 1}), nullptr);
}

TEST(KeyBlockTest, WrapWithoutAMatchingSecretIsInternal) {
  auto w = KeyBlock::wrap("db", Secret(), kFast, key_of(1), kFile);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "internal error, which is a bug in Tamsor: the secret does not match its kind");
}

TEST(KeyBlockTest, FailingRandomSourceIsAnIoErrorOnThePath) {
  testing::TestRandom random(1);
  random.fail_next(EIO);
  auto w = KeyBlock::wrap("/x/db", raw_key(1), kFast, key_of(1), kFile);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is<err::Io>());
  EXPECT_EQ(w.error().as<err::Io>()->path, "/x/db");
}

// What `work` returns, run in a child where no thread can start: a process
// limit of one for an unprivileged user (root drops to `nobody` first, since
// root's own processes are never counted).
std::string in_a_child_without_threads(const std::function<std::string()>& work) {
  auto out = testing::output_of_child(::fork, [&](int fd) {
    const rlimit one{1, 1};
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return false;
    const std::string seen = work();
    return ::write(fd, seen.data(), seen.size()) == ssize_t(seen.size());
  });
  if (!out) return "the child failed";
  return std::string(out->begin(), out->end());
}

// Argon2id with more than one lane starts threads. One that cannot start says
// nothing of the block or the password: an I/O error on the path with the
// system's reason, for the wrap as for the unwrap, and nothing is cached.
TEST(KeyBlockTest, AHashingThreadThatCannotStartIsAnIoErrorOnThePath) {
  constexpr PasswordHashing kLanes{64, 1, 4};
  const KeyBlock block = *KeyBlock::wrap("db", password("pw"), kLanes, key_of(3), kFile);
  const std::string seen = in_a_child_without_threads([&] {
    auto wrapped = KeyBlock::wrap("/x/db", password("pw"), kLanes, key_of(3), kFile);
    DerivedKeyCache cache(password("pw"));
    auto unwrapped = block.unwrap("/x/db", cache, kFile);
    return (wrapped ? "wrapped" : wrapped.error().text()) + "\n" +
           (unwrapped ? "unwrapped" : unwrapped.error().text()) + "\n" + std::to_string(cache.entries().size());
  });
  const std::string io = "I/O error on `/x/db`: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(seen, io + "\n" + io + "\n0");
  // With threads, the same block opens.
  DerivedKeyCache cache(password("pw"));
  auto opened = unwrap(block, cache, kFile);
  ASSERT_EQ(opened.kind, Kind::Opened);
  EXPECT_EQ(opened.data_key, key_of(3));
}

TEST(KeyBlockTest, WrappingTwiceDrawsNewSaltNonceAndCiphertext) {
  auto a = *KeyBlock::wrap("db", password("pw"), kFast, key_of(3), kFile);
  auto b = *KeyBlock::wrap("db", password("pw"), kFast, key_of(3), kFile);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.wrapped, b.wrapped);
}

TEST(DerivedKeyCacheTest, OneDerivationPerParameterSetAndSalt) {
  SecretKey data = key_of(9);
  KeyBlock first = *KeyBlock::wrap("db", password("pw"), kFast, data, kFile);
  KeyBlock same_salt = first;  // as three slots holding one wrap
  KeyBlock other_salt = *KeyBlock::wrap("db", password("pw"), kFast, data, kFile);
  KeyBlock other_params = *KeyBlock::wrap("db", password("pw"), PasswordHashing{16, 1, 1}, data, kFile);

  DerivedKeyCache cache(password("pw"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(unwrap(first, cache, kFile).kind, Kind::Opened);
  ASSERT_EQ(unwrap(same_salt, cache, kFile).kind, Kind::Opened);
  EXPECT_EQ(cache.entries().size(), 1u);
  ASSERT_EQ(unwrap(other_salt, cache, kFile).kind, Kind::Opened);
  EXPECT_EQ(cache.entries().size(), 2u);
  ASSERT_EQ(unwrap(other_params, cache, kFile).kind, Kind::Opened);
  EXPECT_EQ(cache.entries().size(), 3u);

  // A mismatched kind is remembered as absent, and not derived again.
  KeyBlock by_key = *KeyBlock::wrap("db", raw_key(1), kFast, data, kFile);
  KeyBlock by_key2 = *KeyBlock::wrap("db", raw_key(1), kFast, data, kFile);
  EXPECT_EQ(unwrap(by_key, cache, kFile).kind, Kind::NotThisSecret);
  EXPECT_EQ(unwrap(by_key2, cache, kFile).kind, Kind::NotThisSecret);
  ASSERT_EQ(cache.entries().size(), 4u);
  EXPECT_FALSE(cache.entries().back().present);
}

// ---- Known answers ------------------------------------------------------------
//
// The key of a password must come out the same in every build, or every file
// made under a password stops opening. The expected keys were computed by the
// argon2 command-line program (Debian's package of the reference library), not
// by this code, e.g. for the first row:
//   printf '%s' 'correct horse battery staple' |
//     argon2 'tamsor-kat-salt!' -id -v 13 -l 32 -r -t 3 -k 72 -p 2
// The parameters of each row differ from one another (iterations, lanes,
// memory not their product), so a mix-up of any two of them changes the key.

std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PasswordHashingTest, Argon2idKnownAnswers) {
  struct Case {
    std::string_view password;
    std::string_view salt;
    PasswordHashing hashing;  // memory in KiB, iterations, lanes
    std::string_view key;
  };
  const Case cases[] = {
      {"correct horse battery staple",
       "tamsor-kat-salt!",
       {72, 3, 2},
       "2ca59c8ed77d40c03b55e7a42472578a579d044df58ace36a276e39cea5ddbcb"},
      {"p\xc3\xa4ssw\xc3\xb6rd",
       "0123456789abcdef",
       {256, 2, 4},
       "2d53e7500fdcd2fed51b07cf12f3c1694710488c7deccdbbc5058673691b2ac1"},
      // The default parameters, which most files are made with.
      {"correct horse battery staple", "tamsor-kat-salt!", PasswordHashing{},
       "bb55ced7c523ec8fa92b289f51f43473ec2560cc7f199ea8eb325344b79edad8"},
  };
  for (const Case& c : cases) {
    auto key =
        argon2id_derive("db", password(c.password), uint32_t(KeyDerivation::Argon2id), c.hashing, as_bytes(c.salt));
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE(*key) << key->error().message;
    ASSERT_TRUE(key->value().has_value());
    EXPECT_EQ(*key->value(), SecretKey(ByteView(unhex(c.key)))) << c.key;
  }
}

// A key block as an earlier build wrote it: the data key a0..bf wrapped for
// kFile under the first row's password, salt and parameters, with the nonce
// 40..57. The wrapping was computed outside this code, with libsodium's
// crypto_aead_xchacha20poly1305_ietf_encrypt_detached called from Python
// (key: the argon2 program's output above; associated data: the file id).
TEST(KeyBlockTest, ABlockOfAnEarlierBuildOpens) {
  const std::vector<uint8_t> bytes = unhex(
      "0100000048000000030000000200000074616d736f722d6b61742d73616c7421"
      "404142434445464748494a4b4c4d4e4f50515253545556576b0dfc6c7e2f8ef3"
      "0a531da97ac6db52fdde300765a0ecd60c1d19e1fa1e7892cda2e36c9e5c721f"
      "9ff52d383c1bd669000000000000000000000000000000000000000000000000");
  ASSERT_EQ(bytes.size(), KeyBlock::kSize);
  const KeyBlock block = KeyBlock::decode(bytes.data());
  EXPECT_EQ(block.kdf, 1u);
  EXPECT_EQ(block.hashing, (PasswordHashing{72, 3, 2}));
  uint8_t again[KeyBlock::kSize];
  block.encode(again);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), again));

  std::vector<uint8_t> data(32);
  std::iota(data.begin(), data.end(), uint8_t{0xa0});
  DerivedKeyCache cache(password("correct horse battery staple"));
  auto opened = unwrap(block, cache, kFile);
  ASSERT_EQ(opened.kind, Kind::Opened);
  EXPECT_EQ(opened.data_key, SecretKey(ByteView(data)));
  DerivedKeyCache wrong(password("correct horse battery stapl"));
  EXPECT_EQ(unwrap(block, wrong, kFile).kind, Kind::NotThisSecret);
}

TEST(DeriveSubkeyTest, FixedPersonalisedDerivation) {
  SecretKey a = derive_subkey(key_of(1));
  EXPECT_EQ(a, derive_subkey(key_of(1)));
  EXPECT_FALSE(a == derive_subkey(key_of(2)));
  EXPECT_FALSE(a == key_of(1));
  // Not the plain keyed hash of nothing: the personalisation counts.
  SecretKey plain;
  SecretKey k = key_of(1);
  crypto_generichash_blake2b(plain.data(), 32, nullptr, 0, k.data(), 32);
  EXPECT_FALSE(a == plain);
}

}  // namespace
}  // namespace tamsor
