/*
 * Combines a stop token and a deadline into one answer, Err, and gives blocking waits a limit in
 * real time after which they ask it again.
 */
#include "libs/kxamqp/call_context.h"

#include <algorithm>

namespace kxamqp {
namespace {

// How often a wait under a context on a clock other than the real one
// looks whether that clock has passed the deadline.
constexpr auto kLookOnOtherClock = std::chrono::milliseconds(5);

const base::Clock& clockOf(const CallContext& ctx) {
  return ctx.clock != nullptr ? *ctx.clock : base::RealClock();
}

}  // namespace

const base::Error ErrCanceled = base::Error::New("context canceled");
const base::Error ErrDeadlineExceeded = base::Error::New("context deadline exceeded");

CallContext::TimePoint CallContext::Now() const { return clockOf(*this).SteadyNow(); }

CallContext CallContext::WithTimeout(base::Duration timeout) const {
  CallContext out = *this;
  auto at = Now() + std::chrono::duration_cast<TimePoint::duration>(timeout);
  // The nearer deadline wins: 10 s asked for with 3 s left keeps the 3 s.
  if (!out.deadline || at < *out.deadline) out.deadline = at;
  return out;
}

base::Status CallContext::Err() const {
  // Tested first, so a call both stopped and late reports ErrCanceled.
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  if (deadline && Now() >= *deadline) return base::Fail(ErrDeadlineExceeded);
  return {};
}

std::optional<CallContext::TimePoint> CallContext::WaitLimit() const {
  if (!deadline) return std::nullopt;
  const base::Clock& real = base::RealClock();
  if (&clockOf(*this) == &real) return deadline;
  // With 2 s left on the other clock the limit is 5 ms from now, with 3 ms left it is 3 ms, and
  // past the deadline it is now.
  const auto left = std::max(*deadline - Now(), TimePoint::duration::zero());
  return real.SteadyNow() + std::min<TimePoint::duration>(left, kLookOnOtherClock);
}

}  // namespace kxamqp
