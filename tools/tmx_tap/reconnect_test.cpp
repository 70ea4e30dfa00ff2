// The pauses of the tap's connection loop, on a test clock: a session
// scripted to end lost, failed or done, and the times it was started at.
#include "tools/tmx_tap/reconnect.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/mutex.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"

namespace tap {
namespace {

using namespace std::chrono_literals;
using Ends = std::vector<SessionEnd>;
constexpr SessionEnd kDone = SessionEnd::kDone;
constexpr SessionEnd kLost = SessionEnd::kLost;
constexpr SessionEnd kFailed = SessionEnd::kFailed;

// Runs the loop on a thread of its own over a scripted list of session
// ends (kDone once the script is used up), noting when each session began
// and each pause the loop announced, in seconds of the test clock.
class Loop {
 public:
  explicit Loop(Ends script) : script_(std::move(script)) {}

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      ReconnectParams params{
          .clock = &clock_,
          .firstPause = 1s,
          .longestPause = 8s,
          .session = [this] { return next(); },
          .announce =
              [this](std::chrono::steady_clock::duration pause) {
                base::MutexLock lock(mu_);
                announced_.push_back(
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count());
              }};
      result_ = RunSessions(params, stop);
      finished_ = true;
    });
  }

  // Lets the loop run until it has begun `n` sessions: each time it waits,
  // the clock moves on by exactly the pause it announced.
  void RunUntilSession(size_t n) {
    for (size_t k = 1; k < n; ++k) {
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] { return announced().size() == k && clock_.Sleepers() == 1; }, 30s))
          << "the loop does not wait after session " << k;
      clock_.Advance(std::chrono::seconds(announced().back()));
      ASSERT_TRUE(base::testing::WaitUntil([&] { return started().size() == k + 1; }, 30s))
          << "session " << k + 1 << " does not begin after the announced pause";
    }
  }

  std::vector<int64_t> started() {
    base::MutexLock lock(mu_);
    return started_;
  }
  std::vector<int64_t> announced() {
    base::MutexLock lock(mu_);
    return announced_;
  }

  base::testing::TestClock clock_;
  std::atomic<bool> finished_{false};
  SessionEnd result_ = kDone;  // read once finished_

 private:
  SessionEnd next() {
    base::MutexLock lock(mu_);
    const auto since = clock_.SteadyNow().time_since_epoch() - start_;
    started_.push_back(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    return started_.size() <= script_.size() ? script_[started_.size() - 1] : kDone;
  }

  const Ends script_;
  const std::chrono::steady_clock::duration start_ = clock_.SteadyNow().time_since_epoch();
  base::Mutex mu_;
  std::vector<int64_t> started_ GUARDED_BY(mu_);
  std::vector<int64_t> announced_ GUARDED_BY(mu_);

 public:
  std::jthread thread_;  // last: joined before the members above go
};

TEST(TapReconnectTest, PausesDoubleWhileTheBrokerStaysAwayAndStartAgainAfterALoss) {
  struct Case {
    const char* name;
    Ends script;
    std::vector<int64_t> started;  // seconds
    SessionEnd result;
  };
  const std::vector<Case> cases = {
      {"a session that ends on purpose ends the loop", {kDone}, {0}, kDone},
      {"a first session that fails ends the loop at once", {kFailed}, {0}, kFailed},
      {"lost, then back", {kLost, kDone}, {0, 1}, kDone},
      {"lost, then away for a while: 1, 2, 4, 8, 8 s",
       {kLost, kFailed, kFailed, kFailed, kFailed, kDone},
       {0, 1, 3, 7, 15, 23},
       kDone},
      {"a second loss starts again at 1 s",
       {kLost, kFailed, kFailed, kLost, kFailed, kDone},
       {0, 1, 3, 7, 8, 10},
       kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(c.script);
    loop.Start();
    loop.RunUntilSession(c.started.size());
    ASSERT_TRUE(base::testing::WaitUntil([&] { return loop.finished_.load(); }, 30s));
    EXPECT_EQ(loop.started(), c.started);
    EXPECT_EQ(loop.result_, c.result);
    std::vector<int64_t> pauses;
    for (size_t i = 1; i < c.started.size(); ++i) pauses.push_back(c.started[i] - c.started[i - 1]);
    EXPECT_EQ(loop.announced(), pauses) << "the pauses said on standard error";
  }
}

TEST(TapReconnectTest, AStopEndsThePauseAtOnce) {
  Loop loop({kLost, kFailed});
  loop.Start();
  ASSERT_TRUE(loop.clock_.WaitForSleepers(1));
  loop.thread_.request_stop();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return loop.finished_.load(); }, 30s))
      << "the loop still waits although the test clock did not move";
  EXPECT_EQ(loop.started().size(), 1u);
  EXPECT_EQ(loop.result_, kDone);
}

}  // namespace
}  // namespace tap
