/*
 * Reports the currently open events in one message, handed to the dispatcher, and records the
 * outcome as an AMQP metric. Run wraps sendEvents: it takes the start time, maps the result to a
 * metric label and passes an error on to its caller. sendEvents reads the event store, fills the
 * payload and advances the sequence number, which the task keeps from one run to the next.
 */
#include "internal/openevents/open_events_task.h"

#include <chrono>
#include <utility>

#include "internal/events/events_send.h"
#include "libs/base/timestamp.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"

namespace openevents {

// A null clock selects base::RealClock(); a test can pass its own to control both the timestamps
// and the measured time.
RetrieveAndSendOpenEventsTask::RetrieveAndSendOpenEventsTask(
    std::shared_ptr<outbox::Dispatcher> dispatcher,
    std::shared_ptr<eventstore::EventStore> eventStore, std::string address,
    std::string rollingStockNumber, int64_t sequenceNumber, base::Clock* clock)
    : dispatcher_(std::move(dispatcher)),
      eventStore_(std::move(eventStore)),
      address_(std::move(address)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      clock_(clock != nullptr ? *clock : base::RealClock()),
      sequenceNumber_(sequenceNumber) {}

base::Status RetrieveAndSendOpenEventsTask::Run(std::stop_token stop) {
  // Steady time serves the metric, so a change of the system clock cannot distort it; the message
  // itself carries system time.
  const auto start = clock_.SteadyNow();
  auto handed = sendEvents(std::move(stop));
  if (!handed) logging::WithError(handed.error()).Debug("openevents send failed");
  // Only kAccepted counts as sent. A message stored in the outbox is recorded as kSentNok, yet Run
  // still returns success for it.
  metrics::RecordAMQPMetrics(
      metrics::Prefix::ToTAVI, address_, "openevents",
      handed && *handed == outbox::Handed::kAccepted ? metrics::kSentOk : metrics::kSentNok,
      metrics::kDirectionTx, start);
  if (!handed) return base::Fail(handed.error());
  return {};
}

base::Result<outbox::Handed> RetrieveAndSendOpenEventsTask::sendEvents(std::stop_token stop) {
  // Read once, so that the payload, the envelope and the fallback opening times share the same
  // instant.
  const base::TimePoint now = clock_.SystemNow();
  builders::OpenEventMessageBuilder payload = builders::NewOpenEventMessageBuilder();
  payload.WithCreatedTimestamp(now).WithReportedBy(std::string(builders::kReportedBy));
  // A snapshot: an id closed since the listing is simply left out, and so is
  // one whose close is pending (sent, outcome unknown): for the shore it is
  // closed, and leaving it out tells the shore so should the close be lost.
  for (const auto& id : eventStore_->ListEventIds()) {
    if (eventStore_->PendingClose(id)) continue;
    std::optional<vendor::Status> event = eventStore_->RetrieveEventById(id);
    if (!event) continue;
    std::optional<base::TimePoint> opened = base::ParseRFC3339(event->Fts);
    if (!opened) logging::Warning("Failed to parse timestamp {}, using fallback", event->Fts);
    // An event with an unreadable Fts is still reported, with the current time as its opening
    // time, because dropping it would make it look closed.
    payload.AddOpenEvent(event->Id, opened.value_or(now));
  }

  // There is no check for an empty list: with nothing open the message still goes out, without any
  // events.
  auto handed = events::SendEventsMessage(*dispatcher_, std::move(stop),
                                          {.address = address_,
                                           .created = now,
                                           .ttl = builders::kOpenEventsTTL,
                                           .sequence = sequenceNumber_,
                                           .rollingStockNumber = rollingStockNumber_,
                                           .messageType = builders::kOpenEventsMessageType},
                                          base::Value(payload.Build()));
  if (!handed) {
    logging::WithError(handed.error()).Error("Failed to send message to AMQP queue");
  } else if (*handed == outbox::Handed::kStored) {
    logging::Debug("Open events stored in the outbox");
  } else {
    logging::Debug("Sent open events via AMQP");
  }
  // Advances after a failure as well, so a number is not reused: if 5 fails, the next run sends 6.
  ++sequenceNumber_;
  return handed;
}

// The sequenceNumber given here is the one the first message carries; the task counts on from it.
std::shared_ptr<RetrieveAndSendOpenEventsTask> NewRetrieveAndSendOpenEventsTask(
    std::shared_ptr<outbox::Dispatcher> dispatcher,
    std::shared_ptr<eventstore::EventStore> eventStore, std::string address,
    std::string rollingStockNumber, int64_t sequenceNumber, base::Clock* clock) {
  return std::make_shared<RetrieveAndSendOpenEventsTask>(
      std::move(dispatcher), std::move(eventStore), std::move(address),
      std::move(rollingStockNumber), sequenceNumber, clock);
}

}  // namespace openevents
