#include "common/assert.h"

#include <gtest/gtest.h>

namespace tamsor {
namespace {

TEST(DebugAssertion, AHoldingConditionIsSilent) {
  int evaluated = 0;
  TAMSOR_DCHECK(++evaluated == 1);
  TAMSOR_DCHECK_MSG(evaluated <= 1, "evaluated at most once");
#ifdef NDEBUG
  EXPECT_EQ(evaluated, 0) << "a compiled-out assertion evaluated its condition";
#else
  EXPECT_EQ(evaluated, 1);
#endif
}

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
