// setupMeasurements: wires the measurement pipeline at start-up: the
// measurement handler with its publishing task, the UDP listeners whose
// receiving task hands every frame to it, and the specification updater, whose start installs
// the stored measurement specification (or none) before this returns.
//
// Called once, on the start-up thread, after the dispatcher (the AMQP connection or the outbox),
// the specification storage and the counter signal store exist. Everything passed by reference must
// outlive both stop scopes' task groups, and the returned pipeline must be kept until both groups
// have been waited for (shutdown: stop and wait for the UDP scope, then the main scope).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "internal/config/service_config.h"
#include "internal/measurements/handler.h"
#include "internal/measurements/udp_listeners.h"
#include "internal/specifications/spec_storage.h"
#include "internal/specifications/updater.h"
#include "internal/vendor/document_parser.h"
#include "internal/vendor/signal_store.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace tmx_orvel {

// The fatal start-up messages of the pipeline.
inline constexpr const char* kInvalidFrequencyMessage = "invalid measurements publishing frequency";
inline constexpr const char* kUDPFailedMessage = "Failed to init the UDP service";
inline constexpr const char* kHandlerFailedMessage = "Failed to initialise measurement handler";

// Publishing period used when no enumeration file of type "measurements" is
// configured.
inline constexpr base::Duration kDefaultFrequency = std::chrono::seconds(1);

struct MeasurementsPipeline {
  std::unique_ptr<measurements::UDPListeners> listeners;
  std::unique_ptr<measurements::Handler> handler;
  std::unique_ptr<specifications::Updater> updater;
};

// A start-up failure: the fatal message to log and the error behind it.
struct SetupFailure {
  std::string message;
  base::Error error;
};

// The `frequency` of the first "measurements" entry of `enumerations`, or
// kDefaultFrequency when there is none. Fails for a frequency of zero or
// below, which gives no valid period.
base::Result<base::Duration> publishingFrequency(
    const enumeration_files::Enumerations& enumerations);

std::expected<MeasurementsPipeline, SetupFailure> setupMeasurements(
    base::StopScope& mainScope, base::StopScope& udpScope, const config::ServiceConfig& cfg,
    specifications::NotificationQueue& notifications,
    const enumeration_files::EnumerationFileList& measurementEnumerations,
    std::shared_ptr<outbox::Dispatcher> dispatcher, specifications::SpecStorage& storage,
    const vendor::DocumentParser& parser, vendor::SignalStore& counterSignalStore,
    const std::string& rollingStockNumber);

}  // namespace tmx_orvel
