#include "libs/base/testing/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilTest, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> done{false};
  std::jthread setter([&] {
    std::this_thread::sleep_for(30ms);  // the event the test waits for
    done = true;
  });
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  EXPECT_LT(Clock::now() - start, 1s) << "the wait ends soon after the condition holds";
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
