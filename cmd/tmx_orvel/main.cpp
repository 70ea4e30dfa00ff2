// tmx_orvel: forwards the diagnostic data of the train's vendor systems to
// the shore-side broker. The entry thread does all of start-up in a fixed
// order, then waits for SIGINT or SIGTERM and shuts down in a fixed order.
#include <malloc.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tmx_orvel/build_info.h"
#include "cmd/tmx_orvel/check_config.h"
#include "cmd/tmx_orvel/command_line.h"
#include "cmd/tmx_orvel/measurements_setup.h"
#include "cmd/tmx_orvel/service_info.h"
#include "cmd/tmx_orvel/signals.h"
#include "cmd/tmx_orvel/systemd_notify.h"
#include "internal/api/handler.h"
#include "internal/config/service_config.h"
#include "internal/counters/counters_service.h"
#include "internal/events/event_handler.h"
#include "internal/events/eventstore/event_store.h"
#include "internal/events/eventstore/persistent_event_store.h"
#include "internal/openevents/open_events_task.h"
#include "internal/specifications/spec_storage.h"
#include "internal/vendor/counter_signal_store.h"
#include "internal/vendor/native_xml_document_parser.h"
#include "libs/async/periodic_task.h"
#include "libs/async/server.h"
#include "libs/base/stop_scope.h"
#include "libs/base/timestamp.h"
#include "libs/chainmonitoring/spooler.h"
#include "libs/kx_health/router.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/logging/logging.h"
#include "libs/metrics/metrics.h"
#include "libs/outbox/dispatcher.h"
#include "libs/outbox/outbox.h"
#include "libs/rollingstock/rollingstock.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace {

constexpr const char* kTrainType = "ORVEL";

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): an exception nothing caught ends the process, as meant
int main(int argc, char** argv) {
  tmx_orvel::BlockTerminationSignals();
  // Blocks of 256 KiB and more (an upload's body, the arrays of a parsed
  // specification) are mapped on their own and go back to the system when
  // freed; a fixed threshold keeps the allocator from raising it after the
  // first large block and carving later ones out of the heap.
  // Called before any thread starts.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe)
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The command line comes before anything else: help, version and the
  // configuration check need neither the identity nor a running service.
  auto commandLine = tmx_orvel::ParseCommandLine(args);
  if (!commandLine) {
    std::cerr << commandLine.error() << "\n" << tmx_orvel::UsageText() << std::flush;
    return 2;
  }
  switch (commandLine->action) {
    case tmx_orvel::CommandLine::Action::kHelp:
      std::cout << tmx_orvel::UsageText() << std::flush;
      return 0;
    case tmx_orvel::CommandLine::Action::kVersion:
      std::cout << tmx_orvel::VersionText() << std::flush;
      return 0;
    case tmx_orvel::CommandLine::Action::kCheckConfig:
      return tmx_orvel::CheckConfig({.config_path = commandLine->config_path,
                                     .environment_file = commandLine->environment_file},
                                    std::cout, std::cerr);
    case tmx_orvel::CommandLine::Action::kRun: break;
  }

  // 1. Caller reporting is part of every record of this logger.
  // 2.-4. Identity and the train-type check.
  auto rsuType = rollingstock::GetRollingStockRSUType();
  if (!rsuType) logging::WithError(rsuType.error()).Fatal("rsu type fetch error");
  auto rsuNumber = rollingstock::GetRollingStockNumber();
  if (!rsuNumber) logging::WithError(rsuNumber.error()).Fatal("rollingstock number fetch error");
  if (*rsuType != kTrainType) {
    logging::Info("This service is not available for traintype {}", *rsuType);
    return 0;
  }

  // 5. Start time and build information.
  const auto startTime = std::chrono::system_clock::now();
  const base::Clock::SteadyTime startSteady = base::RealClock().SteadyNow();
  const metrics::BuildInfoConfig buildInfo = metrics::NewBuildInfoConfig(
      config::kServiceName, tmx_orvel::kVersion, tmx_orvel::kBuildDate, startTime);

  // 6. The two stop scopes: the UDP scope holds only the UDP listeners.
  base::StopScope mainScope;
  base::StopScope udpScope;

  // 7. Configuration.
  config::ServiceConfig cfg = config::NewServiceConfig();
  auto tree = config::LoadTree(config::kServiceName, nullptr, {commandLine->config_path},
                               &config::customEnvToConfigMapping());
  if (!tree) logging::WithError(tree.error()).Fatal("cannot load configuration");
  if (auto s = config::DecodeConfig(*tree, cfg); !s) {
    logging::WithError(s.error()).Fatal("cannot load configuration");
  }

  // 8. Logging. The configuration's warnings are written each; from then on
  // error and warning lines of one call site and source are written once a
  // second at most, so that a flood of bad input cannot flood the logs.
  logging::InitLogger(cfg.LoggingConfig);
  for (const auto& key : config::UnknownKeys(*tree)) logging::Warning("{}", key.Text());
  for (const auto& bare : config::BareDurations(*tree)) logging::Warning("{}", bare.Text());
  logging::SuppressRepeats(std::chrono::seconds(1));

  // 9. Metrics: a failure only costs the metrics.
  if (auto s = metrics::Start(mainScope, cfg.MetricsConfig, buildInfo); !s) {
    logging::WithError(s.error()).Error("cannot configure metrics");
  }

  // 10. Validation.
  if (auto s = cfg.Validate(); !s) {
    logging::WithError(s.error()).Fatal("failed to validate service config");
  }

  // 11.-12. Chain monitoring; its stop is the last exit action.
  if (auto s = chainmonitoring::Configure(cfg.ChainMonitoringConfig); !s) {
    logging::WithError(s.error()).Fatal("cannot configure chain monitoring");
  }
  if (auto s = chainmonitoring::Start(mainScope); !s) {
    logging::WithError(s.error()).Error("failed to start chainmonitoring");
  }

  // 13. Enumeration files.
  enumeration_files::LoadedEnumerations enumerations =
      enumeration_files::LoadEnumerationFiles(cfg.Enumerations);
  if (enumerations.Err) {
    logging::WithError(*enumerations.Err).Fatal("failed to load enumeration files");
  }

  // 14. The one AMQP connection; it keeps reconnecting in the background.
  auto connection = kxamqp::NewAMQPConnection(mainScope, cfg.Amqp);
  if (!connection) {
    logging::WithError(connection.error()).Fatal("failed to setup AMQP connection");
  }
  // 14b. The senders' dispatcher: the outbox when a directory is configured
  // (its drain task starts now and sends what an earlier run kept), else
  // straight to the connection.
  std::shared_ptr<outbox::Dispatcher> dispatcher;
  std::shared_ptr<outbox::Outbox> outbox;
  if (cfg.Outbox.Enabled()) {
    auto opened = outbox::NewOutbox(
        {cfg.Outbox.Directory, cfg.Outbox.MaxSizeInMB * 1024 * 1024, cfg.Outbox.MaxAge},
        *connection);
    if (!opened) logging::WithError(opened.error()).Fatal("failed to open the outbox");
    outbox = *opened;
    outbox->Start(mainScope);
    dispatcher = outbox;
  } else {
    dispatcher = outbox::NewDirectDispatcher(*connection);
  }

  // 15. The queues, the specification storage, the counter signal store, the
  // counters service and the vendor API around the health router.
  specifications::NotificationQueue notifications(1);
  events::EventQueue eventQueue(1);
  std::unique_ptr<specifications::FileStorage> storage = specifications::NewFileStorage(
      cfg.SpecificationStorageLocation, &notifications, mainScope.token());
  std::vector<vendor::EnumerationVersion> counterVersions;
  for (const auto& file : enumerations.Counters) {
    counterVersions.push_back({file->Header.Identifier, file->SpecificationVersionValue()});
  }
  std::shared_ptr<vendor::CounterSignalStore> counterSignalStore =
      vendor::NewCounterSignalStore(std::move(counterVersions));
  const vendor::NativeXMLDocumentParser parser;
  std::unique_ptr<counters::Service> countersService =
      counters::NewService(*rsuNumber, counterSignalStore, enumerations.Counters, dispatcher);
  // With the outbox on, an events post is answered once its report was
  // handled, so that 204 means each message was accepted or stored.
  auto apiHandler =
      api::New(eventQueue, *storage, parser, *countersService,
               {.awaitEventOutcome = cfg.Outbox.Enabled(), .eventHandlerStop = mainScope.token()});
  if (!apiHandler) logging::WithError(apiHandler.error()).Fatal("failed to setup router");
  // /infoz: version and uptime, then the broker connection.
  tmx_orvel::AddServiceInfo((*apiHandler)->router(),
                            {.version = tmx_orvel::kVersion, .started = startSteady});
  (*apiHandler)->router().AddInfoField("amqp", [conn = *connection] {
    return tmx_orvel::AmqpInfo(conn->State());
  });
  if (outbox) {
    (*apiHandler)->router().AddInfoField("outbox", [outbox] {
      const outbox::StoreStats stats = outbox->Stats();
      nlohmann::ordered_json j;
      j["messages"] = stats.messages;
      j["bytes"] = stats.bytes;
      j["oldest"] = stats.oldest ? nlohmann::ordered_json(base::FormatUTCMillis(*stats.oldest))
                                 : nlohmann::ordered_json(nullptr);
      return j;
    });
  }

  // 15b. The readiness condition "outbox": false while the store cannot be
  // written (a full disk), true again once a write succeeds.
  if (outbox) {
    std::shared_ptr<kx_health::ReadinessCondition> outboxReady =
        (*apiHandler)->NewReadinessCondition("outbox");
    outbox->store().WatchWritable(
        [outboxReady](bool writable) { outboxReady->SetConditionState(writable); });
  }

  // 16. The readiness condition "service", not ready yet.
  std::shared_ptr<kx_health::ReadinessCondition> serviceReady =
      (*apiHandler)->NewReadinessCondition("service");

  // 17. The HTTP server on http_host (empty: every interface); without it
  // the service is of no use.
  auto httpServer = async::StartServerWithOptions(
      mainScope, cfg.HttpHost, static_cast<int>(cfg.HttpPort), (*apiHandler)->AsHandler(),
      api::NewServerOptions(cfg.HttpMaxBodyBytes, cfg.HttpMaxWaitingRequests));
  if (!httpServer) logging::WithError(httpServer.error()).Fatal("cannot serve the vendor API");
  async::ShutdownFunc shutdownHttp = std::move(*httpServer);

  // 18. The open-event store (beside the outbox when it is on, so that a
  // restart forgets no open event and loses no close) and the event handler.
  auto openedEventStore = eventstore::OpenEventStore(cfg.Outbox.Directory);
  if (!openedEventStore) {
    logging::WithError(openedEventStore.error()).Fatal("failed to open the event store");
  }
  std::shared_ptr<eventstore::EventStore> eventStore = *openedEventStore;
  std::unique_ptr<events::EventHandler> eventHandler =
      events::NewEventHandler(dispatcher, eventStore, eventQueue, *rsuNumber);
  eventHandler->Start(mainScope);

  // 19. The periodic re-send of all open events, when enabled; the first one
  // comes one interval after start.
  std::shared_ptr<async::PeriodicTask> openEventsTask;
  if (cfg.Features.EnableOpenevents) {
    auto task = openevents::NewRetrieveAndSendOpenEventsTask(
        dispatcher, eventStore, builders::GetEventsAddress(*rsuNumber), *rsuNumber, 1);
    openEventsTask = async::NewPeriodicTask("openevents", task, cfg.Intervals.OpenEvents);
    openEventsTask->Start(mainScope);
  }

  // 20. The measurement pipeline: UDP listeners, handler and specification
  // updater (which installs the stored specifications before returning).
  auto pipeline = tmx_orvel::setupMeasurements(mainScope, udpScope, cfg, notifications,
                                               enumerations.Measurements, dispatcher, *storage,
                                               parser, *counterSignalStore, *rsuNumber);
  if (!pipeline) logging::WithError(pipeline.error().error).Fatal("{}", pipeline.error().message);

  // 21. The metrics server: configured but not served would leave the
  // service unwatched while it answers ready, so a port that cannot be bound
  // is fatal, like the vendor API's.
  auto metricsServer = metrics::StartMetricsServer(mainScope, cfg.MetricsHost);
  if (!metricsServer) logging::WithError(metricsServer.error()).Fatal("cannot serve metrics");
  async::ShutdownFunc shutdownMetrics = std::move(*metricsServer);

  // The counts of suppressed log lines, once their second has passed.
  mainScope.Go([](std::stop_token stop) {
    while (base::SleepFor(stop, std::chrono::seconds(1))) logging::FlushSuppressed();
  });

  // 22. Started.
  logging::Info("Started {}:{} built at {} on RSU {} {}", config::kServiceName, tmx_orvel::kVersion,
                tmx_orvel::kBuildDate, *rsuType, *rsuNumber);

  // 23. Ready.
  serviceReady->SetConditionState(true);
  tmx_orvel::NotifyReady();

  // 24. Wait for the first SIGINT or SIGTERM; later ones are absorbed.
  // SIGHUP is logged and waited past: there is nothing to reload.
  tmx_orvel::WaitForTerminationSignal();

  // Shutdown.
  tmx_orvel::NotifyStopping();
  // 1. Not ready any more.
  serviceReady->SetConditionState(false);
  // 2. With the outbox on, what is still to be sent is kept from now on, so
  // that no send on a broker that does not answer holds the requests below;
  // the event store's remaining changes reach the disk at its close rather
  // than one flush each.
  if (outbox) outbox->StopSending();
  if (auto s = eventStore->DeferSync(); !s) {
    logging::WithError(s.error()).Warning("the event store cannot defer its sync");
  }
  // The UDP scope first, while the consumers in the main scope still run.
  udpScope.Stop();
  udpScope.Wait();
  // 3.-4. The HTTP server (graceful, at most 10 seconds) while the connection
  // and the event handler still serve the requests it lets finish; then the
  // metrics server.
  shutdownHttp();
  shutdownMetrics();
  // 5. Then the main scope.
  mainScope.Stop();
  // 6. Every task of the main scope has ended.
  mainScope.Wait();
  // 7. Stopping.
  logging::Info("Stopping {}({}) on RSU {} {}", config::kServiceName, tmx_orvel::kVersion, *rsuType,
                *rsuNumber);
  // 8. The AMQP connection.
  if (auto s = (*connection)->Close(); !s) {
    logging::WithError(s.error()).Warning("closing the AMQP connection failed");
  }
  // 9. Chain monitoring last.
  chainmonitoring::Stop();
  logging::FlushAllSuppressed();
  return 0;
}
