#include "libs/kxamqp/connection_status.h"

#include <gtest/gtest.h>

namespace kxamqp {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionStatus::Clock;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(24 * 365 * 54);
const std::chrono::steady_clock::time_point s0 =
    std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);

// The moment `d` after the start, on both clocks.
ConnectionStatus::Now at(Clock::duration d) { return {t0 + d, s0 + d}; }

TEST(ConnectionStatusTest, FirstFailureThenUpDownAndReconnection) {
  ConnectionStatus status(at(0s));
  EXPECT_EQ(ToJSON(status.Snapshot()).dump(),
            R"({"connected":false,"since":"2023-12-19T00:00:00.000Z","last_error":null})");

  status.AttemptFailed(base::Error::New("connect localhost:1: Connection refused"), t0 + 500ms);
  EXPECT_EQ(status.Snapshot().lastErrorAt, t0 + 500ms);
  EXPECT_FALSE(status.Down(base::Error::New("still refused"), at(1s))) << "never up: nothing lost";
  EXPECT_EQ(status.Snapshot().lastError, "still refused");
  EXPECT_EQ(status.Snapshot().lastErrorAt, t0 + 1s);
  EXPECT_FALSE(status.Up(at(2s))) << "the first success is no reconnection";

  ConnectionState up = status.Snapshot();
  EXPECT_TRUE(up.connected);
  EXPECT_EQ(up.since, t0 + 2s);
  EXPECT_EQ(up.lastSuccess, t0 + 2s);
  EXPECT_EQ(up.lastError, "still refused") << "the last error stays for /infoz";

  EXPECT_TRUE(status.Down(base::Error::New("max timeouts hit"), at(10s)));
  EXPECT_FALSE(status.Down(base::Error::New("again"), at(11s))) << "lost once";
  EXPECT_EQ(status.Snapshot().since, t0 + 10s);
  EXPECT_TRUE(status.Up(at(20s)));
  EXPECT_EQ(ToJSON(status.Snapshot()).dump(),
            R"({"connected":true,"since":"2023-12-19T00:00:20.000Z","last_error":"again"})");
}

TEST(ConnectionStatusTest, WarningsWhileDownAtMostOncePerInterval) {
  ConnectionStatus status(at(0s));
  struct Step {
    Clock::duration at;
    bool due;
  } steps[] = {{0s, false}, {59s, false}, {60s, true}, {61s, false}, {119s, false}, {120s, true}};
  for (const auto& s : steps) EXPECT_EQ(status.WarningDue(s0 + s.at), s.due) << s.at.count();

  status.Up(at(130s));
  EXPECT_FALSE(status.WarningDue(s0 + 300s)) << "no warning while up";
  ASSERT_TRUE(status.Down(base::Error::New("lost"), at(400s)));
  EXPECT_FALSE(status.WarningDue(s0 + 459s)) << "the loss itself was the warning";
  EXPECT_TRUE(status.WarningDue(s0 + 460s));

  // The wall clock stepped back an hour at the next loss: the interval
  // runs on steady time all the same.
  status.Up(at(500s));
  ASSERT_TRUE(status.Down(base::Error::New("lost again"), {t0 - 1h, s0 + 600s}));
  EXPECT_FALSE(status.WarningDue(s0 + 659s));
  EXPECT_TRUE(status.WarningDue(s0 + 660s));
}

}  // namespace
}  // namespace kxamqp
