#include "common/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/test_random.h"

namespace tamsor {
namespace {

// A scripted getrandom: each entry is what one call returns (a byte count,
// or -errno); bytes written are 0xAB.
std::vector<long> g_script;
size_t g_calls = 0;

long scripted_getrandom(void* buf, size_t len, unsigned) {
  long r = g_calls < g_script.size() ? g_script[g_calls] : long(len);
  ++g_calls;
  if (r < 0) {
    errno = int(-r);
    return -1;
  }
  if (size_t(r) > len) r = long(len);
  std::memset(buf, 0xAB, size_t(r));
  return r;
}

void run_script(std::vector<long> script) {
  g_script = std::move(script);
  g_calls = 0;
}

TEST(RandomSource, ShortCountsAndInterruptionsAreRetriedUntilFull) {
  run_script({5, -EINTR, 3, 0 + 7});
  std::vector<uint8_t> out(40, 0);
  ASSERT_TRUE(detail::fill_from_system(out, scripted_getrandom));
  EXPECT_EQ(g_calls, 5u);  // 5 + 3 + 7 bytes, then the remaining 25 at once
  for (uint8_t b : out) EXPECT_EQ(b, 0xAB);
}

TEST(RandomSource, MissingCallFallsBackToUrandomForTheRest) {
  run_script({8, -ENOSYS});
  std::vector<uint8_t> out(64, 0);
  ASSERT_TRUE(detail::fill_from_system(out, scripted_getrandom));
  EXPECT_EQ(g_calls, 2u);
  // The first 8 bytes came from the call; the rest from /dev/urandom, which
  // does not hand out 56 bytes of 0xAB.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 8, [](uint8_t b) { return b == 0xAB; }));
  EXPECT_FALSE(std::all_of(out.begin() + 8, out.end(), [](uint8_t b) { return b == 0xAB; }));
}

TEST(RandomSource, OtherFailuresAreReported) {
  run_script({-EFAULT});
  std::vector<uint8_t> out(16);
  auto r = detail::fill_from_system(out, scripted_getrandom);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno(), EFAULT);
}

TEST(RandomSource, SystemSourceFillsLargeBuffers) {
  std::vector<uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  // A megabyte of zeros would mean the tail was never filled.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t x) { return x == 0; }));
}

TEST(RandomSource, TestHookIsRepeatableAndCanFail) {
  std::vector<uint8_t> first(32), second(32);
  {
    testing::TestRandom random(7);
    ASSERT_TRUE(fill_random(first));
  }
  {
    testing::TestRandom random(7);
    ASSERT_TRUE(fill_random(second));
    random.fail_next(EIO);
    std::vector<uint8_t> out(8);
    auto r = fill_random(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), EIO);
  }
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace tamsor
