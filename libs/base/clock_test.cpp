#include "libs/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/base/testing/test_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, SleepEndsAtTheDeadlineOrAtOnceOnStop) {
  Clock& clock = RealClock();
  const auto start = clock.SteadyNow();
  EXPECT_TRUE(clock.SleepUntil(start + 1ms, std::stop_token{}));
  EXPECT_GE(clock.SteadyNow(), start + 1ms);

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  // A sleep of an hour that only the stop can end.
  EXPECT_FALSE(clock.SleepFor(1h, stop.get_token()));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.SleepFor(0s, stopped.get_token()));
}

TEST(TestClockTest, TimeMovesOnlyWhenAdvanced) {
  testing::TestClock clock;
  const auto steady = clock.SteadyNow();
  const auto system = clock.SystemNow();
  EXPECT_EQ(clock.SteadyNow(), steady);
  clock.Advance(90s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  EXPECT_EQ(clock.SystemNow() - system, 90s);
}

TEST(TestClockTest, SleeperWakesWhenTheDeadlineIsReached) {
  testing::TestClock clock;
  std::atomic<int> woke{0};
  std::jthread sleeper([&](const std::stop_token& stop) {
    if (clock.SleepFor(10s, stop)) woke = 1;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  // Still asleep: one second short.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(TestClockTest, StopWakesASleeperWithFalse) {
  testing::TestClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&](const std::stop_token& stop) { result = clock.SleepFor(1h, stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

// A timed wait on a condition variable ends when it is notified or when
// the clock passes the deadline, whichever clock that is.
TEST(ClockWaitTest, EndsOnNotifyOrAtTheDeadline) {
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool ready GUARDED_BY(mu) = false;
    // Whether `ready` came before the deadline.
    bool Wait(const Clock& clock, Clock::SteadyTime deadline) {
      MutexLock lock(mu);
      return clock.WaitUntil(lock, cv, deadline, [&]() REQUIRES(mu) { return ready; });
    }
    void Notify() {
      MutexLock lock(mu);
      ready = true;
      cv.NotifyAll();
    }
  };

  {
    Clock& clock = RealClock();
    Waiter w;
    const auto start = clock.SteadyNow();
    EXPECT_FALSE(w.Wait(clock, start + 2ms));
    EXPECT_GE(clock.SteadyNow(), start + 2ms);
    std::jthread notifier([&] { w.Notify(); });
    EXPECT_TRUE(w.Wait(clock, clock.SteadyNow() + 1h));
  }
  {
    testing::TestClock clock;
    Waiter w;
    std::atomic<int> result{-1};
    std::jthread waiter([&] { result = w.Wait(clock, clock.SteadyNow() + 10s); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(9s);
    EXPECT_EQ(clock.Sleepers(), 1u) << "one second short";
    clock.Advance(1s);
    waiter.join();
    EXPECT_EQ(result.load(), 0) << "the deadline ended it";
    EXPECT_EQ(clock.Sleepers(), 0u);

    std::jthread notified([&] { result = w.Wait(clock, clock.SteadyNow() + 1h); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    w.Notify();
    notified.join();
    EXPECT_EQ(result.load(), 1);
  }
}

// The test clock's wait looks at the waiter's condition between its looks at
// the time, so that a notify that meets the end of a look is not lost: here
// the condition comes true with no notify at all, and the wait still ends.
TEST(ClockWaitTest, TheTestClocksWaitSeesItsConditionWithoutANotify) {
  testing::TestClock clock;
  Mutex mu;
  CondVar cv;
  std::atomic<bool> ready{false};
  std::atomic<int> result{-1};
  std::jthread waiter([&] {
    MutexLock lock(mu);
    result = clock.WaitUntil(lock, cv, clock.SteadyNow() + 1h, [&] { return ready.load(); });
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ready = true;  // no notify
  EXPECT_TRUE(testing::WaitUntil([&] { return result.load() != -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(result.load(), 1);
  if (result.load() == -1) clock.Advance(1h);  // a failure, not a hang
}

}  // namespace
}  // namespace base
