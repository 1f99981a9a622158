/*
 * Checks that key and password holders leave zeros behind once they are destroyed or moved from.
 * The password tests close an inner scope first, so that the destructors have run before
 * `released` is examined; the key tests read the key's bytes in place, since a SecretKey holds
 * them inline.
 */
#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "support/secret_release.h"

namespace tamsor {
namespace {

class SecretRelease : public testing::SecretReleaseTest {};

TEST_F(SecretRelease, PasswordBufferIsZeroOverItsWholeCapacity) {
  {
    SecretBytes password(as_bytes("correct horse battery staple"));
    EXPECT_EQ(password.capacity(), 28u);
  }
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].size(), 28u);
  EXPECT_TRUE(all_zero(released[0]));
}

TEST_F(SecretRelease, MovedPasswordIsReleasedOnceByItsLastHolder) {
  {
    SecretBytes a(as_bytes("abc"));
    SecretBytes b(std::move(a));
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.view().size(), 3u);
    EXPECT_TRUE(released.empty());
  }
  // Two holders were destroyed, but the moved-from one had no buffer left to release.
  EXPECT_EQ(released.size(), 1u);
}

TEST(SecretKeyTest, DestructionLeavesZeros) {
  alignas(SecretKey) uint8_t storage[sizeof(SecretKey)];
  std::vector<uint8_t> key(32, 0x5A);
  auto* k = new (storage) SecretKey(ByteView(key));
  EXPECT_EQ(k->data()[31], 0x5A);
  k->~SecretKey();
  for (uint8_t b : storage) EXPECT_EQ(b, 0);
}

TEST(SecretKeyTest, MoveWipesTheSource) {
  std::vector<uint8_t> bytes(32, 0x11);
  SecretKey a{ByteView(bytes)};
  SecretKey b(std::move(a));
  EXPECT_EQ(b.data()[0], 0x11);
  EXPECT_EQ(a.data()[0], 0);  // NOLINT: the moved-from key is wiped on purpose
}

}  // namespace
}  // namespace tamsor
