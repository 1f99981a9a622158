#include "common/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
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

using Nonce = std::array<uint8_t, 24>;

Nonce draw_nonce() {
  Nonce n{};
  if (!fill_nonces(n)) std::abort();
  return n;
}

TEST(Nonces, AreNeverHandedOutTwice) {
  // Enough draws, of mixed sizes, to refill every thread's buffer many times;
  // requests too large for the buffer are served beside it.
  std::vector<std::vector<uint8_t>> drawn;
  auto draw_many = [](std::vector<std::vector<uint8_t>>& out) {
    for (size_t i = 0; i < 3000; ++i) {
      std::vector<uint8_t> bytes(i % 7 == 0 ? 24 * 16 : i % 50 == 0 ? 5000 : 24);
      ASSERT_TRUE(fill_nonces(bytes));
      out.push_back(std::move(bytes));
    }
  };
  std::vector<std::vector<uint8_t>> other;
  std::thread t([&] { draw_many(other); });
  draw_many(drawn);
  t.join();
  drawn.insert(drawn.end(), other.begin(), other.end());
  std::set<Nonce> seen;
  for (const auto& bytes : drawn) {
    for (size_t at = 0; at + 24 <= bytes.size(); at += 24) {
      Nonce n;
      std::memcpy(n.data(), bytes.data() + at, 24);
      EXPECT_TRUE(seen.insert(n).second) << "a nonce was handed out twice";
    }
  }
}

// Runs `draw` in a child process made by `make_child` (fork, or a bare fork
// call that runs no fork handlers) and returns the nonces it drew.
std::vector<Nonce> nonces_of_child(pid_t (*make_child)()) {
  auto bytes = testing::output_of_child(make_child, [](int fd) {
    for (int i = 0; i < 4; ++i) {
      Nonce n{};
      if (!fill_nonces(n) || ::write(fd, n.data(), n.size()) != ssize_t(n.size())) return false;
    }
    return true;
  });
  EXPECT_TRUE(bytes && bytes->size() == 4 * sizeof(Nonce));
  std::vector<Nonce> out(4);
  if (bytes && bytes->size() == 4 * sizeof(Nonce)) std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

void expect_child_draws_other_nonces(pid_t (*make_child)()) {
  draw_nonce();  // the buffer now holds bytes the child inherits
  std::vector<Nonce> child = nonces_of_child(make_child);
  std::set<Nonce> parent;
  for (int i = 0; i < 4; ++i) parent.insert(draw_nonce());
  for (const Nonce& n : child) EXPECT_EQ(parent.count(n), 0u) << "the child reused its parent's nonce";
}

TEST(Nonces, ForkedChildDrawsOtherNoncesThanItsParent) {
  expect_child_draws_other_nonces([] { return ::fork(); });
}

TEST(Nonces, ChildWithoutForkHandlersDrawsOtherNonces) {
  // The kernel zeroes the buffer's page in such a child; where it cannot,
  // the child's fork generation, which it finds moved on, drops the buffer.
  expect_child_draws_other_nonces(testing::fork_without_handlers);
}

TEST(Nonces, TestHookServesEveryByte) {
  std::vector<uint8_t> expected(24 + 24 * 16);
  {
    testing::TestRandom random(9);
    ASSERT_TRUE(fill_random(MutableByteView(expected.data(), 24)));
    ASSERT_TRUE(fill_random(MutableByteView(expected.data() + 24, 24 * 16)));
  }
  draw_nonce();  // buffered system bytes must not leak into a hooked run
  std::vector<uint8_t> got(expected.size());
  testing::TestRandom random(9);
  ASSERT_TRUE(fill_nonces(MutableByteView(got.data(), 24)));
  ASSERT_TRUE(fill_nonces(MutableByteView(got.data() + 24, 24 * 16)));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(random.requests(), 2u);
  random.fail_next(EIO);
  Nonce n;
  auto r = fill_nonces(n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno(), EIO);
}

}  // namespace
}  // namespace tamsor
