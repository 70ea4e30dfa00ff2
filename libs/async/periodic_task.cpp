/*
 * Runs a task on a fixed time grid in a thread of a stop scope and thins out repeated failure
 * logs. Start passes its gates in order, may run the task once in the caller's thread, then hands
 * runLoop to the scope. Both routes go through runAndHandleError, whose error memory has no lock:
 * the immediate run is over before the runner starts.
 */
#include "libs/async/periodic_task.h"

#include "libs/base/stop_scope.h"
#include "libs/logging/logging.h"

namespace async {

PeriodicTask::PeriodicTask(std::string name, std::shared_ptr<Task> task, Clock::duration interval,
                           PeriodicTaskOptions options)
    : name_(std::move(name)),
      task_(std::move(task)),
      interval_(interval),
      preSetupDone_(options.preSetupDone),
      disabled_(options.disabled),
      startImmediately_(options.startImmediately),
      maxLogLines_(options.maxLogLines),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()) {}

std::shared_ptr<PeriodicTask> NewPeriodicTask(std::string name, std::shared_ptr<Task> task,
                                              PeriodicTask::Clock::duration interval,
                                              PeriodicTaskOptions options) {
  return std::make_shared<PeriodicTask>(std::move(name), std::move(task), interval, options);
}

void PeriodicTask::Start(base::StopScope& scope) {
  const std::stop_token stop = scope.token();
  if (preSetupDone_ != nullptr && !preSetupDone_->Take(stop)) {
    logging::Debug("{} periodic task not started: stopped before pre-setup was done", name_);
    return;
  }
  if (disabled_) {
    logging::Info("Attempted to start disabled periodic task {}", name_);
    return;
  }
  if (interval_ <= Clock::duration::zero() || task_ == nullptr) {
    logging::Error("{} periodic task not started: it needs a task and a positive interval", name_);
    return;
  }
  // The grid origin is read before the immediate run, so that run does not shift the ticks: after
  // a 30 ms run, a 100 ms interval leaves 70 ms to wait.
  const auto start = clock_.SteadyNow();
  if (startImmediately_) runAndHandleError(stop);
  scope.Go(
      [self = shared_from_this(), start](std::stop_token token) { self->runLoop(token, start); });
}

void PeriodicTask::runLoop(std::stop_token stop, Clock::time_point start) {
  logging::Debug("{} periodic task started", name_);
  // The first grid point strictly after `t`.
  auto nextTick = [&](Clock::time_point t) {
    // The division drops the fraction: 250 ms after start with a 100 ms interval gives 250 / 100 +
    // 1 = 3, so 300 ms. A `t` on the grid moves a whole step.
    return start + ((t - start) / interval_ + 1) * interval_;
  };
  auto waitUntil = [&](Clock::time_point deadline) { return clock_.SleepUntil(deadline, stop); };
  Clock::time_point taken = nextTick(start);
  bool running = waitUntil(taken);
  while (running) {
    runAndHandleError(stop);
    if (stop.stop_requested()) break;
    const auto end = clock_.SteadyNow();
    const auto due = nextTick(taken);
    if (due <= end) {
      // nextTick(end) then skips the other missed ticks.
      taken = end;  // one tick fell due during the run: it is taken at once
    } else {
      taken = due;
      running = waitUntil(due);
    }
  }
  task_->Stop();
  logging::Debug("{} periodic task stopped", name_);
}

void PeriodicTask::runAndHandleError(std::stop_token stop) {
  base::Status result;
  try {
    result = task_->Run(stop);
  } catch (const std::exception& e) {
    result = base::Fail(std::string("task threw: ") + e.what());
  } catch (...) {
    result = base::Fail("task threw an unknown exception");
  }
  if (result) {
    previousError_.reset();
    logCounter_ = 0;
    return;
  }
  const base::Error& err = result.error();
  // With maxLogLines_ 2 and one text, run 1 logs, runs 2 and 3 raise the counter to 2, and run 4
  // logs again.
  if (previousError_ && previousError_->Text() == err.Text() && logCounter_ < maxLogLines_) {
    ++logCounter_;
    return;
  }
  previousError_ = err;
  logCounter_ = 0;
  logging::WithError(err).Warning("Failed to complete periodic task {}", name_);
}

}  // namespace async
