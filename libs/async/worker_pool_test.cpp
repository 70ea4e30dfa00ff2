/*
 * Checks the pool's limits and its thread lifetime. Jobs block on a gate so that the counts can be
 * read while they stand still, and a hand-driven clock decides when idle workers give up.
 */
#include "libs/async/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"

namespace async {
namespace {

using namespace std::chrono_literals;

// Holds jobs until released.
struct Gate {
  std::promise<void> open;
  // A shared future lets several jobs wait for the one promise; it is built from open, which must
  // therefore be declared first.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(WorkerPoolTest, RefusesBeyondItsBoundAndRunsTheRestOnFewThreads) {
  WorkerPool pool({.maxThreads = 2, .maxPending = 5, .idleTimeout = 10s});
  Gate gate;
  std::latch started(2);
  std::atomic<int> done{0};
  int accepted = 0;
  for (int i = 0; i < 8; ++i) {
    std::function<void()> job = [&] {
      started.count_down();
      gate.opened.wait();
      ++done;
    };
    if (pool.TrySubmit(job)) {
      ++accepted;
    } else {
      EXPECT_TRUE(job) << "a refused job is handed back untouched";
    }
  }
  started.wait();
  // Two jobs run and three are queued, which fills maxPending, so the last three of the eight are
  // refused.
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(pool.threads(), 2);
  EXPECT_EQ(pool.pending(), 5);
  gate.open.set_value();
  pool.Close();  // queued jobs still run
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.threads(), 0);
  std::function<void()> late = [] {};
  EXPECT_FALSE(pool.TrySubmit(late));
}

TEST(WorkerPoolTest, IdleWorkersEndAndComeBackOnDemand) {
  base::testing::TestClock clock;
  WorkerPool pool({.maxThreads = 4, .maxPending = 8, .idleTimeout = 50ms, .clock = &clock});
  Gate gate;
  std::latch started(4);
  for (int i = 0; i < 4; ++i) {
    std::function<void()> job = [&] {
      started.count_down();
      gate.opened.wait();
    };
    ASSERT_TRUE(pool.TrySubmit(job));
  }
  started.wait();
  EXPECT_EQ(pool.threads(), 4);
  gate.open.set_value();
  // Each worker sets its deadline when it goes idle, so all four must be waiting before time
  // moves; a late one would count its 50 ms from the advanced time.
  ASSERT_TRUE(clock.WaitForSleepers(4));  // all four idle
  clock.Advance(49ms);
  EXPECT_EQ(pool.threads(), 4) << "a millisecond short of the idle time-out";
  clock.Advance(1ms);
  base::testing::WaitUntil([&] { return pool.threads() == 0; }, 30s);
  EXPECT_EQ(pool.threads(), 0);
  std::promise<void> ran;
  std::function<void()> job = [&] { ran.set_value(); };
  // No worker is left, so this submit joins the four finished threads and starts a new one.
  ASSERT_TRUE(pool.TrySubmit(job));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace async
