/*
 * Reads the publishing period from the configured enumeration files, then builds and starts the
 * measurement pipeline. The handler is made first because the listeners and the updater both keep
 * working on it by reference. A failed step returns early with a fixed message for the log paired
 * with the underlying error, and the parts built so far are destroyed on the way out.
 */
#include "cmd/tmx_orvel/measurements_setup.h"

#include <fmt/format.h>

namespace tmx_orvel {

base::Result<base::Duration> publishingFrequency(
    const enumeration_files::Enumerations& enumerations) {
  for (const auto& file : enumerations.Files) {
    if (file.TmxType != enumeration_files::kMeasurementsType) continue;
    if (file.Frequency <= base::Duration::zero()) {
      return base::Fail(fmt::format(
          "enumeration file \"{}\" of type measurements has frequency {}: it must be above zero",
          file.Name, base::FormatDuration(file.Frequency)));
    }
    // Returning at the first match leaves later measurements entries unread and unchecked: periods
    // of 100ms and then 3s give 100ms.
    return file.Frequency;
  }
  return kDefaultFrequency;
}

std::expected<MeasurementsPipeline, SetupFailure> setupMeasurements(
    base::StopScope& mainScope, base::StopScope& udpScope, const config::ServiceConfig& cfg,
    specifications::NotificationQueue& notifications,
    const enumeration_files::EnumerationFileList& measurementEnumerations,
    std::shared_ptr<outbox::Dispatcher> dispatcher, specifications::SpecStorage& storage,
    const vendor::DocumentParser& parser, vendor::SignalStore& counterSignalStore,
    const std::string& rollingStockNumber) {
  auto frequency = publishingFrequency(cfg.Enumerations);
  if (!frequency) return std::unexpected(SetupFailure{kInvalidFrequencyMessage, frequency.error()});

  // Everything that can fail comes before the first task starts, so a
  // failure leaves nothing running.
  MeasurementsPipeline pipeline;
  auto handler = measurements::NewHandler(cfg.MaxConnectionID, measurementEnumerations, *frequency,
                                          std::move(dispatcher), cfg.TrainModeMeasurements,
                                          rollingStockNumber);
  if (!handler) return std::unexpected(SetupFailure{kHandlerFailedMessage, handler.error()});
  pipeline.handler = std::move(*handler);

  auto listeners =
      measurements::NewUDPListeners(*pipeline.handler, cfg.MaxConnectionID, cfg.UdpPortBase,
                                    measurements::kUDPReceiveTimeout, cfg.UdpHost);
  if (!listeners) return std::unexpected(SetupFailure{kUDPFailedMessage, listeners.error()});
  pipeline.listeners = std::move(*listeners);

  // The receiving side gets its own scope, so shutdown can end it while the handler's tasks in the
  // main scope still run.
  pipeline.listeners->Start(udpScope);
  pipeline.handler->Start(mainScope);

  pipeline.updater = specifications::NewUpdater(notifications, storage, parser, *pipeline.handler,
                                                counterSignalStore, cfg.MaxConnectionID);
  pipeline.updater->Start(mainScope);
  // Moving the pipeline out moves unique_ptrs, so the handler keeps its address and the references
  // to it stay valid.
  return pipeline;
}

}  // namespace tmx_orvel
