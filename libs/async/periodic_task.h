// PeriodicTask: runs a Task every `Interval` on a thread of its own until the
// stop signal, and keeps a failure that repeats with the same text from
// flooding the log (logged on its 1st occurrence, then once every
// maxLogLines + 1 runs: 1, 62, 123, ... for 60).
//
// Ticks follow a fixed grid from Start; ticks that fall due while a run is
// still going are not queued beyond one.
//
// The caller guarantees Interval > 0 (a non-positive interval is refused with
// an error log by Start). Start is called once. previousError and logCounter
// are touched only by the runner thread (and by the caller's thread during
// StartImmediately, before the runner exists); nothing else is shared.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "libs/async/task.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/queue.h"
#include "libs/base/stop_scope.h"

namespace async {

// How a PeriodicTask starts and logs; the defaults suit most tasks:
//   NewPeriodicTask("name", task, 1min, {.startImmediately = true});
struct PeriodicTaskOptions {
  // When set, Start first takes one value from it (it must outlive that wait).
  base::BoundedQueue<bool>* preSetupDone = nullptr;
  // Start only logs that the task is disabled.
  bool disabled = false;
  // Start runs the task once in the caller's thread before the first tick.
  bool startImmediately = false;
  // A repeated failure is logged once every maxLogLines + 1 runs.
  int maxLogLines = 60;
  // Where the ticks are read and waited for; RealClock() when null.
  base::Clock* clock = nullptr;
};

class PeriodicTask : public std::enable_shared_from_this<PeriodicTask> {
 public:
  using Clock = std::chrono::steady_clock;  // the type of Interval

  PeriodicTask(std::string name, std::shared_ptr<Task> task, Clock::duration interval,
               PeriodicTaskOptions options);

  // Waits for the pre-setup value (if any), then runs immediately (if asked)
  // in the caller's thread and starts the runner thread in `scope`. Returns
  // once the runner runs, or at once when disabled or when the scope stops
  // while waiting for the pre-setup value.
  void Start(base::StopScope& scope);

  // One run with the logging rule above.
  void runAndHandleError(std::stop_token stop);

  const std::string& Name() const { return name_; }
  Clock::duration Interval() const { return interval_; }
  bool Disabled() const { return disabled_; }
  bool StartImmediately() const { return startImmediately_; }

 private:
  void runLoop(std::stop_token stop, Clock::time_point start);

  std::string name_;
  std::shared_ptr<Task> task_;
  Clock::duration interval_;
  base::BoundedQueue<bool>* preSetupDone_;
  bool disabled_;
  bool startImmediately_;
  std::optional<base::Error> previousError_;
  int logCounter_ = 0;
  int maxLogLines_;
  base::Clock& clock_;
};

std::shared_ptr<PeriodicTask> NewPeriodicTask(std::string name, std::shared_ptr<Task> task,
                                              PeriodicTask::Clock::duration interval,
                                              PeriodicTaskOptions options = {});

}  // namespace async
