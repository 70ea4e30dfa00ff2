// Handler: the measurement handler. It decodes every frame the intake hands
// it (on the connection's receiving task) with the current SignalDecoder, checks
// the frame's version signal against the decoder's specification version
// and keeps the values as the connection's latest in the Store. Its
// publishing task sends, every `frequency` while every connection is fresh,
// one measurements message in the layout of the measurements enumeration
// file, and reports the train-mode gauges.
//
// The caller keeps the handler and the connection alive until the task
// group given to Start and the intake's tasks have been waited for.
// Thread-safe: frames may be handled on any task; UpdateSignalDecoder and
// IsDecoderReady may be called from any task (decoderMutex_ guards the
// decoder pointer, which a frame copies before it decodes: a decoder is
// immutable and replaced whole); the store locks itself; dataRecent_
// belongs to the publishing task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/measurements/measurement_message.h"
#include "internal/measurements/measurementstore/store.h"
#include "internal/measurements/udp_listeners.h"
#include "internal/specifications/decoder_sink.h"
#include "internal/vendor/signal_decoder.h"
#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace measurements {

// "decoder not yet ready"
extern const base::Error ErrDecoderNotReady;
// "message kept in the outbox"
extern const base::Error ErrKeptInOutbox;
// "invalid data": a publishing attempt found nothing valid to send (no fresh
// data, or no value convertible); the cause of such a failed attempt.
extern const base::Error ErrNoValidData;

// The message type under which publishing attempts are counted.
inline constexpr const char* kMeasurementsMessageType = "measurements";

class Handler final : public specifications::DecoderSink, public FrameSink {
 public:
  Handler(int64_t channelCount, enumeration_files::EnumerationPtr enumFile,
          base::Duration frequency, std::shared_ptr<outbox::Dispatcher> dispatcher,
          std::map<std::string, std::string> trainModeMeasurements, std::string rollingStockNumber,
          base::Clock& clock);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // True while a decoder is installed.
  bool IsDecoderReady();
  // Starts the publishing task in `scope`.
  void Start(base::StopScope& scope);
  void UpdateSignalDecoder(std::shared_ptr<const vendor::SignalDecoder> decoder) override;

  // Logs one error line per enumeration file whose "specification_version"
  // is missing, not text, or not `version`.
  void checkVersionMismatches(const std::string& version) const;

  // One frame: decoded, and accepted only when its version signal prints as
  // the decoder's specification version.
  base::Result<vendor::MeasureValues> decodeFrame(int64_t connectionId,
                                                  std::span<const uint8_t> frame);
  // decodeFrame, then the store (or the error line and false).
  bool handleFrame(int64_t connectionId, std::span<const uint8_t> frame) override;
  // The same for a message that owns its bytes (never past them, whatever
  // Length claims).
  base::Result<vendor::MeasureValues> decodeMessage(const MeasurementMessage& message);
  void handleMessage(const MeasurementMessage& message);

  // The publishing task: one attempt per tick of `frequency`.
  void messageScheduler(std::stop_token stop, base::TaskGroup& group);
  // One publishing attempt; sends are cancelled by `stop`. A message kept in
  // the outbox instead of accepted by the broker fails with
  // ErrKeptInOutbox (it leaves later, but the tick counts "sent_nok").
  base::Status sendMeasurements(std::stop_token stop);
  void recordTrainModeMetrics();
  base::Result<double> getTrainModeValue(const std::string& name) const;

  const std::string& address() const { return address_; }
  base::Duration frequency() const { return frequency_; }
  measurementstore::Store& store() { return *measurementsStore_; }
  // The number the next measurements message will carry.
  int64_t sequenceNumber() const { return sequenceNumber_.load(std::memory_order_relaxed); }
  // Frames stored and frames dropped (not decoded or refused) so far.
  uint64_t framesStored() const { return framesStored_.load(std::memory_order_relaxed); }
  uint64_t framesDropped() const { return framesDropped_.load(std::memory_order_relaxed); }

 private:
  std::string versionSignalName(int64_t connectionId) const;
  // The installed decoder (null when none), logging a change of readiness.
  std::shared_ptr<const vendor::SignalDecoder> currentDecoder();

  base::Mutex decoderMutex_;
  std::shared_ptr<const vendor::SignalDecoder> decoder_ GUARDED_BY(decoderMutex_);
  bool decoderReady_ GUARDED_BY(decoderMutex_) = false;

  std::unique_ptr<measurementstore::Store> measurementsStore_;
  const enumeration_files::EnumerationPtr enumFile_;  // the measurements enumeration file
  const base::Duration frequency_;
  // Where each measurements message goes (the broker, or the outbox).
  const std::shared_ptr<outbox::Dispatcher> dispatcher_;
  bool dataRecent_ = false;
  const std::map<std::string, std::string> trainModeMeasurements_;
  const std::string address_;
  const std::string rollingStockNumber_;
  // Written by the publishing task only; atomic so that others may read it.
  std::atomic<int64_t> sequenceNumber_{1};
  base::Clock& clock_;

  // "Frame_Version_Header_<i>" per connection id, made once.
  std::vector<std::string> versionSignalNames_;
  std::atomic<uint64_t> framesStored_{0};
  std::atomic<uint64_t> framesDropped_{0};
};

// The publishing schedule after an attempt that ended at `now`: `upcoming`
// is the first tick of the grid not yet taken. When it fell due during the
// attempt, one tick is kept (pending: run at once) and the others are
// dropped; the returned tick is then the first grid tick after `now`.
struct NextTick {
  std::chrono::steady_clock::time_point upcoming;
  bool pending = false;
};
NextTick nextTick(std::chrono::steady_clock::time_point upcoming,
                  std::chrono::steady_clock::time_point now, base::Duration period);

// Fails with "expected a single enumFile" unless enumFiles holds exactly
// one file, and with "invalid measurements frequency ..." for a frequency of
// zero or below. `clock` (base::RealClock() when null) stamps store updates
// and messages, sets the freshness cut-off and paces the publishing task; it
// must outlive the handler.
base::Result<std::unique_ptr<Handler>> NewHandler(
    int64_t channelCount, const enumeration_files::EnumerationFileList& enumFiles,
    base::Duration frequency, std::shared_ptr<outbox::Dispatcher> dispatcher,
    std::map<std::string, std::string> trainModeMeasurements, std::string rollingStockNumber,
    base::Clock* clock = nullptr);

}  // namespace measurements
