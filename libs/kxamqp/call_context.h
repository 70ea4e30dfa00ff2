// CallContext: the stop signal and optional deadline under which one call
// runs (a send, a link open, a dial).
//
// Waits that take a CallContext end early with ErrCanceled when the stop
// token is stopped and with ErrDeadlineExceeded when the deadline passes;
// callers test for these two values to tell a cancellation from a time-out.
// A CallContext is a small value; copies are independent and thread-safe to
// read.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "libs/base/duration.h"
#include "libs/base/error.h"

namespace kxamqp {

// "context canceled": the caller's stop signal ended the wait.
extern const base::Error ErrCanceled;
// "context deadline exceeded": the call's deadline passed.
extern const base::Error ErrDeadlineExceeded;

struct CallContext {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop;
  std::optional<Clock::time_point> deadline;

  // A context that is never stopped and has no deadline.
  static CallContext Background() { return {}; }

  // The same stop signal with a deadline no later than now + timeout.
  CallContext WithTimeout(base::Duration timeout) const;

  // ErrCanceled or ErrDeadlineExceeded when the call should end, else none.
  base::Status Err() const;
};

}  // namespace kxamqp
