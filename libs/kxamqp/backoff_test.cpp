// The reconnection pauses on their own: ceilings, spread, and what they do
// to a fleet whose broker restarts.
#include "libs/kxamqp/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace kxamqp {
namespace {

using namespace std::chrono_literals;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Backoff, CeilingsDoubleFromHalfASecondToTheCap) {
  struct Case {
    base::Duration cap;
    std::vector<base::Duration> want;
  };
  const Case cases[] = {
      {30s, {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {5s, {500ms, 1s, 2s, 4s, 5s, 5s}},
      {100ms, {500ms, 500ms}},  // a cap below the first pause: the first pause
  };
  for (const auto& c : cases) {
    Backoff backoff({.cap = c.cap, .seed = 1});
    for (uint32_t n = 0; n < c.want.size(); ++n) {
      EXPECT_EQ(backoff.Ceiling(n), c.want[n]) << "cap " << seconds(c.cap) << " n " << n;
    }
    EXPECT_EQ(backoff.Ceiling(1000), c.want.back());
  }
  // Never above the time down so far, never below the first pause.
  Backoff backoff({.cap = 30s, .seed = 1});
  EXPECT_EQ(backoff.Ceiling(6, 3s), 1500ms);
  EXPECT_EQ(backoff.Ceiling(6, 100ms), 500ms);
  EXPECT_EQ(backoff.Ceiling(2, 10s), 2s);
  EXPECT_EQ(backoff.Ceiling(6, 20s), 10s);
  for (int i = 0; i < 100; ++i) EXPECT_LE(backoff.Next(3s), 3s);
}

// Full jitter: each pause uniform in [0, ceiling]; the spread is checked by
// its quantiles, and Reset starts the sequence again.
TEST(Backoff, PausesAreSpreadUniformlyUpToTheirCeiling) {
  constexpr int kRuns = 4000;
  constexpr uint32_t kSteps = 8;
  std::vector<std::vector<double>> drawn(kSteps);
  Backoff backoff({.cap = 30s, .seed = 42});
  for (int run = 0; run < kRuns; ++run) {
    backoff.Reset();
    for (uint32_t n = 0; n < kSteps; ++n) {
      const base::Duration pause = backoff.Next();
      ASSERT_GE(pause, base::Duration::zero());
      ASSERT_LE(pause, backoff.Ceiling(n));
      drawn[n].push_back(seconds(pause) / seconds(backoff.Ceiling(n)));
    }
  }
  for (uint32_t n = 0; n < kSteps; ++n) {
    auto& v = drawn[n];
    std::sort(v.begin(), v.end());
    const double p10 = v[v.size() / 10], p50 = v[v.size() / 2], p90 = v[v.size() * 9 / 10];
    std::printf("pause %u (ceiling %.1f s): p10 %.3f, p50 %.3f, p90 %.3f of the ceiling\n", n,
                seconds(backoff.Ceiling(n)), p10, p50, p90);
    EXPECT_NEAR(p10, 0.1, 0.03) << "pause " << n;
    EXPECT_NEAR(p50, 0.5, 0.03) << "pause " << n;
    EXPECT_NEAR(p90, 0.9, 0.03) << "pause " << n;
  }
}

TEST(Backoff, DifferentSeedsDrawDifferentPauses) {
  Backoff a({.seed = 1}), b({.seed = 2});
  int same = 0;
  for (int i = 0; i < 20; ++i) {
    a.Reset();
    b.Reset();
    same += a.Next() == b.Next() ? 1 : 0;
  }
  EXPECT_LT(same, 5);
}

// 200 instances lose their broker at the same moment; it accepts again
// after an outage. Each notices the loss within its 0.5 s watch interval,
// pauses, and retries with its own pauses until an attempt falls after the
// restart. No 100 ms window may hold more than 10 % of the attempts, and
// after an outage of up to 30 s the last instance is back within 15 s of
// the broker (a pause is never longer than half the time down so far).
// After a longer outage the cap bounds the delay instead.
TEST(Backoff, AFleetSpreadsItsAttemptsAfterABrokerRestart) {
  constexpr int kInstances = 200;
  struct Case {
    double outage;  // seconds until the broker accepts again
    base::Duration cap;
    bool backWithin15s;
  };
  const Case cases[] = {
      {2.0, 30s, true},  {5.0, 30s, true},  {10.0, 30s, true},  {15.0, 30s, true},
      {20.0, 30s, true}, {30.0, 30s, true}, {60.0, 30s, false}, {60.0, 8s, true},
  };
  for (const auto& c : cases) {
    std::map<int64_t, int> perWindow;  // 100 ms window -> attempts
    int attempts = 0;
    std::vector<double> back;
    std::mt19937_64 phase(7);
    std::uniform_real_distribution<double> watch(0, 0.5);
    for (int i = 0; i < kInstances; ++i) {
      Backoff backoff({.cap = c.cap, .seed = static_cast<uint64_t>(1000 + i)});
      auto downFor = [](double t) {
        return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t));
      };
      double t = watch(phase);
      t += seconds(backoff.Next(downFor(t)));
      for (;;) {
        ++attempts;
        ++perWindow[static_cast<int64_t>(t * 10)];
        if (t >= c.outage) break;
        t += seconds(backoff.Next(downFor(t)));
      }
      back.push_back(t - c.outage);
    }
    std::sort(back.begin(), back.end());
    int worst = 0;
    for (const auto& [window, count] : perWindow) worst = std::max(worst, count);
    const double worstShare = static_cast<double>(worst) / attempts;
    std::printf(
        "outage %4.1f s, cap %2.0f s: %4d attempts, worst 100 ms window %4.1f %%, back after "
        "the broker: median %4.1f s, p90 %4.1f s, last %4.1f s\n",
        c.outage, seconds(c.cap), attempts, worstShare * 100, back[back.size() / 2],
        back[back.size() * 9 / 10], back.back());
    EXPECT_LE(worstShare, 0.10) << "outage " << c.outage;
    if (c.backWithin15s) {
      EXPECT_LE(back.back(), 15.0) << "outage " << c.outage;
    }
  }
}

}  // namespace
}  // namespace kxamqp
