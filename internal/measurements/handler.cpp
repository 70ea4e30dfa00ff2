#include "internal/measurements/handler.h"

#include <fmt/format.h>

#include "libs/base/value.h"
#include "libs/logging/logging.h"
#include "libs/tmx_amqp/builders/addresses.h"

namespace measurements {

const base::Error ErrDecoderNotReady = base::Error::New("decoder not yet ready");

namespace {
constexpr const char* kVersionSignalPrefix = "Frame_Version_Header_";
}  // namespace

base::Result<std::unique_ptr<Handler>> NewHandler(
    int64_t channelCount, MeasurementQueue& messageQueue,
    const enumeration_files::EnumerationFileList& enumFiles, base::Duration frequency,
    std::shared_ptr<kxamqp::Connection> connection,
    std::map<std::string, std::string> trainModeMeasurements, std::string rollingStockNumber,
    Handler::Clock clock) {
  if (enumFiles.size() != 1 || !enumFiles.front()) return base::Fail("expected a single enumFile");
  if (frequency <= base::Duration::zero()) {
    return base::Fail(fmt::format("invalid measurements frequency {}: must be above zero",
                                  base::FormatDuration(frequency)));
  }
  if (!connection) return base::Fail("no AMQP connection given");
  return std::make_unique<Handler>(channelCount, messageQueue, enumFiles.front(), frequency,
                                   std::move(connection), std::move(trainModeMeasurements),
                                   std::move(rollingStockNumber), std::move(clock));
}

Handler::Handler(int64_t channelCount, MeasurementQueue& messageQueue,
                 enumeration_files::EnumerationPtr enumFile, base::Duration frequency,
                 std::shared_ptr<kxamqp::Connection> connection,
                 std::map<std::string, std::string> trainModeMeasurements,
                 std::string rollingStockNumber, Clock clock)
    : messageQueue_(messageQueue),
      enumFile_(std::move(enumFile)),
      frequency_(frequency),
      connection_(std::move(connection)),
      trainModeMeasurements_(std::move(trainModeMeasurements)),
      address_(builders::GetMeasurementsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {
  const size_t channels = channelCount > 0 ? static_cast<size_t>(channelCount) : 0;
  measurementsStore_ = std::make_unique<measurementstore::Store>(channels, clock_);
  versionSignalNames_.reserve(channels);
  for (size_t i = 0; i < channels; ++i) versionSignalNames_.push_back(versionSignalName(static_cast<int64_t>(i)));
}

std::string Handler::versionSignalName(int64_t connectionId) const {
  if (connectionId >= 0 && static_cast<size_t>(connectionId) < versionSignalNames_.size()) {
    return versionSignalNames_[static_cast<size_t>(connectionId)];
  }
  return fmt::format("{}{}", kVersionSignalPrefix, connectionId);
}

void Handler::Start(std::stop_token stop, base::TaskGroup& group) {
  group.Go(stop, [this](std::stop_token token) { queueHandler(std::move(token)); });
  messageScheduler(stop, group);
}

void Handler::UpdateSignalDecoder(std::shared_ptr<const vendor::SignalDecoder> decoder) {
  std::optional<std::string> version;
  if (decoder) version = decoder->SpecVersion();
  {
    std::lock_guard lock(decoderMutex_);
    std::swap(decoder_, decoder);
  }
  // `decoder` now holds the replaced one, released outside the lock.
  if (version) checkVersionMismatches(*version);
}

void Handler::checkVersionMismatches(const std::string& version) const {
  const base::Value value = enumFile_->SpecificationVersionValue();
  const std::string* text = value.get_if<std::string>();
  if (text && *text == version) return;
  logging::Error("measurements enumeration file {} specfication upload mismatch: '{}' != '{}'",
                 enumFile_->Header.Identifier, value.empty() ? std::string() : value.ToString(),
                 version);
}

bool Handler::IsDecoderReady() {
  bool ready;
  bool changed;
  {
    std::lock_guard lock(decoderMutex_);
    ready = decoder_ != nullptr;
    changed = ready != decoderReady_;
    decoderReady_ = ready;
  }
  if (changed) {
    logging::Warning("Measurements decoder changed state to {}", ready ? "Ready" : "not Ready");
  }
  return ready;
}

void Handler::queueHandler(std::stop_token stop) {
  while (auto message = messageQueue_.Take(stop)) handleMessage(*message);
  logging::Debug("Shutting down queueHandler");
}

void Handler::handleMessage(const MeasurementMessage& message) {
  auto values = decodeMessage(message);
  if (!values) {
    framesDropped_.fetch_add(1, std::memory_order_relaxed);
    logging::WithError(values.error())
        .Error("Not saving new measurement data with update from connection {}", message.ConnectionId);
    return;
  }
  measurementsStore_->UpdateMeasurements(static_cast<size_t>(message.ConnectionId), std::move(*values));
  framesStored_.fetch_add(1, std::memory_order_relaxed);
}

base::Result<vendor::MeasureValues> Handler::decodeMessage(const MeasurementMessage& message) {
  const bool debug = logging::Enabled(logging::Level::kDebug);
  if (debug) logging::WithField("connid", message.ConnectionId).Debug("Received {} bytes", message.Length);
  if (!IsDecoderReady()) return base::Fail(ErrDecoderNotReady);

  vendor::MeasureValues values;
  std::shared_ptr<const vendor::SignalDecoder> decoder;
  {
    std::lock_guard lock(decoderMutex_);
    if (!decoder_) return base::Fail(ErrDecoderNotReady);  // removed since the check above
    decoder = decoder_;
    // Never past the bytes received, whatever Length claims.
    const size_t length = std::min(static_cast<size_t>(std::max<int64_t>(message.Length, 0)),
                                   message.Msg.size());
    auto decoded = decoder->Decode(message.ConnectionId, message.Msg, length);
    if (!decoded) {
      return base::Fail(fmt::format("failed to decode incoming message for connection {}: {}",
                                    message.ConnectionId, decoded.error().Text()));
    }
    values = std::move(*decoded);
  }
  if (debug) {
    logging::WithField("connid", message.ConnectionId).Debug("Got {} measurements", values.size());
  }

  std::string frameVersion;
  const auto id = message.ConnectionId;
  const std::string name = id >= 0 && static_cast<size_t>(id) < versionSignalNames_.size()
                               ? std::string()
                               : versionSignalName(id);
  const std::string& versionName = name.empty() ? versionSignalNames_[static_cast<size_t>(id)] : name;
  if (auto pos = values.Find(versionName)) {
    frameVersion = values.ValueAt(*pos).ToString();
  }
  if (frameVersion != decoder->SpecVersion()) {
    return base::Fail(fmt::format(
        "UDP Codec version mismatch. receive.xml version used to build message was {}, but our "
        "decoder has {}",
        frameVersion, decoder->SpecVersion()));
  }
  return values;
}

}  // namespace measurements
