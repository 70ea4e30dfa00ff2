#include "internal/specifications/updater.h"

#include <sstream>

#include "libs/logging/logging.h"

namespace specifications {

Updater::Updater(NotificationQueue& notificationsChannel, SpecStorage& specificationStorage,
                 const vendor::DocumentParser& parser, DecoderSink& measurementsHandler,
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
                                    vendor::SignalStore& counterSignalStore,
                                    int64_t maxConnectionID) {
  return std::make_unique<Updater>(notificationsChannel, specificationStorage, parser,
                                   measurementsHandler, counterSignalStore, maxConnectionID);
}

void Updater::Start(base::StopScope& scope) {
  measurementsHandler_.UpdateSignalDecoder(newDecoder());
  SignalsList signals = newSignalsList();
  counterSignalStore_.UpdateSignals(signals.List, signals.Version);
  scope.Go([this](std::stop_token token) { run(std::move(token)); });
}

void Updater::run(std::stop_token stop) {
  while (auto notification = notificationsChannel_.Take(stop)) {
    base::Status result = apply(notification->key);
    if (notification->installation) notification->installation->Done(std::move(result));
  }
  logging::Debug("signal decoder updater shutdown");
}

base::Status Updater::apply(const std::string& key) {
  if (key == kCountersKey) {
    logging::Debug("Updating the {} signals mapping", key);
    auto signals = loadSignalsList();
    if (!signals) return base::Fail(signals.error());  // the current map stays
    counterSignalStore_.UpdateSignals(signals->List, signals->Version);
  } else if (key == kMeasurementsKey) {
    logging::Debug("Updating the {} decoder", key);
    auto decoder = loadDecoder();
    measurementsHandler_.UpdateSignalDecoder(decoder ? *decoder : nullptr);
    if (!decoder) return base::Fail(decoder.error());
  }
  return {};
}

std::shared_ptr<const vendor::SignalDecoder> Updater::newDecoder() {
  auto decoder = loadDecoder();
  return decoder ? *decoder : nullptr;
}

SignalsList Updater::newSignalsList() {
  auto signals = loadSignalsList();
  return signals ? std::move(*signals) : SignalsList{};
}

base::Result<std::shared_ptr<const vendor::SignalDecoder>> Updater::loadDecoder() {
  logging::Info("Reloading signals from the measurements specification");
  auto content = specificationStorage_.LoadSpecification(kMeasurementsKey);
  if (!content) {
    logging::Warning("Failed to read specification while starting queue processor: {}",
                     content.error().Text());
    return base::Fail(content.error());
  }
  std::istringstream in(std::move(*content));
  auto config = parser_.ParseConfig(in);
  if (!config) {
    logging::Warning("Failed to parse specification while startinq queue processor: {}",
                     config.error().Text());
    return base::Fail(config.error());
  }
  auto decoder =
      vendor::NewSignalDecoder(config->Signals.Signal, maxConnectionID_, config->Version);
  logging::Info("Done reloading, read {} signals from configuration version {}",
                config->Signals.Signal.size(), config->Version);
  return std::shared_ptr<const vendor::SignalDecoder>(std::move(decoder));
}

base::Result<SignalsList> Updater::loadSignalsList() {
  logging::Info("Reloading signals mapping from the counters specification");
  auto content = specificationStorage_.LoadSpecification(kCountersKey);
  if (!content) {
    logging::Warning("Failed to read specification while starting queue processor: {}",
                     content.error().Text());
    return base::Fail(content.error());
  }
  std::istringstream in(std::move(*content));
  auto spec = parser_.ParseOpDataSpecification(in);
  if (!spec) {
    logging::Warning("Failed to parse specification while startinq queue processor: {}",
                     spec.error().Text());
    return base::Fail(spec.error());
  }
  return SignalsList{std::move(spec->SignalList), std::move(spec->HeaderSpec.Version)};
}

}  // namespace specifications
