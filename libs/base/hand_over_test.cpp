/*
 * Exercises the hand-over between real threads: an offer left for a later taker, an element given
 * to a waiting taker, and stops on either side. The tests poll size() or waitingTakers() to learn
 * that the other thread has reached its wait before they act, and join it before reading what it
 * wrote.
 */
#include "libs/base/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "libs/base/testing/producers_consumers.h"
#include "libs/base/testing/wait_until.h"

namespace base {
namespace {

TEST(HandOver, PutWaitsUntilATakerTakesTheOffer) {
  HandOver<int> q;
  std::stop_source never;
  // A refused TryPut leaves no offer behind, so the size polled below can only come from Put.
  EXPECT_FALSE(q.TryPut(1)) << "no taker waits";
  std::atomic<bool> put_returned{false};
  std::jthread putter([&] {
    EXPECT_TRUE(q.Put(42, never.get_token()));
    put_returned = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return q.size() != 0; }, std::chrono::seconds(10)));
  // The offer is visible and nobody took it: Put cannot have returned.
  EXPECT_FALSE(put_returned.load());
  EXPECT_EQ(q.Take(never.get_token()), 42);
  // Take can return before the putter has stored its flag, so the flag is read only after the
  // join.
  putter.join();
  EXPECT_TRUE(put_returned);
  EXPECT_EQ(q.size(), 0u);
}

TEST(HandOver, HandOverToAWaitingTakerIsKeptEvenIfItsStopFollows) {
  for (bool try_put : {false, true}) {
    HandOver<int> q;
    std::stop_source stop;
    std::optional<int> got;
    std::jthread taker([&] { got = q.Take(stop.get_token()); });
    ASSERT_TRUE(
        testing::WaitUntil([&] { return q.waitingTakers() != 0; }, std::chrono::seconds(10)));
    // The taker waits: Put gives the element to it and returns at once,
    // before the taker has run.
    if (try_put) {
      EXPECT_TRUE(q.TryPut(7));
    } else {
      // A default stop token can never be stopped, so Put can return here only by handing the
      // element over.
      EXPECT_TRUE(q.Put(7, std::stop_token()));
    }
    // The element already sits in the taker's own slot, so the stop cannot make Take return empty.
    stop.request_stop();
    taker.join();
    EXPECT_EQ(got, 7) << (try_put ? "TryPut" : "Put");
    EXPECT_EQ(q.waitingTakers(), 0u);
  }
}

TEST(HandOver, StoppedTakerLeavesTheLine) {
  HandOver<int> q;
  std::stop_source stop;
  std::jthread first([&] { EXPECT_FALSE(q.Take(stop.get_token()).has_value()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return q.waitingTakers() != 0; }, std::chrono::seconds(10)));
  stop.request_stop();
  first.join();
  EXPECT_EQ(q.waitingTakers(), 0u);
  // Would succeed if the stopped taker were still linked in the line, since TryPut gives to the
  // first waiter it finds.
  EXPECT_FALSE(q.TryPut(1)) << "the stopped taker must not be handed anything";
  EXPECT_FALSE(q.TakeFor(std::chrono::milliseconds(1), std::stop_token()).has_value());
  EXPECT_EQ(q.waitingTakers(), 0u) << "a timed-out taker leaves the line too";
}

TEST(HandOver, WithdrawsTheOfferOnStop) {
  HandOver<int> q;
  std::stop_source stop;
  // Starts as true so that the false expected below must come from Put.
  bool result = true;
  std::jthread putter([&] { result = q.Put(1, stop.get_token()); });
  // Wait until the offer is visible, then stop without taking it.
  ASSERT_TRUE(testing::WaitUntil([&] { return q.size() != 0; }, std::chrono::seconds(10)));
  stop.request_stop();
  putter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(q.size(), 0u);
  // Finding nothing within the timeout shows that the withdrawn element cannot reach a later
  // taker.
  EXPECT_FALSE(q.TakeFor(std::chrono::milliseconds(1), std::stop_token()).has_value());
}

TEST(HandOver, ManyProducersAndConsumersLoseNothing) {
  HandOver<int> q;
  base::testing::ExpectNothingLost(q);
}

}  // namespace
}  // namespace base
