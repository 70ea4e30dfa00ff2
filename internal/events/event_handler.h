// EventHandler: turns the stream of diagnostic-events reports (each listing
// every event active at that moment) into opened and closed event messages.
//
// An id that a report lists and the open-event store does not hold is
// published as opened and then stored; a stored id that a report no longer
// lists is published as closed (with that report's cTs) and then removed. A
// failed send leaves the id as it was, so the next report tries again.
//
// A send whose outcome is unknown (kxamqp::ErrOutcomeUnknown: it timed out
// after the message left, and the broker may still take it) counts as made:
// - an open so sent is stored, so that its close and the periodic open-events
//   listing reach the shore;
// - a close so sent marks the stored event's close as pending with its
//   closing time. The open-events listing leaves the event out from then on,
//   and every later report that does not list it sends the close again with
//   that same closing time, until a send is known to have worked (the event
//   is then removed). A report that lists it again opens it anew.
//
// The caller guarantees that the connection, the store and the queue outlive
// the handler task (the main stop scope is waited for before they go).
// Thread-safety: Start is called once; afterwards only the handler task uses
// the handler's own state (sequenceNumber). ParseWithFallback is a pure
// function safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/events/event_message.h"
#include "internal/events/eventstore/event_store.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/base/timestamp.h"
#include "libs/kxamqp/connection.h"

namespace events {

class EventHandler {
 public:
  EventHandler(std::shared_ptr<kxamqp::Connection> connection,
               std::shared_ptr<eventstore::EventStore> eventStore, EventQueue& eventChannel,
               std::string rollingStockNumber);

  // Starts the handler task in `scope`; returns at once. The task ends when
  // the scope stops; a report still waiting in the queue is dropped.
  void Start(base::StopScope& scope);

  // One report: openings in document order, then closings. Exposed for tests.
  void handleMessage(std::stop_token stop, const EventMessage& message);

  const std::string& address() const { return address_; }
  int64_t sequenceNumber() const { return sequenceNumber_; }

 private:
  void run(std::stop_token stop);
  void handleNewEvent(std::stop_token stop, const vendor::Status& event);
  void handleClosedEvent(std::stop_token stop, const std::string& eventId,
                         const std::string& closeTimestamp);
  base::Status sendEvent(std::stop_token stop, const vendor::Status& event,
                         const std::optional<std::string>& closeTimestamp);

  const std::shared_ptr<kxamqp::Connection> connection_;
  const std::shared_ptr<eventstore::EventStore> eventStore_;
  EventQueue& eventChannel_;
  const std::string address_;
  const std::string rollingStockNumber_;
  int64_t sequenceNumber_ = 1;  // handler task only
};

std::unique_ptr<EventHandler> NewEventHandler(std::shared_ptr<kxamqp::Connection> connection,
                                              std::shared_ptr<eventstore::EventStore> eventStore,
                                              EventQueue& eventChannel,
                                              std::string rollingStockNumber);

// Reads an RFC 3339 date and time with a zone ("Z" or a numeric offset; a
// fraction of a second is accepted). Without a zone, or on any other
// failure, logs "Failed to parse timestamp %s, using fallback" and returns
// `fallback`.
base::TimePoint ParseWithFallback(std::string_view timeString, base::TimePoint fallback);

// Counts one received report: the chain-monitoring rate
// "FromRS_ORVEL"/"event_message_received" and the Prometheus counter
// "event_messages_received".
void recordEventMessageReceived();

}  // namespace events
