// StopScope: a cancellation signal plus the group of tasks that run under it.
//
// Go() starts a task on a std::jthread that receives the scope's stop token;
// Stop() requests the stop; Wait() joins every task started so far. Shutdown
// is Stop() then Wait(). A task must return soon after its token is stopped.
// All operations are thread-safe; Wait() must not be called from a task of
// the same scope.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/mutex.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts `task(token)` on a thread of its own, counted in this group.
  void Go(std::stop_token token, std::function<void(std::stop_token)> task) EXCLUDES(mu_);
  // Joins every task started so far (and any started while waiting).
  void Wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

class StopScope {
 public:
  StopScope() = default;
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  ~StopScope() {
    Stop();
    Wait();
  }

  std::stop_token token() const { return source_.get_token(); }
  bool stop_requested() const { return source_.stop_requested(); }
  TaskGroup& group() { return group_; }

  void Go(std::function<void(std::stop_token)> task) { group_.Go(token(), std::move(task)); }
  void Stop() { source_.request_stop(); }
  void Wait() { group_.Wait(); }

 private:
  std::stop_source source_;
  TaskGroup group_;
};

// Waits until `deadline` or until `stop` is requested; true when the
// deadline came first. SleepFor waits `duration` from now. Both on
// RealClock(); a component that waits takes a Clock (clock.h) instead.
bool SleepUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline);
bool SleepFor(const std::stop_token& stop, std::chrono::steady_clock::duration duration);
// Waits until `stop` is requested (at once when it never can be).
void WaitForStop(const std::stop_token& stop);

}  // namespace base
