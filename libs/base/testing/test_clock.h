// TestClock: a Clock whose time moves only when a test advances it. Steady
// and system time start at fixed points and move together; sleepers wake
// when Advance passes their deadline, or when their stop is requested. A
// WaitUntil on a caller's condition variable ends when its condition holds
// or when the clock has been advanced past its deadline; it looks at both at
// each notify and every millisecond of real time, so that a notify that
// meets the end of a look is not lost.
//
//   base::testing::TestClock clock;
//   PeriodicTask task({.clock = &clock, ...});
//   clock.WaitForSleepers(1);      // the task waits for its next run
//   clock.Advance(10s);            // ... and runs now
//
// Where several threads wait on the clock, WaitForDeadline waits for the
// one whose deadline a test knows.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

#include "libs/base/clock.h"
#include "libs/base/testing/wait_until.h"

namespace base::testing {

class TestClock final : public Clock {
 public:
  // System time starts at 2026-01-01T00:00:00Z unless given.
  explicit TestClock(SystemTime systemStart = SystemTime(std::chrono::seconds(1767225600)))
      : systemStart_(systemStart) {}

  SteadyTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return kSteadyStart + elapsed_;
  }
  SystemTime SystemNow() const override {
    std::lock_guard lock(mu_);
    return systemStart_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
  }

  bool SleepUntil(SteadyTime deadline, const std::stop_token& stop) const override {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    const auto entry = deadlines_.insert(deadline);
    sleepersChanged_.notify_all();
    const bool reached =
        advanced_.wait(lock, stop, [&] { return kSteadyStart + elapsed_ >= deadline; });
    deadlines_.erase(entry);
    sleepersChanged_.notify_all();
    return reached;
  }

  // Counted as a sleeper until `deadline` while it waits.
  bool WaitUntil(MutexLock& lock, CondVar& cv, SteadyTime deadline,
                 const std::function<bool()>& done) const override {
    constexpr auto kLook = std::chrono::milliseconds(1);
    if (done()) return true;
    const auto entry = enter(deadline);
    bool holds = false;
    while (!(holds = done()) && SteadyNow() < deadline) {
      (void)cv.WaitUntil(lock, std::chrono::steady_clock::now() + kLook);
    }
    leave(entry);
    return holds;
  }

  // Moves both times forward by `step` and wakes the sleepers it reaches.
  void Advance(std::chrono::steady_clock::duration step) {
    {
      std::lock_guard lock(mu_);
      elapsed_ += step;
    }
    advanced_.notify_all();
  }

  // The number of threads in SleepUntil or WaitUntil right now.
  size_t Sleepers() const {
    std::lock_guard lock(mu_);
    return deadlines_.size();
  }

  // Waits (in real time, at most `timeout`) until at least `count` threads
  // sleep on this clock; a test calls it before Advance so that the step
  // reaches a sleeper that has really started waiting.
  bool WaitForSleepers(size_t count,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return sleepersChanged_.wait_for(lock, timeout, [&] { return deadlines_.size() >= count; });
  }

  // Waits (in real time, at most `timeout`) until a thread sleeps until
  // exactly `deadline`.
  bool WaitForDeadline(SteadyTime deadline,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return sleepersChanged_.wait_for(lock, timeout, [&] { return deadlines_.contains(deadline); });
  }

 private:
  using Deadlines = std::multiset<SteadyTime>;

  Deadlines::iterator enter(SteadyTime deadline) const {
    std::lock_guard lock(mu_);
    const auto entry = deadlines_.insert(deadline);
    sleepersChanged_.notify_all();
    return entry;
  }
  void leave(Deadlines::iterator entry) const {
    std::lock_guard lock(mu_);
    deadlines_.erase(entry);
    sleepersChanged_.notify_all();
  }

  static constexpr SteadyTime kSteadyStart = SteadyTime(std::chrono::hours(1000));

  const SystemTime systemStart_;
  mutable std::mutex mu_;  // guards elapsed_ and deadlines_
  mutable std::condition_variable_any advanced_;
  mutable std::condition_variable sleepersChanged_;
  std::chrono::steady_clock::duration elapsed_{0};
  mutable Deadlines deadlines_;  // of the threads sleeping right now
};

}  // namespace base::testing
