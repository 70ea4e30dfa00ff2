/*
 * Turns specification documents into live state: a signal decoder for the sink and a signal map
 * for the store. Start makes the first build of both and then spawns run, whose loop hands each
 * notification to apply. There the key selects a loader, and both loaders read through Document,
 * which streams either a pending file or the stored text. Load errors come back as results rather
 * than being acted on in the loaders, because a failed upload and a failed stored document are
 * handled differently.
 */
#include "internal/specifications/updater.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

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
  // Load failures are only logged here, not returned. A null decoder is still handed over, so the
  // sink gets exactly one update from Start even with empty storage.
  measurementsHandler_.UpdateSignalDecoder(newDecoder());
  SignalsList signals = newSignalsList();
  counterSignalStore_.UpdateSignals(signals.List, signals.Version);
  // Spawned last, so that the first builds never overlap with a rebuild. The task captures this,
  // so the Updater must outlive it.
  scope.Go([this](std::stop_token token) { run(std::move(token)); });
}

void Updater::run(std::stop_token stop) {
  while (auto notification = notificationsChannel_.Take(stop)) {
    // Without an installation, apply gets null and its result goes no further than this loop; the
    // loaders have already logged the reason for a failed load.
    base::Status result = apply(notification->key, notification->installation.get());
    if (notification->installation) notification->installation->Done(std::move(result));
  }
  logging::Debug("signal decoder updater shutdown");
}

base::Status Updater::apply(const std::string& key, Installation* installation) {
  // An upload is read from its pending file and put in place only once it
  // was accepted; until then the stored file and what was built from it stay.
  const std::string pending = installation ? installation->pending() : std::string();
  // With no installation the document is already stored, so there is nothing to put in place and
  // the commit counts as a success.
  auto commit = [&]() -> base::Status { return installation ? installation->Commit() : base::Status{}; };
  if (key == kCountersKey) {
    logging::Debug("Updating the {} signals mapping", key);
    auto signals = loadSignalsList(pending);
    if (!signals) return base::Fail(signals.error());  // the current map stays
    // A failed commit returns before the store is touched, so the live map never comes from a
    // document that was not put in place.
    if (auto s = commit(); !s) return s;
    counterSignalStore_.UpdateSignals(signals->List, signals->Version);
  } else if (key == kMeasurementsKey) {
    logging::Debug("Updating the {} decoder", key);
    auto decoder = loadDecoder(pending);
    // Only an upload stops here. A stored document that fails to load goes on with an empty
    // result, so that the sink is given null below.
    if (!decoder && !pending.empty()) return base::Fail(decoder.error());  // the decoder stays
    if (auto s = commit(); !s) return s;
    measurementsHandler_.UpdateSignalDecoder(decoder ? *decoder : nullptr);
    // The sink has already lost its decoder at this point; the error only reports why.
    if (!decoder) return base::Fail(decoder.error());
  } else {
    return commit();
  }
  return {};
}

std::shared_ptr<const vendor::SignalDecoder> Updater::newDecoder() {
  auto decoder = loadDecoder({});
  return decoder ? *decoder : nullptr;
}

SignalsList Updater::newSignalsList() {
  auto signals = loadSignalsList({});
  return signals ? std::move(*signals) : SignalsList{};
}

namespace {

// The document to parse: the pending file of an upload, streamed, or the
// stored specification of `key`.
class Document {
 public:
  // Must succeed before stream() is used. An upload is read from disk as it is parsed, while a
  // stored specification is held in memory as a whole.
  base::Status Open(SpecStorage& storage, const char* key, const std::string& pending) {
    if (!pending.empty()) {
      file_.open(pending, std::ios::binary);
      if (!file_) {
        return base::Fail(fmt::format("open {}: {}", pending, base::ErrnoText(errno)));
      }
      return {};
    }
    auto content = storage.LoadSpecification(key);
    if (!content) return base::Fail(content.error());
    text_.str(std::move(*content));
    useText_ = true;
    return {};
  }
  // The cast gives both branches the common type std::istream&. The reference points into this
  // object, so the Document must outlive the parsing.
  std::istream& stream() { return useText_ ? static_cast<std::istream&>(text_) : file_; }

 private:
  std::ifstream file_;
  std::istringstream text_;
  bool useText_ = false;
};

}  // namespace

base::Result<std::shared_ptr<const vendor::SignalDecoder>> Updater::loadDecoder(
    const std::string& pending) {
  logging::Info("Reloading signals from the measurements specification");
  Document doc;
  if (auto s = doc.Open(specificationStorage_, kMeasurementsKey, pending); !s) {
    logging::Warning("Failed to read specification while starting queue processor: {}",
                     s.error().Text());
    return base::Fail(s.error());
  }
  auto config = parser_.ParseConfig(doc.stream());
  if (!config) {
    logging::Warning("Failed to parse specification while startinq queue processor: {}",
                     config.error().Text());
    return base::Fail(config.error());
  }
  auto decoder =
      vendor::NewSignalDecoder(config->Signals.Signal, maxConnectionID_, config->Version);
  // Still reads config, so its signal list must not be moved into the decoder above.
  logging::Info("Done reloading, read {} signals from configuration version {}",
                config->Signals.Signal.size(), config->Version);
  return std::shared_ptr<const vendor::SignalDecoder>(std::move(decoder));
}

base::Result<SignalsList> Updater::loadSignalsList(const std::string& pending) {
  logging::Info("Reloading signals mapping from the counters specification");
  Document doc;
  if (auto s = doc.Open(specificationStorage_, kCountersKey, pending); !s) {
    logging::Warning("Failed to read specification while starting queue processor: {}",
                     s.error().Text());
    return base::Fail(s.error());
  }
  auto spec = parser_.ParseOpDataSpecification(doc.stream());
  if (!spec) {
    logging::Warning("Failed to parse specification while startinq queue processor: {}",
                     spec.error().Text());
    return base::Fail(spec.error());
  }
  return SignalsList{std::move(spec->SignalList), std::move(spec->HeaderSpec.Version)};
}

}  // namespace specifications
