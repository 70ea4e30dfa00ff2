// EventMessage: one diagnostic-events report as the HTTP API parsed it, on
// its way to the event handler over the event queue.
//
// A plain value, moved through the queue; never shared. A poster that waits
// for the report's outcome gives it a Reply and waits with WaitForReport.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/vendor/documents.h"
#include "libs/base/error.h"
#include "libs/base/queue.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/completion.h"

namespace events {

// "diagnostic events report dropped unhandled": the outcome of a report
// the event handler never took (it stopped first).
inline const base::Error ErrReportDropped =
    base::Error::New("diagnostic events report dropped unhandled");

// The handler's side of a report's outcome: one reply, and the outcome
// completed with ErrReportDropped when the last holder goes without
// replying (a report dropped with the queue), so a waiter never waits for a
// reply that cannot come. The first result wins. Thread-safe.
class ReportReply {
 public:
  explicit ReportReply(std::shared_ptr<kxamqp::Completion> outcome)
      : outcome_(std::move(outcome)) {}
  ~ReportReply() { outcome_->Complete(base::Fail(ErrReportDropped)); }
  ReportReply(const ReportReply&) = delete;
  ReportReply& operator=(const ReportReply&) = delete;

  void Send(base::Status status) { outcome_->Complete(std::move(status)); }

 private:
  const std::shared_ptr<kxamqp::Completion> outcome_;
};

// The handler's result for a report given a ReportReply to `outcome`; none
// when the report was dropped unhandled or `stop` was requested first.
inline std::optional<base::Status> WaitForReport(kxamqp::Completion& outcome,
                                                 const std::stop_token& stop) {
  // Nobody offers a turn here: the wait ends with the result or the stop.
  (void)outcome.WaitForTurn(kxamqp::CallContext{stop, std::nullopt});
  if (!outcome.done()) return std::nullopt;
  base::Status result = outcome.result();
  if (!result && result.error().Is(ErrReportDropped)) return std::nullopt;
  return result;
}

struct EventMessage {
  vendor::Header Header;
  vendor::StatusInfo StatusInfo;
  // Where the handler sends the report's outcome; none when nobody waits.
  std::shared_ptr<ReportReply> Reply;
};

inline EventMessage NewEventMessage(vendor::Header header, vendor::StatusInfo statusInfo) {
  return EventMessage{std::move(header), std::move(statusInfo), nullptr};
}

// The event queue: the HTTP API puts, the event handler takes (capacity 1).
using EventQueue = base::BoundedQueue<EventMessage>;

}  // namespace events
