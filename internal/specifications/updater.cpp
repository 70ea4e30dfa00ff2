#include "internal/specifications/updater.h"

#include <sstream>

#include "libs/logging/logging.h"

namespace specifications {

Updater::Updater(NotificationQueue& notificationsChannel, SpecStorage& specificationStorage,
                 const vendor::DocumentParser& parser,
                 DecoderSink& measurementsHandler,
                 vendor::SignalStore& counterSignalStore, int64_t maxConnectionID)
    : notificationsChannel_(notificationsChannel),
      specificationStorage_(specificationStorage),
      parser_(parser),
      measurementsHandler_(measurementsHandler),
      counterSignalStore_(counterSignalStore),
      maxConnectionID_(maxConnectionID) {}

std::unique_ptr<Updater> NewUpdater(NotificationQueue& notificationsChannel,
                                    SpecStorage& specificationStorage,
                                    const vendor::DocumentParser& parser,
                                    DecoderSink& measurementsHandler,
                                    vendor::SignalStore& counterSignalStore, int64_t maxConnectionID) {
  return std::make_unique<Updater>(notificationsChannel, specificationStorage, parser,
                                   measurementsHandler, counterSignalStore, maxConnectionID);
}

void Updater::Start(std::stop_token stop, base::TaskGroup& group) {
  measurementsHandler_.UpdateSignalDecoder(newDecoder());
  SignalsList signals = newSignalsList();
  counterSignalStore_.UpdateSignals(signals.List, signals.Version);
  group.Go(std::move(stop), [this](std::stop_token token) { run(std::move(token)); });
}

void Updater::run(std::stop_token stop) {
  while (auto key = notificationsChannel_.Take(stop)) {
    if (*key == kCountersKey) {
      logging::Debug("Updating the {} signals mapping", *key);
      SignalsList signals = newSignalsList();
      counterSignalStore_.UpdateSignals(signals.List, signals.Version);
    } else if (*key == kMeasurementsKey) {
      logging::Debug("Updating the {} decoder", *key);
      measurementsHandler_.UpdateSignalDecoder(newDecoder());
    }
  }
  logging::Debug("signal decoder updater shutdown");
}

std::shared_ptr<const vendor::SignalDecoder> Updater::newDecoder() {
  logging::Info("Reloading signals from the measurements specification");
  auto content = specificationStorage_.LoadSpecification(kMeasurementsKey);
  if (!content) {
    logging::Warning("Failed to read specification while starting queue processor: {}", content.error().Text());
    return nullptr;
  }
  std::istringstream in(std::move(*content));
  auto config = parser_.ParseConfig(in);
  if (!config) {
    logging::Warning("Failed to parse specification while startinq queue processor: {}", config.error().Text());
    return nullptr;
  }
  auto decoder = vendor::NewSignalDecoder(config->Signals.Signal, maxConnectionID_, config->Version);
  logging::Info("Done reloading, read {} signals from configuration version {}",
                config->Signals.Signal.size(), config->Version);
  return decoder;
}

SignalsList Updater::newSignalsList() {
  logging::Info("Reloading signals mapping from the counters specification");
  auto content = specificationStorage_.LoadSpecification(kCountersKey);
  if (!content) {
    logging::Warning("Failed to read specification while starting queue processor: {}", content.error().Text());
    return {};
  }
  std::istringstream in(std::move(*content));
  auto spec = parser_.ParseOpDataSpecification(in);
  if (!spec) {
    logging::Warning("Failed to parse specification while startinq queue processor: {}", spec.error().Text());
    return {};
  }
  return SignalsList{std::move(spec->SignalList), std::move(spec->HeaderSpec.Version)};
}

}  // namespace specifications
