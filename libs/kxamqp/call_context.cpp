#include "libs/kxamqp/call_context.h"

namespace kxamqp {

const base::Error ErrCanceled = base::Error::New("context canceled");
const base::Error ErrDeadlineExceeded = base::Error::New("context deadline exceeded");

CallContext CallContext::WithTimeout(base::Duration timeout) const {
  CallContext out = *this;
  auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (!out.deadline || at < *out.deadline) out.deadline = at;
  return out;
}

base::Status CallContext::Err() const {
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  if (deadline && Clock::now() >= *deadline) return base::Fail(ErrDeadlineExceeded);
  return {};
}

}  // namespace kxamqp
