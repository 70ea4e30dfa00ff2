// EventMessage: one diagnostic-events report as the HTTP API parsed it, on
// its way to the event handler over the event queue.
//
// A plain value, moved through the queue; never shared. A poster that waits
// for the report's outcome gives it a Reply (see report_outcome.h).
#pragma once

#include <memory>
#include <utility>

#include "internal/events/report_outcome.h"
#include "internal/vendor/documents.h"
#include "libs/base/queue.h"

namespace events {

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
