/*
 * Runs tasks on threads of their own, joins them in batches and offers waits that a stop token
 * ends. Go and Wait share the thread list under mu_, while the sleeps pass on to RealClock.
 */
#include "libs/base/stop_scope.h"

#include <condition_variable>

#include "libs/base/clock.h"

namespace base {

void TaskGroup::Go(std::stop_token token, std::function<void(std::stop_token)> task) {
  MutexLock lock(mu_);
  threads_.emplace_back([token = std::move(token), task = std::move(task)] { task(token); });
}

void TaskGroup::Wait() {
  for (;;) {
    // The joins happen outside the lock because a running task may call Go, which takes mu_; the
    // next round picks up what it added.
    std::vector<std::jthread> batch;
    {
      MutexLock lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

bool SleepUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
  return RealClock().SleepUntil(deadline, stop);
}

bool SleepFor(const std::stop_token& stop, std::chrono::steady_clock::duration duration) {
  return RealClock().SleepFor(duration, stop);
}

void WaitForStop(const std::stop_token& stop) {
  // With no stop possible, the wait below would never end, as its predicate is always false.
  if (!stop.stop_possible()) return;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace base
