// CallContext: the stop signal and optional deadline under which one call
// runs (a send, a link open, a dial), and the clock the deadline is on.
//
// Waits that take a CallContext end early with ErrCanceled when the stop
// token is stopped and with ErrDeadlineExceeded when the deadline passes on
// the context's clock; callers test for these two values to tell a
// cancellation from a time-out. A wait on a socket or a condition variable
// waits until WaitLimit and then looks at Err again, so that a deadline on a
// test clock ends when the test moves that clock. A CallContext is a small
// value; copies are independent and thread-safe to read. The clock must
// outlive the contexts that name it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"

namespace kxamqp {

// "context canceled": the caller's stop signal ended the wait.
extern const base::Error ErrCanceled;
// "context deadline exceeded": the call's deadline passed.
extern const base::Error ErrDeadlineExceeded;

struct CallContext {
  using TimePoint = base::Clock::SteadyTime;

  std::stop_token stop;
  // On `clock`.
  std::optional<TimePoint> deadline;
  // Where the deadline is read; null: base::RealClock().
  const base::Clock* clock = nullptr;

  // A context that is never stopped and has no deadline.
  static CallContext Background() { return {}; }
  // The same, with its deadlines on `clock`.
  static CallContext On(const base::Clock& clock) { return {{}, std::nullopt, &clock}; }

  // The same stop signal and clock with a deadline no later than now +
  // timeout.
  CallContext WithTimeout(base::Duration timeout) const;

  // ErrCanceled or ErrDeadlineExceeded when the call should end, else none.
  base::Status Err() const;

  // Now on the context's clock.
  TimePoint Now() const;
  // The point of real steady time until which a wait may block before it
  // looks at Err again: the deadline itself on the real clock; on another
  // clock at most a few milliseconds ahead. None: no deadline.
  std::optional<TimePoint> WaitLimit() const;
};

}  // namespace kxamqp
