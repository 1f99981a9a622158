/*
 * Checks the assertion macros in both builds, with NDEBUG choosing the cases. A holding condition
 * must let the code go on in either; a broken one must abort in the debug build, while under
 * NDEBUG count_of hands it back as an error.
 */
#include "common/assert.h"

#include <gtest/gtest.h>

namespace tamsor {
namespace {

TEST(DebugAssertion, AHoldingConditionIsSilent) {
  int evaluated = 0;
  // Under NDEBUG the increment never runs and evaluated stays 0; in the debug build it becomes 1.
  TAMSOR_DCHECK(++evaluated == 1);
  TAMSOR_DCHECK_MSG(evaluated <= 1, "evaluated at most once");
#ifdef NDEBUG
  EXPECT_EQ(evaluated, 0) << "a compiled-out assertion evaluated its condition";
#else
  EXPECT_EQ(evaluated, 1);
#endif
}

// A holding invariant lets the function go on; a broken one is the internal
// error of its message in a release build.
Result<int> count_of(int entries) {
  TAMSOR_INVARIANT(entries >= 0, "a count is never negative");
  return entries;
}

TEST(Invariant, AHoldingConditionGoesOn) { EXPECT_EQ(count_of(3), 3); }

#ifdef NDEBUG
TEST(Invariant, ABrokenConditionReturnsTheInternalErrorOfItsMessage) {
  const Result<int> broken = count_of(-1);
  ASSERT_FALSE(broken);
  const err::Internal* internal = broken.error().as<err::Internal>();
  ASSERT_NE(internal, nullptr) << broken.error().text();
  EXPECT_EQ(internal->message, "a count is never negative");
}
#else
TEST(InvariantDeathTest, ABrokenConditionAbortsNamingItsPlaceConditionAndMessage) {
  // The threadsafe style runs the test binary again for the child instead of going on from a bare
  // fork, where locks held by other threads would stay held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)count_of(-1),
               R"(assert_test\.cc:[0-9]+: assertion failed: entries >= 0 \(a count is never negative\))");
}
#endif

#ifndef NDEBUG
TEST(DebugAssertionDeathTest, AFailingConditionAbortsNamingItsPlaceAndCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int entries = 3;
  EXPECT_DEATH(TAMSOR_DCHECK(entries == 2), R"(assert_test\.cc:[0-9]+: assertion failed: entries == 2)");
  EXPECT_DEATH(TAMSOR_DCHECK_MSG(entries < 0, "a count is never negative"),
               R"(assertion failed: entries < 0 \(a count is never negative\))");
}
#endif

}  // namespace
}  // namespace tamsor
