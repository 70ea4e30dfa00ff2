// The vendor HTTP API under load, wired as the service wires it: counters
// service with the two example counters enumeration files, event handler and
// open-event store, file storage, all publishing to the broker at TMX_AMQP_URL.
// Runs until SIGINT or SIGTERM.
// Usage: vendor_api_server <source dir> [port, default 18090]
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/api/handler.h"
#include "internal/counters/counters_service.h"
#include "internal/events/event_handler.h"
#include "internal/specifications/spec_storage.h"
#include "internal/vendor/counter_signal_store.h"
#include "internal/vendor/native_xml_document_parser.h"
#include "libs/async/server.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/logging/logging.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

int main(int argc, char** argv) {
  if (argc < 2) logging::Fatal("usage: vendor_api_server <source dir> [port]");
  // A failed step below ends in Fatal, and the code after it dereferences the result without
  // another check, so it relies on Fatal not returning.
  const std::filesystem::path source = argv[1];
  const int port = argc > 2 ? std::atoi(argv[2]) : 18090;
  const char* url = std::getenv("TMX_AMQP_URL");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so none of those started below can
  // be ended by SIGINT or SIGTERM. The signal stays pending until the sigwait at the end takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread exists

  base::StopScope scope;
  kxamqp::Config config;
  // The fallback applies only when the variable is unset; one set to an empty string is passed on
  // as it is.
  config.Url = url ? url : "amqp://localhost:25672";
  auto connection = kxamqp::NewAMQPConnection(scope, config);
  if (!connection) logging::WithError(connection.error()).Fatal("failed to setup AMQP connection");

  enumeration_files::Enumerations enums;
  enums.BaseDirectory = (source / "examples" / "enumerations").string();
  enums.Files = {{"orvel_counters.yaml", "counters", {}},
                 {"orvel_counters_status.yaml", "counters", {}}};
  auto files = enumeration_files::LoadEnumerationTypeFiles(enums, "counters");
  if (!files) logging::WithError(files.error()).Fatal("failed to load enumeration files");

  vendor::NativeXMLDocumentParser parser;
  // The store is built from the identifier and version of each loaded file, and only then given
  // the signals of the specification under that document's own version.
  std::vector<vendor::EnumerationVersion> versions;
  for (const auto& f : *files)
    versions.push_back({f->Header.Identifier, f->SpecificationVersionValue()});
  std::shared_ptr<vendor::CounterSignalStore> signals_store =
      vendor::NewCounterSignalStore(versions);
  std::ifstream specFile(source / "examples" / "specifications" / "counters.xml");
  auto spec = parser.ParseOpDataSpecification(specFile);
  if (!spec) logging::WithError(spec.error()).Fatal("cannot read the counters specification");
  signals_store->UpdateSignals(spec->SignalList, spec->HeaderSpec.Version);

  const std::string storageDir = std::filesystem::temp_directory_path() / "vendor_api_server";
  std::filesystem::create_directories(storageDir);
  auto storage = specifications::NewFileStorage(storageDir, nullptr);
  // One dispatcher serves both the counters service and the event handler, and it sends straight
  // over the connection with no outbox in between.
  auto dispatcher = outbox::NewDirectDispatcher(*connection);
  auto counters = counters::NewService("4711", signals_store, *files, dispatcher);
  // The API handler and the event handler are given this same queue, which joins the two. It is a
  // local of main, so it has to outlive both.
  events::EventQueue queue(1);
  auto handler = api::New(queue, *storage, parser, *counters);
  if (!handler) logging::WithError(handler.error()).Fatal("failed to setup router");
  (*handler)->NewReadinessCondition("service")->SetConditionState(true);

  auto shutdown = async::StartServer(scope, "", port, (*handler)->AsHandler());
  auto eventHandler =
      events::NewEventHandler(dispatcher, eventstore::NewInMemoryStore(), queue, "4711");
  eventHandler->Start(scope);

  int received = 0;
  sigwait(&signals, &received);
  // The order matters: the stop is requested first, then the server is shut down, then the scope
  // is waited for. The connection closes last because work under the scope may still be using it.
  // Both signals stay blocked meanwhile, so a second Ctrl-C does not cut this short.
  scope.Stop();
  shutdown();
  scope.Wait();
  (void)(*connection)->Close();
  return 0;
}
