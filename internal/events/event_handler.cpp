/*
 * Turns the lists of current events taken from a queue into AMQP messages for events that opened
 * or closed. The event store remembers which events were reported open, and comparing it with a
 * message's list tells what changed: a listed id that is not stored is opened, a stored id that is
 * not listed is closed. A close is noted in the store before it is sent and the event is deleted
 * once the close is taken, so a failed close is tried again with a later message. One loop handles
 * the messages in turn and answers a sender that asked for a reply.
 */
#include "internal/events/event_handler.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "internal/events/events_send.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/chainmonitoring/prefix.h"
#include "libs/kxamqp/errors.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"

namespace events {

namespace {

constexpr std::string_view kMessageType = "events";

}  // namespace

// address_ is made from rollingStockNumber before that argument is moved away. Members are
// initialised in the order the class declares them, so address_ has to stay declared ahead of
// rollingStockNumber_. A null clock selects the real one.
EventHandler::EventHandler(std::shared_ptr<outbox::Dispatcher> dispatcher,
                           std::shared_ptr<eventstore::EventStore> eventStore,
                           EventQueue& eventChannel, std::string rollingStockNumber,
                           base::Clock* clock)
    : dispatcher_(std::move(dispatcher)),
      eventStore_(std::move(eventStore)),
      eventChannel_(eventChannel),
      address_(builders::GetEventsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      clock_(clock != nullptr ? *clock : base::RealClock()) {
  metrics::RecordEventMessagesReceived(0);  // exposed (at 0) from start-up on
}

// The task captures this, so the handler has to live until the scope's task has ended.
void EventHandler::Start(base::StopScope& scope) {
  scope.Go([this](std::stop_token token) { run(token); });
}

void EventHandler::run(std::stop_token stop) {
  for (;;) {
    // An empty result ends the loop. A message already taken is handled to its end, reply
    // included, before the next Take.
    std::optional<EventMessage> message = eventChannel_.Take(stop);
    if (!message) {
      logging::Debug("Event handler shutdown");
      return;
    }
    base::Status outcome = handleMessage(stop, *message);
    // Reply is optional. The outcome is moved into it, so it can't be used afterwards; the message
    // is counted whether handling succeeded or not.
    if (message->Reply) message->Reply->Send(std::move(outcome));
    recordEventMessageReceived();
  }
}

// Opens are handled in a first pass and closes in a second. With A and B stored and B and C
// listed, C is opened, B causes no message and A is closed. Errors are collected so that one
// failing event does not hold up the others, and come back joined.
base::Status EventHandler::handleMessage(std::stop_token stop, const EventMessage& message) {
  std::vector<base::Error> errors;
  for (const auto& status : message.StatusInfo.Status) {
    logging::Debug("Processing Event {}", status.Id);
    if (std::optional<std::string> pending = eventStore_->PendingClose(status.Id)) {
      // Listed again while its close is pending: the close goes first, and
      // the event opens anew only once the close left.
      switch (handleClosedEvent(stop, status.Id, *pending, errors)) {
        // This break leaves only the switch, so the event goes on to the ContainsEvent check below
        // and can open anew.
        case Closed::kTaken: break;
        case Closed::kMayHaveLeft:
          // Sending it once more after the new open would close that one.
          (void)eventStore_->DeleteEventById(status.Id);
          break;
        // This continue belongs to the loop over the events: without its close sent, the event is
        // not reopened now. It stays stored with the close pending, and a later message tries
        // again.
        case Closed::kNotSent: continue;
      }
    }
    if (!eventStore_->ContainsEvent(status.Id)) {
      if (auto s = handleNewEvent(stop, status); !s) errors.push_back(s.error());
    }
  }

  // The views point into the ids of message, which outlives the set.
  std::unordered_set<std::string_view> listed;
  listed.reserve(message.StatusInfo.Status.size());
  for (const auto& status : message.StatusInfo.Status) listed.insert(status.Id);
  for (const auto& id : eventStore_->ListEventIds()) {
    if (listed.contains(id)) continue;
    // A close time noted by an earlier attempt wins over this message's time. If a close failed at
    // 10:00 and the next message says 10:05, the retry still reports 10:00.
    const std::string closeTimestamp = eventStore_->PendingClose(id).value_or(message.Header.CTs);
    logging::Debug("New event CLOSED with id {}, closing time {}", id, closeTimestamp);
    handleClosedEvent(stop, id, closeTimestamp, errors);
  }
  if (errors.empty()) return {};
  return base::Fail(base::Join(std::move(errors)));
}

// Stores the event after the send, not before: after a definite failure it is not stored, so the
// next message that lists it sends the open again.
base::Status EventHandler::handleNewEvent(std::stop_token stop, const vendor::Status& event) {
  const auto start = clock_.SteadyNow();
  logging::Debug("New event OPEN with id {}, start time {}", event.Id, event.Fts);
  auto handed = sendEvent(stop, event, std::nullopt);
  const bool accepted = handed && *handed == outbox::Handed::kAccepted;
  base::Status result;
  if (!handed && !handed.error().Is(kxamqp::ErrOutcomeUnknown)) {
    logging::WithError(handed.error()).Error("Failed to send open event {}", event.Id);
    result = base::Fail(handed.error());
  } else {
    if (!handed) {
      logging::WithError(handed.error())
          .Warning("Open event {} sent with unknown outcome, kept as open", event.Id);
      // An unknown outcome is still reported as an error, but the event is stored below. The open
      // may have arrived, so it must not be sent twice and its close must follow later.
      result = base::Fail(handed.error());
    }
    if (auto st = eventStore_->StoreEvent(event.Id, event); !st) {
      logging::WithError(st.error()).Warning("StoreEvent failed");
    }
  }
  metrics::RecordAMQPMetrics(metrics::Prefix::ToTAVI, address_, kMessageType,
                             accepted ? metrics::kSentOk : metrics::kSentNok, metrics::kDirectionTx,
                             start);
  return result;
}

// Failures are appended to errors here, so a caller may ignore the result, as the second pass of
// handleMessage does. The result tells the first pass whether the event may open anew.
EventHandler::Closed EventHandler::handleClosedEvent(std::stop_token stop,
                                                     const std::string& eventId,
                                                     const std::string& closeTimestamp,
                                                     std::vector<base::Error>& errors) {
  const auto start = clock_.SteadyNow();
  std::optional<vendor::Status> event = eventStore_->RetrieveEventById(eventId);
  if (!event) {  // gone meanwhile: nothing to send
    metrics::RecordAMQPMetrics(metrics::Prefix::ToTAVI, address_, kMessageType, metrics::kSentNok,
                               metrics::kDirectionTx, start);
    return Closed::kTaken;
  }
  // Written ahead of the send: should the send fail or the process end
  // before the close is taken, the close is sent again with this time.
  if (!eventStore_->PendingClose(eventId)) {
    // Written on the first attempt only, so retries keep the original time. A failure to write it
    // is logged and the close is sent regardless.
    if (auto m = eventStore_->MarkClosePending(eventId, closeTimestamp); !m) {
      logging::WithError(m.error()).Warning("Failed to mark the close of event {} pending",
                                            eventId);
    }
  }
  auto handed = sendEvent(stop, *event, closeTimestamp);
  Closed closed = Closed::kTaken;
  if (!handed && handed.error().Is(kxamqp::ErrOutcomeUnknown)) {
    logging::WithError(handed.error())
        .Warning("Closed event {} sent with unknown outcome, close kept pending", eventId);
    errors.push_back(handed.error());
    // The event is not deleted here, so unless the caller deletes it the close is sent again with
    // a later message.
    closed = Closed::kMayHaveLeft;
  } else if (!handed) {
    logging::WithError(handed.error()).Error("Failed to send closed events to AMQP queue");
    errors.push_back(handed.error());
    closed = Closed::kNotSent;
  } else if (auto d = eventStore_->DeleteEventById(eventId); !d) {
    logging::WithError(d.error()).Warning("Failed to delete event {} from store", eventId);
  }
  metrics::RecordAMQPMetrics(
      metrics::Prefix::ToTAVI, address_, kMessageType,
      handed && *handed == outbox::Handed::kAccepted ? metrics::kSentOk : metrics::kSentNok,
      metrics::kDirectionTx, start);
  return closed;
}

// Serves opens and closes alike: a close repeats the data of the stored event and adds the closing
// time, an open passes no closing time.
base::Result<outbox::Handed> EventHandler::sendEvent(
    std::stop_token stop, const vendor::Status& event,
    const std::optional<std::string>& closeTimestamp) {
  // Read once, so the creation time and both fallback times of a message agree.
  const base::TimePoint now = clock_.SystemNow();
  builders::EventMessageBuilder payload = builders::NewEventMessageBuilder();
  payload.WithEventCode(event.Id)
      .WithReportedBy(std::string(builders::kReportedBy))
      .WithCategory(event.Lv)
      .WithOpenedTimestamp(ParseWithFallback(event.Fts, now));
  if (closeTimestamp) payload.WithClosedTimestamp(ParseWithFallback(*closeTimestamp, now));

  auto handed = SendEventsMessage(*dispatcher_, std::move(stop),
                                  {.address = address_,
                                   .created = now,
                                   .ttl = builders::kEventsTTL,
                                   .sequence = sequenceNumber_,
                                   .rollingStockNumber = rollingStockNumber_,
                                   .messageType = builders::kEventMessageType},
                                  base::Value(payload.Build()));
  // Advanced whatever the outcome, so a failed send leaves a gap: if number 5 fails, the next
  // message carries 6. Reading and advancing are separate steps, so overlapping calls could share
  // a number; run avoids that by handling one message at a time.
  ++sequenceNumber_;
  return handed;
}

std::unique_ptr<EventHandler> NewEventHandler(std::shared_ptr<outbox::Dispatcher> dispatcher,
                                              std::shared_ptr<eventstore::EventStore> eventStore,
                                              EventQueue& eventChannel,
                                              std::string rollingStockNumber, base::Clock* clock) {
  return std::make_unique<EventHandler>(std::move(dispatcher), std::move(eventStore), eventChannel,
                                        std::move(rollingStockNumber), clock);
}

// A time that is not valid RFC 3339, an empty one included, gives a warning and the fallback. As
// sendEvent passes the current time, such an event is still sent.
base::TimePoint ParseWithFallback(std::string_view timeString, base::TimePoint fallback) {
  if (auto t = base::ParseRFC3339(timeString)) return *t;
  logging::Warning("Failed to parse timestamp {}, using fallback", timeString);
  return fallback;
}

void recordEventMessageReceived() {
  // Looked up on the first call and kept for the life of the process. A null rate is skipped, and
  // the metric below is recorded either way.
  static const std::shared_ptr<chainmonitoring::RateMetric> rate =
      chainmonitoring::Rate(chainmonitoring::GetName(chainmonitoring::Prefix::FromRS, {"ORVEL"}),
                            "event_message_received");
  if (rate) rate->Increment();
  metrics::RecordEventMessagesReceived(1);
}

}  // namespace events
