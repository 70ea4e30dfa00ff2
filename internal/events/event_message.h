// EventMessage: one diagnostic-events report as the HTTP API parsed it, on
// its way to the event handler over the event queue.
//
// A plain value, moved through the queue; never shared.
#pragma once

#include <utility>

#include "internal/vendor/documents.h"
#include "libs/base/queue.h"

namespace events {

struct EventMessage {
  vendor::Header Header;
  vendor::StatusInfo StatusInfo;
};

inline EventMessage NewEventMessage(vendor::Header header, vendor::StatusInfo statusInfo) {
  return EventMessage{std::move(header), std::move(statusInfo)};
}

// The event queue: the HTTP API puts, the event handler takes (capacity 1).
using EventQueue = base::BoundedQueue<EventMessage>;

}  // namespace events
