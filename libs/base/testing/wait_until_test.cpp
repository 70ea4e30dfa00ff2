#include "libs/base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>

namespace base::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilTest, ReturnsOnceTheConditionHolds) {
  int looks = 0;
  // An hour: the wait ends on the condition, never at the timeout.
  EXPECT_TRUE(WaitUntil([&] { return ++looks == 3; }, 1h));
  EXPECT_EQ(looks, 3) << "no look after the condition held";
}

TEST(WaitUntilTest, GivesUpAtTheTimeoutAfterALastLook) {
  int looks = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(WaitUntil([&] { return ++looks < 0; }, 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_GT(looks, 2) << "it looks more than once";
  // A condition that first holds at the deadline still counts.
  const auto deadline = Clock::now() + 50ms;
  EXPECT_TRUE(WaitUntil([&] { return Clock::now() >= deadline; }, 50ms));
}

TEST(WaitUntilTest, ConditionThatHoldsAtOnceIsLookedAtOnce) {
  int looks = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++looks > 0; }, 0ms));
  EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace base::testing
