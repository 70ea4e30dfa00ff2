/*
 * Checks that a StopScope wakes and joins its tasks, that one scope's stop does not reach another,
 * and that the stop-aware sleeps report which event ended them. Tasks capture the test's locals by
 * reference, so each test joins its threads before it reads the final values.
 */
#include "libs/base/stop_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/base/queue.h"

namespace base {
namespace {

TEST(StopScope, StopWakesEveryTaskAndWaitJoinsThem) {
  StopScope scope;
  BoundedQueue<int> q(1);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    scope.Go([&](const std::stop_token& stop) {
      // Nothing is ever put, so Take can only return empty on the stop, which ends the loop. The
      // result holds whether the stop comes before or during the Take.
      while (q.Take(stop)) {
      }
      ++ended;
    });
  }
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(scope.stop_requested());
}

TEST(StopScope, ScopesAreIndependent) {
  StopScope udp;
  StopScope main;
  std::atomic<bool> main_running{true};
  main.Go([&](const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so only main's own stop ends this wait; a stop that leaked over
    // from udp would let main_running turn false.
    cv.wait(lock, stop, [] { return false; });
    main_running = false;
  });
  udp.Go([](const std::stop_token&) {});
  udp.Stop();
  udp.Wait();
  EXPECT_TRUE(main_running) << "stopping one scope leaves the other running";
  main.Stop();
  main.Wait();
  EXPECT_FALSE(main_running);
}

TEST(StopScope, TaskStartedWhileWaitingIsJoinedToo) {
  StopScope scope;
  std::atomic<bool> child_done{false};
  scope.Go([&](const std::stop_token&) {
    // The parent adds the child before it returns, so once Wait has joined the parent, the child
    // is already in the list for Wait's next round.
    scope.Go([&](const std::stop_token&) { child_done = true; });
  });
  scope.Wait();
  EXPECT_TRUE(child_done);
}

TEST(Sleep, EndsAtTheDeadlineOrAtOnceOnStop) {
  std::stop_source never;
  EXPECT_TRUE(SleepFor(never.get_token(), std::chrono::milliseconds(1)))
      << "the deadline came first";
  EXPECT_TRUE(SleepUntil(never.get_token(), std::chrono::steady_clock::time_point{}))
      << "already past";

  std::stop_source stop;
  // Starts true so that the final check proves SleepFor returned false.
  bool slept = true;
  std::jthread sleeper([&] { slept = SleepFor(stop.get_token(), std::chrono::hours(1)); });
  std::jthread waiter([&] { WaitForStop(stop.get_token()); });
  stop.request_stop();  // both end now, not in an hour
  sleeper.join();
  waiter.join();
  EXPECT_FALSE(slept);
  WaitForStop(std::stop_token());  // a token that can never stop does not block
}

}  // namespace
}  // namespace base
