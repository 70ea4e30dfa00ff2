// The publishing side of the measurement handler: the periodic task, one
// publishing attempt, and the train-mode gauges.

#include <fmt/format.h>

#include "internal/measurements/handler.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/sender_options.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"

namespace measurements {

namespace {

constexpr const char* kTrainModeSource = "RCU";

}  // namespace

// Gives the tick to wait for after an attempt that ended at `now`. Dividing the durations yields
// whole periods, so the result stays on the grid however late it is. With upcoming 100, now 450
// and period 100 it is 100 + 100 * (3 + 1) = 500, pending. An attempt that ends exactly on
// `upcoming` counts as having missed it. `period` must be greater than zero.
NextTick nextTick(std::chrono::steady_clock::time_point upcoming,
                  std::chrono::steady_clock::time_point now, base::Duration period) {
  if (upcoming > now) return {upcoming, false};
  return {upcoming + period * ((now - upcoming) / period + 1), true};
}

// Runs the publishing loop as one task of `group`. The task uses this handler, which must
// therefore live until the group's task has ended.
void Handler::messageScheduler(std::stop_token stop, base::TaskGroup& group) {
  group.Go(std::move(stop), [this](std::stop_token token) {
    // Ticks keep to the grid of `frequency_` from the start; the first comes
    // one period after it. Attempts never overlap or pile up.
    NextTick tick{clock_.SteadyNow() + frequency_, false};
    for (;;) {
      // A pending tick is already due and runs without sleeping. nextTick has then set `upcoming`
      // to the tick after it, so it must not be moved on again here.
      if (!tick.pending) {
        if (!clock_.SleepUntil(tick.upcoming, token)) break;
        tick.upcoming += frequency_;
      }
      // SleepUntil notices a stop by itself, but a pending tick skips the sleep; without this
      // check it would still start an attempt after the stop.
      if (token.stop_requested()) break;

      const auto started = clock_.SteadyNow();
      std::string_view label = metrics::kSentOk;
      std::string_view outcome = metrics::kTickPublished;
      if (auto sent = sendMeasurements(token); !sent) {
        logging::WithError(sent.error()).Debug("send failed");
        label = metrics::kSentNok;
        // Both failures are counted as sent_nok; only the tick outcome tells missing data from a
        // failed send.
        outcome =
            sent.error().Is(ErrNoValidData) ? metrics::kTickNoValidData : metrics::kTickSendFailed;
      }
      metrics::RecordMeasurementTick(outcome);
      metrics::RecordAMQPMetrics(chainmonitoring::Prefix::ToTAVI, address_,
                                 kMeasurementsMessageType, label, metrics::kDirectionTx, started);
      // Runs after failed attempts too, so the gauges do not depend on the stream being sent.
      recordTrainModeMetrics();
      tick = nextTick(tick.upcoming, clock_.SteadyNow(), frequency_);
    }
    logging::Debug("Shutting down messageScheduler");
  });
}

// Makes one attempt: check freshness, build the list, wrap it in a message, hand it over. A return
// before Dispatch leaves sequenceNumber_ unchanged, so a tick without data makes no gap in the
// numbers.
base::Status Handler::sendMeasurements(std::stop_token stop) {
  const auto created = clock_.SystemNow();
  // Age is measured on the steady clock, which wall-clock changes do not affect; the wall time
  // goes only into the message. With a period of 1 s, a connection may be silent for up to 4 s.
  const auto cutOff = clock_.SteadyNow() - 4 * frequency_;

  if (!measurementsStore_->HasRecentData(cutOff)) {
    // dataRecent_ remembers the last state, so that a change is logged once and not on every tick.
    if (dataRecent_) {
      logging::Warning("Stopping measurements stream due to no or outdated data");
      dataRecent_ = false;
    }
    return base::Fail(ErrNoValidData);
  }
  if (!dataRecent_) {
    logging::Info("Resuming measurement stream, valid data in store");
    dataRecent_ = true;
  }

  const enumeration_files::EnumerationV1& file = *enumFile_;
  // Values by name from the store; a name not received (yet) is sent as null.
  enumeration_files::EnumerationList list = measurementsStore_->MakeEnumerationList(enumFile_);
  const size_t withValues = enumeration_files::CountEnumeratedValues(list.Values);
  if (list.Err) {
    // With ErrNoValidData among the causes, messageScheduler counts this as a tick without valid
    // data. A list of nulls without an error does not come here and is sent.
    if (withValues == 0) {
      return base::Fail(base::Error::WithCauses(
          fmt::format("failed to convert all measurements to AMQP payload: {}", list.Err->Text()),
          {ErrNoValidData, *list.Err}));
    }
    logging::WithError(*list.Err).Warning(
        "failed to convert some measurements to AMQP payload, sending the rest");
  }
  // Taken now because list.Values is moved into the body below. It counts the nulls as well.
  const size_t payloadLength = list.Values.size();

  base::List body = builders::NewMeasurementMessageBuilder()
                        .AddEnumeration(builders::NewEnumerationBuilder()
                                            .WithEnumeration(file.Header.Identifier)
                                            .WithCreatedTimestamp(created)
                                            .WithMeasurements(std::move(list.Values))
                                            .Build())
                        .Build();
  auto message = builders::NewEnvelope(address_, created, builders::kMeasurementsTTL,
                                       sequenceNumber_.load(), rollingStockNumber_)
                     .WithPayload(std::move(body))
                     .Build();
  if (!message) return base::Fail(message.error());

  outbox::Outgoing outgoing{
      address_, std::move(*message),
      kxamqp::UnsettledSenderOptions(std::string(builders::kMeasurementsLinkName))};
  auto handed = dispatcher_->Dispatch(kxamqp::CallContext{stop, std::nullopt}, std::move(outgoing));
  // A built message uses up its number whether or not the send succeeded.
  sequenceNumber_.fetch_add(1);
  if (!handed) {
    logging::WithError(handed.error()).Error("Failed to send message to AMQP queue");
    // The failure goes back to messageScheduler, which counts it "sent_nok".
    return base::Fail(handed.error());
  }
  if (*handed == outbox::Handed::kStored) {
    // It leaves once the link is back; this tick still counts "sent_nok".
    logging::Debug("Measurements for enumeration {} kept in the outbox", file.Header.Identifier);
    return base::Fail(ErrKeptInOutbox);
  }
  logging::Debug("Sent {} measurements for enumeration {}", payloadLength, file.Header.Identifier);
  return {};
}

// A measurement that cannot be read skips only its own gauge; the rest are still recorded.
void Handler::recordTrainModeMetrics() {
  for (const auto& [measurement, mode] : trainModeMeasurements_) {
    auto value = getTrainModeValue(measurement);
    if (!value) {
      logging::WithError(value.error()).Debug("failed to get train mode measurement - ignored");
      continue;
    }
    metrics::RecordTrainMode(kTrainModeSource, mode, *value);
  }
}

// The type name picks the conversion, and the held value must then really be of that type: BOOL
// gives 1.0 or 0.0, BYTE its number, so 200 becomes 200.0. Any other combination is an error and
// is never converted by force.
base::Result<double> Handler::getTrainModeValue(const std::string& name) const {
  // The last value received is used whatever its age; freshness is checked only for sending.
  auto measurement = measurementsStore_->GetMeasurementByName(name);
  if (!measurement) {
    return base::Fail(base::Errorf(measurement.error(),
                                   "failed to get value for train mode measurement '{}'", name));
  }
  const base::Value& value = measurement->Value;
  if (measurement->TypeName == "BOOL") {
    if (const bool* b = value.get_if<bool>()) return *b ? 1.0 : 0.0;
    return base::Fail(fmt::format("train mode BOOL measurement '{}' is not of type bool: {}", name,
                                  value.TypeName()));
  }
  if (measurement->TypeName == "BYTE") {
    if (const uint8_t* u = value.get_if<uint8_t>()) return static_cast<double>(*u);
    return base::Fail(fmt::format("train mode BYTE measurement '{}' is not of type uint8: {}", name,
                                  value.TypeName()));
  }
  return base::Fail(fmt::format("train mode measurement '{}' value is unsupported type: {}", name,
                                measurement->TypeName));
}

}  // namespace measurements
