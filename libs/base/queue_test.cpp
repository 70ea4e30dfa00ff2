/*
 * Exercises BoundedQueue from one thread and from several: order and the capacity limit, the
 * release of blocked callers by a stop token, and a loss check under contention. Worker threads
 * report through locals that the test checks only after joining them.
 */
#include "libs/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "libs/base/testing/producers_consumers.h"

namespace base {
namespace {

TEST(BoundedQueue, KeepsFifoOrderAndBlocksWhenFull) {
  BoundedQueue<int> q(2);
  std::stop_source never;
  EXPECT_TRUE(q.Put(1, never.get_token()));
  EXPECT_TRUE(q.Put(2, never.get_token()));
  EXPECT_FALSE(q.TryPut(3)) << "full";

  std::atomic<bool> placed{false};
  // The putter may reach Put before or after the Take below; either way 3 fits only once 1 has
  // left.
  std::jthread putter([&] {
    q.Put(3, never.get_token());
    placed = true;
  });
  EXPECT_EQ(q.Take(never.get_token()), 1);  // frees a slot for the putter
  putter.join();
  EXPECT_TRUE(placed);
  EXPECT_EQ(q.Take(never.get_token()), 2);
  EXPECT_EQ(q.Take(never.get_token()), 3);
}

TEST(BoundedQueue, PutAndTakeWakeOnStop) {
  BoundedQueue<int> full(1);
  BoundedQueue<int> empty(1);
  std::stop_source stop;
  ASSERT_TRUE(full.Put(0, stop.get_token()));
  // Both results start at the opposite of what is expected, so a thread that assigned nothing
  // would fail the checks.
  bool put_result = true;
  std::optional<int> take_result = 5;
  // The latch shows that both threads run, not that they have blocked; a stop that comes before
  // the wait must give the same results.
  std::latch started(2);
  std::jthread putter([&] {
    started.count_down();
    put_result = full.Put(1, stop.get_token());
  });
  std::jthread taker([&] {
    started.count_down();
    take_result = empty.Take(stop.get_token());
  });
  started.wait();
  stop.request_stop();
  putter.join();
  taker.join();
  EXPECT_FALSE(put_result);
  EXPECT_FALSE(take_result.has_value());
  EXPECT_EQ(full.size(), 1u) << "the refused element was not added";
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  for (size_t capacity : {1u, 10u}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    BoundedQueue<int> q(capacity);
    base::testing::ExpectNothingLost(q);
  }
}

}  // namespace
}  // namespace base
