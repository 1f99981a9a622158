/*
 * Checks that secrets leave zeroed buffers when options replace or drop them, and pins the
 * defaults an untouched OpenOptions starts with.
 */
#include "database/open_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/secret_release.h"

namespace tamsor {
namespace {

class OptionsSecretRelease : public testing::SecretReleaseTest {};

TEST_F(OptionsSecretRelease, OptionsWipeTheirPasswordWhenReplacedAndReleased) {
  {
    // The inner scope destroys options before the loop below runs, so a buffer released by the
    // destructor is checked too.
    OpenOptions options;
    options.set_password(as_bytes("first password"));
    options.set_password(as_bytes("second"));
    ASSERT_EQ(released.size(), 1u);  // the first, on replacement
    options.set_key(ByteView(std::vector<uint8_t>(32, 7)));
    // A key displaces a password just as another password does, which brings the count from 1 to
    // 2.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(options.secret().kind(), Secret::Kind::Key);
  }
  for (const auto& buffer : released) EXPECT_TRUE(all_zero(buffer));
}

TEST(OpenOptionsTest, Defaults) {
  OpenOptions o;
  EXPECT_EQ(o.busy_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.deferred_delay, std::chrono::seconds(1));
  EXPECT_EQ(o.cache_size, 33554432u);
  EXPECT_EQ(o.deferred_page_limit, 16384u);
  EXPECT_EQ(o.page_size, 4096u);
  EXPECT_EQ(o.password_hashing, (PasswordHashing{19456, 2, 1}));
  EXPECT_TRUE(o.create);
  EXPECT_TRUE(o.upgrade_format);
  EXPECT_EQ(o.cipher_choice, 255);
  // The default byte 255 is no CipherKind, so nothing is chosen until choose_cipher stores one.
  EXPECT_FALSE(o.chosen_cipher());
  EXPECT_TRUE(o.secret().is_none());
  EXPECT_EQ(o.schema, nullptr);
  o.choose_cipher(CipherKind::XChaCha20Poly1305);
  EXPECT_EQ(o.chosen_cipher(), CipherKind::XChaCha20Poly1305);
}

}  // namespace
}  // namespace tamsor
