#include "internal/counters/counters_service.h"

#include <utility>

#include "libs/kxamqp/errors.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/sender_options.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/outbox/record.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"

namespace counters {

const base::Error ErrDocumentTooLarge = base::Error::New("counters document too large");

namespace {

constexpr std::string_view kMessageType = "counters";

kxamqp::SenderOptions countersSenderOptions() {
  return kxamqp::UnsettledSenderOptions(std::string(builders::kCountersLinkName));
}

}  // namespace

Service::Service(std::string rollingStockNumber,
                 std::shared_ptr<vendor::SignalStore> counterSignalsStore,
                 enumeration_files::EnumerationFileList counterEnumerations,
                 std::shared_ptr<outbox::Dispatcher> dispatcher, base::Clock* clock)
    : address_(builders::GetCountersAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      counterSignalsStore_(std::move(counterSignalsStore)),
      counterEnumerations_(std::move(counterEnumerations)),
      dispatcher_(std::move(dispatcher)),
      clock_(clock != nullptr ? *clock : base::RealClock()) {}

int64_t Service::sequenceNumber() const {
  base::MutexLock lock(sequenceLock_);
  return sequenceNumber_;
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

  auto document = buildDocument(values);
  if (!document) return base::Fail(document.error());

  std::vector<base::Error> errors;
  // Whether a message of this document, with its number, may reach the
  // shore: taken by the broker or the outbox, or sent with its outcome
  // unknown.
  bool mayArrive = false;
  for (Prepared& prepared : document->messages) {
    const auto start = clock_.SteadyNow();
    const std::string& identifier = prepared.file->Header.Identifier;
    base::Result<outbox::Handed> handed =
        prepared.failed ? base::Result<outbox::Handed>(base::Fail(*prepared.failed))
                        : dispatch(ctx, std::move(prepared.outgoing));
    if (!handed) {
      logging::WithError(handed.error())
          .Warning("Failed to send counters for enumeration file '{}' via amqp", identifier);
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
  // one can reach the shore with it: on the shore a number names one
  // document of a run.
  if (!mayArrive) giveBackSequence(document->sequence);
  return base::Fail(base::Join(std::move(errors)));
}

base::Result<Service::Document> Service::buildDocument(const CounterMap& values) {
  // Built under the lock, so that the number is taken only by a document
  // that goes out whole and the documents' numbers follow one another.
  // Building is work in memory only; the sends come after the lock.
  base::MutexLock lock(sequenceLock_);
  Document document{.sequence = sequenceNumber_, .messages = {}};
  document.messages.reserve(counterEnumerations_.size());
  for (const auto& file : counterEnumerations_) {
    if (!file) continue;
    Prepared& prepared = document.messages.emplace_back(
        Prepared{.file = file.get(), .outgoing = {}, .failed = std::nullopt});
    auto outgoing = buildCountersMessage(values, *file, clock_.SystemNow(), document.sequence);
    if (!outgoing) {
      prepared.failed = outgoing.error();
      continue;
    }
    // Encoded once here: the size is the one the outbox and the link see,
    // and the send reuses the bytes.
    if (auto encoded = outbox::EncodeOnce(*outgoing); !encoded) {
      prepared.failed = encoded.error();
      continue;
    }
    const size_t bytes = outgoing->message.encoded.size();
    if (bytes > kMaxMessageBytes) {
      // One message that cannot leave spoils the document: the shore keeps
      // a document whole or not at all, so nothing of it is sent and its
      // number stays for the next one.
      auto tooLarge = base::Errorf(
          ErrDocumentTooLarge,
          "the counters message for enumeration file '{}' is {} bytes, above the limit of {} "
          "bytes of one message: nothing of the document was sent",
          file->Header.Identifier, bytes, kMaxMessageBytes);
      logging::WithError(tooLarge).Error("Counters document refused");
      return base::Fail(std::move(tooLarge));
    }
    prepared.outgoing = std::move(*outgoing);
  }
  ++sequenceNumber_;
  return document;
}

base::Result<outbox::Outgoing> Service::buildCountersMessage(
    const CounterMap& counters, const enumeration_files::EnumerationV1& enumerationFile,
    base::TimePoint updateTime, int64_t sequence) const {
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
  return outbox::Outgoing{
      .address = address_, .message = std::move(*message), .link = countersSenderOptions()};
}

base::Result<outbox::Handed> Service::dispatch(const kxamqp::CallContext& ctx,
                                               outbox::Outgoing outgoing) {
  auto handed = dispatcher_->Dispatch(ctx, std::move(outgoing));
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
                                    std::shared_ptr<outbox::Dispatcher> dispatcher,
                                    base::Clock* clock) {
  return std::make_unique<Service>(std::move(rollingStockNumber), std::move(counterSignalsStore),
                                   std::move(counterEnumerations), std::move(dispatcher), clock);
}

}  // namespace counters
