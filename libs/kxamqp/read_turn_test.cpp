#include "libs/kxamqp/read_turn.h"

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;

// True when `c` holds an offered turn (taking it back).
bool offered(Completion& c) { return c.TakeBackTurn(); }

TEST(ReadTurnTest, OneReaderAndTheTurnGoesToTheFirstUnsettledWaiter) {
  ReadTurn turn;
  auto reader = std::make_shared<Completion>();
  auto settled = std::make_shared<Completion>();
  auto waiting = std::make_shared<Completion>();
  ASSERT_TRUE(turn.TakeOrQueue(reader));
  EXPECT_FALSE(turn.TakeOrQueue(settled));
  EXPECT_FALSE(turn.TakeOrQueue(waiting));
  settled->Complete({});  // the reader settled it: it needs no turn
  turn.Release(/*wasReading=*/true, /*callerActivity=*/true);
  EXPECT_FALSE(offered(*settled));
  EXPECT_TRUE(offered(*waiting));

  // The turn taken back by a waiter that left passes to no one else: the
  // queue is empty, so the next caller takes it at once.
  turn.Release(/*wasReading=*/false, /*callerActivity=*/true);
  EXPECT_TRUE(turn.TakeOrQueue(std::make_shared<Completion>()));
}

TEST(ReadTurnTest, BackgroundReadsOnlyAfterAQuietSpellWithNoOneWaiting) {
  base::testing::TestClock clock;
  ReadTurn turn(clock);
  ReadTurn::TimePoint quietUntil;
  ASSERT_TRUE(turn.TakeForBackground(quietUntil)) << "no caller ever read";
  EXPECT_FALSE(turn.TakeOrQueue(std::make_shared<Completion>()))
      << "the background reader has the turn";
  turn.Release(/*wasReading=*/true, /*callerActivity=*/false);

  auto caller = std::make_shared<Completion>();
  ASSERT_TRUE(turn.TakeOrQueue(caller));
  const auto released = clock.SteadyNow();
  turn.Release(/*wasReading=*/true, /*callerActivity=*/true);
  // A caller has just read: the background reader waits for a quiet spell.
  if (turn.TakeForBackground(quietUntil))
    turn.Release(/*wasReading=*/true, /*callerActivity=*/false);
  EXPECT_EQ(quietUntil, released + ReadTurn::kQuietBeforeBackgroundRead);
  clock.Advance(ReadTurn::kQuietBeforeBackgroundRead - 1ms);
  EXPECT_FALSE(turn.TakeForBackground(quietUntil)) << "the quiet spell has not passed";
  clock.Advance(1ms);

  auto reading = std::make_shared<Completion>();
  auto queued = std::make_shared<Completion>();
  ASSERT_TRUE(turn.TakeOrQueue(reading));
  ASSERT_FALSE(turn.TakeOrQueue(queued));
  turn.Release(/*wasReading=*/true, /*callerActivity=*/false);  // offered to `queued`
  EXPECT_TRUE(offered(*queued));
  // The quiet spell has passed and no one waits or reads: the background
  // reader may take the turn.
  EXPECT_TRUE(turn.TakeForBackground(quietUntil));
}

}  // namespace
}  // namespace kxamqp
