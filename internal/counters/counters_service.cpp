#include "internal/counters/counters_service.h"

#include <utility>

#include "libs/kxamqp/errors.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/sender_options.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"

namespace counters {

namespace {

constexpr std::string_view kMessageType = "counters";

kxamqp::SenderOptions countersSenderOptions() {
  return kxamqp::UnsettledSenderOptions(std::string(builders::kCountersLinkName));
}

}  // namespace

Service::Service(std::string rollingStockNumber,
                 std::shared_ptr<vendor::SignalStore> counterSignalsStore,
                 enumeration_files::EnumerationFileList counterEnumerations,
                 std::shared_ptr<outbox::Dispatcher> dispatcher)
    : address_(builders::GetCountersAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      counterSignalsStore_(std::move(counterSignalsStore)),
      counterEnumerations_(std::move(counterEnumerations)),
      dispatcher_(std::move(dispatcher)) {}

int64_t Service::sequenceNumber() const {
  base::MutexLock lock(sequenceLock_);
  return sequenceNumber_;
}

int64_t Service::takeSequence() {
  base::MutexLock lock(sequenceLock_);
  return sequenceNumber_++;
}

void Service::giveBackSequence(int64_t sequence) {
  base::MutexLock lock(sequenceLock_);
  if (sequenceNumber_ == sequence + 1) sequenceNumber_ = sequence;
}

base::Status Service::Send(const kxamqp::CallContext& ctx,
                           const std::vector<vendor::OperatingDataElement>& counters) {
  if (!counterSignalsStore_->IsReady()) {
    logging::Warning("counters signals store not ready counters ignored");
    return {};
  }

  CounterMap values;
  values.reserve(counters.size());
  for (const auto& element : counters) {
    std::string name = counterSignalsStore_->Get(element.Id);
    if (name.empty()) {
      logging::Warning("recieved counter with unknown signal id '{}' and ignored", element.Id);
      continue;
    }
    values.insert_or_assign(std::move(name), element.Value);
  }

  // Every message of this document carries the number taken at its start.
  const int64_t sequence = takeSequence();

  std::vector<base::Error> errors;
  // Whether a message of this document, with its number, may reach the
  // shore: taken by the broker or the outbox, or sent with its outcome
  // unknown.
  bool mayArrive = false;
  for (const auto& file : counterEnumerations_) {
    if (!file) continue;
    const auto start = std::chrono::steady_clock::now();
    const base::TimePoint updateTime = std::chrono::system_clock::now();
    auto handed = sendCountersMessage(ctx, values, *file, updateTime, sequence);
    if (!handed) {
      logging::WithError(handed.error())
          .Warning("Failed to send counters for enumeration file '{}' via amqp",
                   file->Header.Identifier);
      mayArrive = mayArrive || handed.error().Is(kxamqp::ErrOutcomeUnknown);
      errors.push_back(handed.error());
    } else {
      mayArrive = true;
    }
    // Only a message the broker took now counts as sent; one the outbox
    // keeps for later counts as not sent, as a failed send did before.
    const bool accepted = handed && *handed == outbox::Handed::kAccepted;
    metrics::RecordAMQPMetrics(metrics::Prefix::ToTAVI, address_, kMessageType,
                               accepted ? metrics::kSentOk : metrics::kSentNok,
                               metrics::kDirectionTx, start);
  }

  if (errors.empty()) return {};
  // The next document may use the number again only when nothing of this
  // one can reach the shore with it: the shore drops repeats by train,
  // enumeration and sequence, so a shared number would lose a document.
  if (!mayArrive) giveBackSequence(sequence);
  return base::Fail(base::Join(std::move(errors)));
}

base::Result<outbox::Handed> Service::sendCountersMessage(
    const kxamqp::CallContext& ctx, const CounterMap& counters,
    const enumeration_files::EnumerationV1& enumerationFile, base::TimePoint updateTime,
    int64_t sequence) {
  const enumeration_files::RetrieveValue lookup =
      [&counters](const std::string& name) -> base::Result<base::Value> {
    auto it = counters.find(name);
    if (it == counters.end()) return base::Value();
    return it->second;
  };
  enumeration_files::EnumerationList list =
      enumeration_files::MakeEnumerationList(enumerationFile, lookup);
  if (list.Err) {
    if (enumeration_files::CountEnumeratedValues(list.Values) == 0) {
      return base::Fail(base::Errorf(
          *list.Err, "failed to convert all counters to AMQP payload: {}", list.Err->Text()));
    }
    logging::WithError(*list.Err).Warning(
        "failed to convert some counters to AMQP payload, sending the rest");
  }

  base::StringMap body = builders::NewCounterMessageBuilder()
                             .WithEnumeration(enumerationFile.Header.Identifier)
                             .WithCreatedTimestamp(updateTime)
                             .WithCountersList(std::move(list.Values))
                             .Build();
  auto message = builders::NewEnvelope(address_, updateTime, builders::kCountersTTL, sequence,
                                       rollingStockNumber_)
                     .WithPayload(base::List{base::Value(std::move(body))})
                     .Build();
  if (!message) return base::Fail(message.error());

  auto handed = dispatcher_->Dispatch(ctx, outbox::Outgoing{.address = address_,
                                                            .message = std::move(*message),
                                                            .link = countersSenderOptions()});
  if (!handed) {
    logging::WithError(handed.error()).Error("Failed to send message to AMQP queue");
  } else if (*handed == outbox::Handed::kStored) {
    logging::Debug("Counter stored in the outbox");
  } else {
    logging::Debug("Sent counter via AMQP");
  }
  return handed;
}

std::unique_ptr<Service> NewService(std::string rollingStockNumber,
                                    std::shared_ptr<vendor::SignalStore> counterSignalsStore,
                                    enumeration_files::EnumerationFileList counterEnumerations,
                                    std::shared_ptr<outbox::Dispatcher> dispatcher) {
  return std::make_unique<Service>(std::move(rollingStockNumber), std::move(counterSignalsStore),
                                   std::move(counterEnumerations), std::move(dispatcher));
}

}  // namespace counters
