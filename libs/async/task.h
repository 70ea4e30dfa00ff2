// Task: one job that a runner (PeriodicTask) executes again and again.
//
// Run is called from one thread at a time, never concurrently with itself;
// Stop is called once, after the last Run, when the runner ends. Run must
// return soon after `stop` is requested.
#pragma once

#include <stop_token>

#include "libs/base/error.h"

namespace async {

class Task {
 public:
  virtual ~Task() = default;
  // One execution of the job.
  virtual base::Status Run(std::stop_token stop) = 0;
  // Called once when the runner ends.
  virtual void Stop() = 0;
};

}  // namespace async
