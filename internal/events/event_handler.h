// EventHandler: turns the stream of diagnostic-events reports (each listing
// every event active at that moment) into opened and closed event messages,
// handed to the shore through the dispatcher.
//
// An id that a report lists and the open-event store does not hold is
// published as opened and then stored; a stored id that a report no longer
// lists is published as closed (with that report's cTs) and then removed.
// A message counts as taken when the broker accepted it or the outbox stored
// it; an open that is not taken leaves the id unknown, so the next report
// that lists it tries again.
//
// A close is never dropped and always carries the closing time of the report
// that closed the event: before it is sent the store marks it pending with
// that time (so a restart or a failed send leaves it there), and it is removed
// only once taken. A pending close is sent again, with its own time, by every
// later report; a report that lists the event again first sends its pending
// close and opens it anew only once that close left (or may have: see below).
//
// A send whose outcome is unknown (kxamqp::ErrOutcomeUnknown: it timed out
// after the message left, and the broker may still take it; with the outbox
// on, the outbox stores such a message instead) counts as made for an open,
// which is stored, so that its close reaches the shore; a close so sent stays
// pending and is sent again by the next report that does not list the event.
// The open-events listing leaves out every event whose close is pending.
//
// The caller guarantees that the dispatcher, the store and the queue outlive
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
#include <vector>

#include "internal/events/event_message.h"
#include "internal/events/eventstore/event_store.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/base/timestamp.h"
#include "libs/outbox/dispatcher.h"

namespace events {

class EventHandler {
 public:
  // `clock` (base::RealClock() when null) stamps the messages and times
  // the sends; it must outlive the handler.
  EventHandler(std::shared_ptr<outbox::Dispatcher> dispatcher,
               std::shared_ptr<eventstore::EventStore> eventStore, EventQueue& eventChannel,
               std::string rollingStockNumber, base::Clock* clock = nullptr);

  // Starts the handler task in `scope`; returns at once. The task ends when
  // the scope stops; a report still waiting in the queue is dropped.
  void Start(base::StopScope& scope);

  // Test seam: handles one report as the task does (handleMessage), on the
  // caller's thread.
  base::Status TEST_HandleMessage(std::stop_token stop, const EventMessage& message) {
    return handleMessage(std::move(stop), message);
  }

  const std::string& address() const { return address_; }
  int64_t sequenceNumber() const { return sequenceNumber_; }

 private:
  // One report: openings in document order, then closings. Fails (with
  // every failure joined) when a message the report called for was neither
  // accepted nor stored.
  base::Status handleMessage(std::stop_token stop, const EventMessage& message);

  // What became of a close.
  enum class Closed {
    kTaken,        // accepted or stored, and the event removed (or already gone)
    kMayHaveLeft,  // sent with its outcome unknown; still pending
    kNotSent,      // neither; still pending
  };

  void run(std::stop_token stop);
  base::Status handleNewEvent(std::stop_token stop, const vendor::Status& event);
  Closed handleClosedEvent(std::stop_token stop, const std::string& eventId,
                           const std::string& closeTimestamp, std::vector<base::Error>& errors);
  base::Result<outbox::Handed> sendEvent(std::stop_token stop, const vendor::Status& event,
                                         const std::optional<std::string>& closeTimestamp);

  const std::shared_ptr<outbox::Dispatcher> dispatcher_;
  const std::shared_ptr<eventstore::EventStore> eventStore_;
  EventQueue& eventChannel_;
  const std::string address_;
  const std::string rollingStockNumber_;
  base::Clock& clock_;
  int64_t sequenceNumber_ = 1;  // handler task only
};

std::unique_ptr<EventHandler> NewEventHandler(std::shared_ptr<outbox::Dispatcher> dispatcher,
                                              std::shared_ptr<eventstore::EventStore> eventStore,
                                              EventQueue& eventChannel,
                                              std::string rollingStockNumber,
                                              base::Clock* clock = nullptr);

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
