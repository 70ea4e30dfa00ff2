/*
 * Decodes frames with a replaceable signal decoder and keeps the values of those accepted. A frame
 * goes from handleFrame to decodeFrame, which takes the decoder from currentDecoder, decodes, and
 * compares the frame's version text with the decoder's; the values then go to the store, while a
 * refusal ends in a log line and a counter. Installing and reading the decoder meet under
 * decoderMutex_, so a frame keeps the decoder it began with even if another is swapped in.
 * versionSignalNames_ is filled in the constructor and only read afterwards, which is why
 * decodeFrame needs no lock for it.
 */
#include "internal/measurements/handler.h"

#include <fmt/format.h>

#include "libs/base/value.h"
#include "libs/logging/logging.h"
#include "libs/tmx_amqp/builders/addresses.h"

namespace measurements {

const base::Error ErrDecoderNotReady = base::Error::New("decoder not yet ready");
const base::Error ErrKeptInOutbox = base::Error::New("message kept in the outbox");
const base::Error ErrNoValidData = base::Error::New("invalid data");

namespace {

constexpr const char* kVersionSignalPrefix = "Frame_Version_Header_";

// The bytes of `message`, never past those it holds, whatever Length claims.
std::span<const uint8_t> ownBytes(const MeasurementMessage& message) {
  // A negative Length counts as 0 before the cast, which would otherwise turn it into a huge size.
  // With 3 bytes held, Length 10 gives 3 and Length -1 gives 0.
  const size_t length =
      std::min(static_cast<size_t>(std::max<int64_t>(message.Length, 0)), message.Msg.size());
  return std::span<const uint8_t>(message.Msg.data(), length);
}

}  // namespace

base::Result<std::unique_ptr<Handler>> NewHandler(
    int64_t channelCount, const enumeration_files::EnumerationFileList& enumFiles,
    base::Duration frequency, std::shared_ptr<outbox::Dispatcher> dispatcher,
    std::map<std::string, std::string> trainModeMeasurements, std::string rollingStockNumber,
    base::Clock* clock) {
  // front() is reached only when the list has one entry, as it is undefined on an empty list; a
  // single null entry is refused with the same text.
  if (enumFiles.size() != 1 || !enumFiles.front()) return base::Fail("expected a single enumFile");
  if (frequency <= base::Duration::zero()) {
    return base::Fail(fmt::format("invalid measurements frequency {}: must be above zero",
                                  base::FormatDuration(frequency)));
  }
  if (!dispatcher) return base::Fail("no AMQP connection given");
  return std::make_unique<Handler>(channelCount, enumFiles.front(), frequency,
                                   std::move(dispatcher), std::move(trainModeMeasurements),
                                   std::move(rollingStockNumber),
                                   clock != nullptr ? *clock : base::RealClock());
}

// Members are initialized in the order the class declares them: address_ comes before
// rollingStockNumber_, so the address is built while the parameter still holds its text. Swapping
// the two declarations would build it from a moved-from string.
Handler::Handler(int64_t channelCount, enumeration_files::EnumerationPtr enumFile,
                 base::Duration frequency, std::shared_ptr<outbox::Dispatcher> dispatcher,
                 std::map<std::string, std::string> trainModeMeasurements,
                 std::string rollingStockNumber, base::Clock& clock)
    : enumFile_(std::move(enumFile)),
      frequency_(frequency),
      dispatcher_(std::move(dispatcher)),
      trainModeMeasurements_(std::move(trainModeMeasurements)),
      address_(builders::GetMeasurementsAddress(rollingStockNumber)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      clock_(clock) {
  const size_t channels = channelCount > 0 ? static_cast<size_t>(channelCount) : 0;
  // Made in the body because clock_ is declared after measurementsStore_ and is not yet bound when
  // that member is initialized.
  measurementsStore_ = std::make_unique<measurementstore::Store>(channels, clock_);
  versionSignalNames_.reserve(channels);
  // At step i the vector holds i names, so versionSignalName finds id i out of range and formats
  // it instead of reading the table.
  for (size_t i = 0; i < channels; ++i)
    versionSignalNames_.push_back(versionSignalName(static_cast<int64_t>(i)));
}

// Ids within the channel count come from the table; a negative or higher id is formatted on each
// call, so 7 with three channels gives "Frame_Version_Header_7".
std::string Handler::versionSignalName(int64_t connectionId) const {
  if (connectionId >= 0 && static_cast<size_t>(connectionId) < versionSignalNames_.size()) {
    return versionSignalNames_[static_cast<size_t>(connectionId)];
  }
  return fmt::format("{}{}", kVersionSignalPrefix, connectionId);
}

void Handler::Start(base::StopScope& scope) { messageScheduler(scope.token(), scope.group()); }

void Handler::UpdateSignalDecoder(std::shared_ptr<const vendor::SignalDecoder> decoder) {
  std::optional<std::string> version;
  // Read before the swap, after which `decoder` is the replaced one. Null has no version, so
  // removing a decoder skips the check below.
  if (decoder) version = decoder->SpecVersion();
  {
    base::MutexLock lock(decoderMutex_);
    std::swap(decoder_, decoder);
  }
  // `decoder` now holds the replaced one, released outside the lock.
  if (version) checkVersionMismatches(*version);
}

void Handler::checkVersionMismatches(const std::string& version) const {
  const base::Value value = enumFile_->SpecificationVersionValue();
  // Null unless the value holds text, so a file that gives the number 7 does not match the version
  // "7".
  const std::string* text = value.get_if<std::string>();
  if (text && *text == version) return;
  logging::Error("measurements enumeration file {} specfication upload mismatch: '{}' != '{}'",
                 enumFile_->Header.Identifier, value.empty() ? std::string() : value.ToString(),
                 version);
}

bool Handler::IsDecoderReady() { return currentDecoder() != nullptr; }

// Readiness is compared here, when the decoder is asked for, and not when it is installed. A
// decoder installed and removed between two calls therefore leaves no log line, and IsDecoderReady
// can be the call that logs a change.
std::shared_ptr<const vendor::SignalDecoder> Handler::currentDecoder() {
  std::shared_ptr<const vendor::SignalDecoder> decoder;
  bool changed;
  {
    base::MutexLock lock(decoderMutex_);
    decoder = decoder_;
    const bool ready = decoder != nullptr;
    changed = ready != decoderReady_;
    decoderReady_ = ready;
  }
  // Logged from the local copies, so that the lock is not held during logging.
  if (changed) {
    logging::Warning("Measurements decoder changed state to {}", decoder ? "Ready" : "not Ready");
  }
  return decoder;
}

void Handler::handleMessage(const MeasurementMessage& message) {
  handleFrame(message.ConnectionId, ownBytes(message));
}

base::Result<vendor::MeasureValues> Handler::decodeMessage(const MeasurementMessage& message) {
  return decodeFrame(message.ConnectionId, ownBytes(message));
}

bool Handler::handleFrame(int64_t connectionId, std::span<const uint8_t> frame) {
  auto values = decodeFrame(connectionId, frame);
  if (!values) {
    framesDropped_.fetch_add(1, std::memory_order_relaxed);
    logging::WithField("connid", connectionId)
        .WithError(values.error())
        .Error("Not saving new measurement data with update from connection {}", connectionId);
    return false;
  }
  measurementsStore_->UpdateMeasurements(static_cast<size_t>(connectionId), std::move(*values));
  framesStored_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

base::Result<vendor::MeasureValues> Handler::decodeFrame(int64_t connectionId,
                                                         std::span<const uint8_t> frame) {
  // Asked once per frame, so that neither debug line builds its field when the level is off.
  const bool debug = logging::Enabled(logging::Level::kDebug);
  if (debug) logging::WithField("connid", connectionId).Debug("Received {} bytes", frame.size());
  // A copy of the pointer: the decoder is immutable, so decoding needs no
  // lock and a swap meanwhile only takes effect from the next frame.
  const std::shared_ptr<const vendor::SignalDecoder> decoder = currentDecoder();
  if (!decoder) return base::Fail(ErrDecoderNotReady);

  auto decoded = decoder->Decode(connectionId, frame, frame.size());
  if (!decoded) {
    return base::Fail(fmt::format("failed to decode incoming message for connection {}: {}",
                                  connectionId, decoded.error().Text()));
  }
  vendor::MeasureValues values = std::move(*decoded);
  if (debug) logging::WithField("connid", connectionId).Debug("Got {} measurements", values.size());

  std::string frameVersion;
  // An empty `name` means the id is in the table, and versionName then refers to the table's entry
  // without copying it. For other ids `name` owns the formatted text and has to outlive that
  // reference.
  const std::string name =
      connectionId >= 0 && static_cast<size_t>(connectionId) < versionSignalNames_.size()
          ? std::string()
          : versionSignalName(connectionId);
  const std::string& versionName =
      name.empty() ? versionSignalNames_[static_cast<size_t>(connectionId)] : name;
  // A frame without the version signal leaves frameVersion empty and so fails against a version
  // such as "7". The comparison is between texts: 7 and "7.0" differ.
  if (auto pos = values.Find(versionName)) frameVersion = values.ValueAt(*pos).ToString();
  if (frameVersion != decoder->SpecVersion()) {
    return base::Fail(fmt::format(
        "UDP Codec version mismatch. receive.xml version used to build message was {}, but our "
        "decoder has {}",
        frameVersion, decoder->SpecVersion()));
  }
  return values;
}

}  // namespace measurements
