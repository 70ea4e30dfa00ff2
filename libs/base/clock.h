// Clock: where every component reads the time and waits for it, so that
// tests can drive time by hand (libs/base/testing/test_clock.h) instead of
// sleeping and racing the machine.
//
// Steady time measures intervals and schedules waits; system time only
// stamps what leaves the process (messages, logs, files). SleepUntil wakes
// at its deadline or at once when the stop token is stopped; WaitUntil is
// the timed wait on a condition variable, with the deadline on this clock.
//
// Components take a `base::Clock&` (or a pointer that defaults to
// RealClock()); the clock must outlive them. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "libs/base/mutex.h"

namespace base {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual SteadyTime SteadyNow() const = 0;
  virtual SystemTime SystemNow() const = 0;
  // Blocks until SteadyNow() has reached `deadline` (true) or `stop` is
  // requested (false; checked first, so a stopped token never sleeps).
  virtual bool SleepUntil(SteadyTime deadline, const std::stop_token& stop) const = 0;

  // Waits on `cv` under `lock` until `done` holds or SteadyNow() has
  // reached `deadline`, and returns the last value of `done`. `done` runs
  // with the lock held; whoever makes it true notifies `cv` under the lock.
  virtual bool WaitUntil(MutexLock& lock, CondVar& cv, SteadyTime deadline,
                         const std::function<bool()>& done) const = 0;

  // SleepUntil(SteadyNow() + pause, stop).
  bool SleepFor(std::chrono::steady_clock::duration pause, const std::stop_token& stop) const {
    return SleepUntil(SteadyNow() + pause, stop);
  }
};

// The process's clock: std::chrono's steady and system clocks.
Clock& RealClock();

}  // namespace base
