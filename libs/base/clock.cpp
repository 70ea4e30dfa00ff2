/*
 * Implements the process clock on the standard steady and system clocks, with waits that block on
 * condition variables.
 */
#include "libs/base/clock.h"

#include <condition_variable>
#include <mutex>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(SteadyTime deadline, const std::stop_token& stop) const override {
    if (stop.stop_requested()) return false;
    // A wait of its own per sleeper: nothing but the stop ever notifies it.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait returns false for both the deadline and a stop; the
    // token tells them apart, and a stop seen at the deadline gives false.
    return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }

  bool WaitUntil(MutexLock& lock, CondVar& cv, SteadyTime deadline,
                 const std::function<bool()>& done) const override {
    while (!done()) {
      if (!cv.WaitUntil(lock, deadline)) return done();
    }
    return true;
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
