/*
 * Checks the periodic task's log thinning, its tick grid and its start and stop paths. The logging
 * tests call runAndHandleError directly, without a runner thread. The grid tests share one test
 * clock between the periodic task and a scripted task, so both see the same time and the expected
 * start times are exact. There the order is to wait until the runner sleeps, advance the clock,
 * then wait for the run to be recorded.
 */
#include "libs/async/periodic_task.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/logging/testing/log_capture.h"

namespace async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A task whose results follow a script ("" = success, other text = failure
// with that text; past the end the last entry repeats). It records on its
// test clock when each run started and ended, and can take `runTime` of that
// clock per run to simulate work.
class ScriptedTask : public Task {
 public:
  // The script needs at least one entry, because Run indexes it with size() - 1.
  explicit ScriptedTask(std::vector<std::string> script = {""}) : script_(std::move(script)) {}

  base::Status Run(std::stop_token) override {
    std::unique_lock lock(mu_);
    starts_.push_back(clock.SteadyNow());
    // This run is already in starts_, so size() - 1 is its zero-based number. With a two-entry
    // script the third run takes min(2, 1) = 1, the last entry.
    const size_t i = std::min(starts_.size() - 1, script_.size() - 1);
    const std::string result = script_[i];
    const auto runTime =
        runTimes_.size() > starts_.size() - 1 ? runTimes_[starts_.size() - 1] : 0ms;
    // The lock is dropped while the clock moves, so the test thread can call Runs() or Starts()
    // during the simulated work.
    lock.unlock();
    clock.Advance(runTime);  // simulated work
    lock.lock();
    // The end is recorded before the throw below, so a run that throws still counts for
    // WaitForRuns.
    ends_.push_back(clock.SteadyNow());
    cv_.notify_all();
    if (throws_) throw std::runtime_error("kaboom");
    if (result.empty()) return {};
    return base::Fail(result);
  }
  void Stop() override { stops_.fetch_add(1); }

  size_t Runs() const {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  // Counts ended runs, not started ones, and `limit` is real time, independent of the test clock.
  // Run has yet to return at that point, so the runner may still be handling the result.
  bool WaitForRuns(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ends_.size() >= n; });
  }
  std::vector<Clock::time_point> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<Clock::time_point> Ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }

  base::testing::TestClock clock;
  // Run reads runTimes_ and throws_ on the runner thread while tests set them without a lock, so
  // they must be set before Start. Runs beyond the end of runTimes_ take no time.
  std::vector<std::chrono::milliseconds> runTimes_;
  bool throws_ = false;
  std::atomic<int> stops_{0};

 private:
  std::vector<std::string> script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_;
  std::vector<Clock::time_point> ends_;
};

struct LogRuleCase {
  const char* name;
  std::vector<std::string> script;  // one entry per run
  int maxLogLines;
  std::vector<size_t> loggedRuns;  // 1-based runs whose failure is logged
};

class LogRuleTest : public ::testing::TestWithParam<LogRuleCase> {};

TEST_P(LogRuleTest, LogsFailuresByTheFloodRule) {
  const auto& c = GetParam();
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  auto task = std::make_shared<ScriptedTask>(c.script);
  // Start is not called here, so the one-hour interval plays no part.
  auto periodic = NewPeriodicTask("job", task, 1h, {.maxLogLines = c.maxLogLines});
  std::vector<size_t> logged;
  std::stop_source stop;
  for (size_t run = 1; run <= c.script.size(); ++run) {
    // Comparing the count before and after each run ties a log line to the run that caused it; a
    // total alone would not show which runs logged.
    const size_t before = logs.CountMatching("Failed to complete periodic task job");
    periodic->runAndHandleError(stop.get_token());
    if (logs.CountMatching("Failed to complete periodic task job") > before) logged.push_back(run);
  }
  EXPECT_EQ(logged, c.loggedRuns);
  // The error rides along under the "error" field.
  for (const auto& line : logs.Matching("Failed to complete periodic task job")) {
    EXPECT_NE(line.find("error="), std::string::npos) << line;
    EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
  }
}

std::vector<std::string> repeat(const std::string& text, size_t n) {
  return std::vector<std::string>(n, text);
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In the first case runs 2 to 61 use up the 60 silent repeats, so run 62 logs. In the new-text
// case, with a limit of 2, run 1 logs "a", runs 2 and 3 are silent, run 4 logs "b", and run 5 logs
// because "a" now differs from the remembered "b". With a limit of 0 the test 0 < 0 fails, so no
// repeat is held back.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogRuleTest,
    ::testing::Values(LogRuleCase{"SameTextEvery61Runs", repeat("down", 123), 60, {1, 62, 123}},
                      LogRuleCase{
                          "AlternatingTextsAllLogged", {"a", "b", "a", "b"}, 60, {1, 2, 3, 4}},
                      LogRuleCase{"SuccessClearsMemory", {"a", "", "a"}, 60, {1, 3}},
                      LogRuleCase{"NewTextLoggedAtOnceAndRestartsCount",
                                  concat({repeat("a", 3), {"b"}, repeat("a", 3)}),
                                  2,
                                  {1, 4, 5}},
                      LogRuleCase{"ZeroMaxLogsEveryFailure", repeat("a", 3), 0, {1, 2, 3}},
                      LogRuleCase{"SuccessesNeverLog", repeat("", 5), 60, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The default script means success, but the throw comes first. Both runs fail with the same text,
// "task threw: kaboom", so the second is counted and not logged.
TEST(PeriodicTaskTest, AThrowingTaskCountsAsAFailureAndTheRunnerGoesOn) {
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  auto task = std::make_shared<ScriptedTask>();
  task->throws_ = true;
  auto periodic = NewPeriodicTask("thrower", task, 1h);
  std::stop_source stop;
  periodic->runAndHandleError(stop.get_token());
  periodic->runAndHandleError(stop.get_token());
  EXPECT_EQ(task->Runs(), 2u);
  EXPECT_EQ(logs.CountMatching("Failed to complete periodic task thrower"), 1u);
}

TEST(PeriodicTaskTest, DisabledLogsOnceAndNeverRuns) {
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  auto task = std::make_shared<ScriptedTask>();
  base::StopScope scope;
  // startImmediately is set as well, to show that the disabled check comes before the immediate
  // run. No runner starts, so Stop is not called on the task either.
  auto periodic = NewPeriodicTask("off", task, 10ms, {.disabled = true, .startImmediately = true});
  periodic->Start(scope);
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(task->Runs(), 0u);
  EXPECT_EQ(task->stops_.load(), 0);
  EXPECT_EQ(logs.CountMatching("Attempted to start disabled periodic task off"), 1u);
  EXPECT_EQ(logs.CountMatching("periodic task started"), 0u);
}

TEST(PeriodicTaskTest, FirstRunComesOneIntervalAfterStartThenStopsCleanly) {
  logging::testing::LogCapture logs{{.level = "debug", .format = "text"}};
  auto task = std::make_shared<ScriptedTask>();
  base::testing::TestClock& clock = task->clock;
  base::StopScope scope;
  auto periodic = NewPeriodicTask("tick", task, 100ms, {.clock = &clock});
  // The expected start times rest on this value equalling the origin that Start reads, so the
  // clock must not be advanced in between.
  const auto start = clock.SteadyNow();
  periodic->Start(scope);
  EXPECT_EQ(task->Runs(), 0u);  // nothing ran inside Start
  // Waiting for the sleeper makes sure the runner has reached its timed wait before the clock
  // moves; otherwise a count of 0 at 99 ms could just mean that the thread was late.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(99ms);
  EXPECT_EQ(task->Runs(), 0u) << "a millisecond short of the interval";
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1ms);
  ASSERT_TRUE(task->WaitForRuns(1, 30s));
  // The next runs keep to the grid, one interval apart.
  for (size_t run = 2; run <= 3; ++run) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(100ms);
    ASSERT_TRUE(task->WaitForRuns(run, 30s));
  }
  EXPECT_EQ(task->Starts(),
            (std::vector<Clock::time_point>{start + 100ms, start + 200ms, start + 300ms}));
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(task->stops_.load(), 1);
  EXPECT_EQ(logs.CountMatching("tick periodic task started"), 1u);
  EXPECT_EQ(logs.CountMatching("tick periodic task stopped"), 1u);
}

TEST(PeriodicTaskTest, StartImmediatelyRunsInsideStart) {
  auto task = std::make_shared<ScriptedTask>();
  base::StopScope scope;
  auto periodic = NewPeriodicTask("now", task, 1h, {.startImmediately = true});
  periodic->Start(scope);
  // No wait is needed: the immediate run happens on this thread before Start returns.
  EXPECT_EQ(task->Runs(), 1u);
  scope.Stop();
  scope.Wait();  // the runner wakes on the stop although the hour is not over
  EXPECT_EQ(task->Runs(), 1u);
  EXPECT_EQ(task->stops_.load(), 1);
}

TEST(PeriodicTaskTest, TicksDuringALongRunAreNotQueuedBeyondOne) {
  auto task = std::make_shared<ScriptedTask>();
  base::testing::TestClock& clock = task->clock;
  task->runTimes_ = {500ms};  // the first run spans 2.5 intervals
  base::StopScope scope;
  auto periodic = NewPeriodicTask("slow", task, 200ms, {.clock = &clock});
  const auto start = clock.SteadyNow();
  periodic->Start(scope);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Run 1 moves the clock itself from 200 to 700 ms. The next tick after 200 is 400, already past,
  // so run 2 starts at 700. The tick after 700 is (700 / 200 + 1) * 200 = 800, so the ticks at 400
  // and 600 cost one run between them.
  clock.Advance(200ms);  // the first run: 200 ms to 700 ms
  // The one buffered tick runs right at its end, without a wait ...
  ASSERT_TRUE(task->WaitForRuns(2, 30s));
  // Once the runner sleeps again it has chosen to wait, so the count of 2 below is settled rather
  // than a snapshot taken too early.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(task->Runs(), 2u);
  // ... and the next waits for the grid point (800 ms) instead of catching
  // up further.
  clock.Advance(99ms);
  EXPECT_EQ(task->Runs(), 2u);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1ms);
  ASSERT_TRUE(task->WaitForRuns(3, 30s));
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(task->Starts(),
            (std::vector<Clock::time_point>{start + 200ms, start + 700ms, start + 800ms}));
}

TEST(PeriodicTaskTest, WaitsForPreSetupAndGivesUpOnStop) {
  auto task = std::make_shared<ScriptedTask>();
  // Both blocks share this queue. The first Start takes the only value put in, which leaves the
  // second one nothing to take.
  base::BoundedQueue<bool> ready(1);
  {
    base::StopScope scope;
    auto periodic =
        NewPeriodicTask("gated", task, 1h, {.preSetupDone = &ready, .startImmediately = true});
    // Start blocks until a value arrives, so it needs its own thread; on this one the Put below
    // would never be reached.
    std::jthread starter([&] { periodic->Start(scope); });
    // This holds however the threads interleave, since the immediate run comes after the value is
    // taken and none has been put yet.
    EXPECT_EQ(task->Runs(), 0u);
    ASSERT_TRUE(ready.Put(true, scope.token()));
    starter.join();
    EXPECT_EQ(task->Runs(), 1u);
  }
  {
    base::StopScope scope;
    auto periodic =
        NewPeriodicTask("never", task, 1h, {.preSetupDone = &ready, .startImmediately = true});
    std::jthread starter([&] { periodic->Start(scope); });
    scope.Stop();
    starter.join();  // Start returns without a value and without a run
    scope.Wait();
    // The task is shared with the first block, so the 1 is that block's run and the stopped Start
    // added none.
    EXPECT_EQ(task->Runs(), 1u);
  }
}

}  // namespace
}  // namespace async
