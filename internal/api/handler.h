// Handler: the vendor HTTP API under "/orvel/3/" (diagnostic events,
// counters, diagnostic history, software versions, specification upload and
// read-back) served together with the health endpoints of its router.
//
// Events go to the event handler over the event queue (the request waits
// while the queue is full and is answered 503 when the server stops first);
// with Options::awaitEventOutcome the request also waits for the handler's
// outcome of its report: 204 once each of its messages was accepted by the
// broker or stored in the outbox, 500 when one was neither;
// counters go synchronously to the counters service; a specification upload
// is answered once the storage and the updater have put it in effect (or
// refused it). Error lines carry a fixed message, the request's "endpoint"
// and their details as fields. Error answers are the XML document
// <error><message>[ERROR] ...</message></error>.
//
// The caller guarantees that the queue, the storage, the parser and the
// counters service outlive the handler, and that New and
// NewReadinessCondition finish before the server starts. ServeHTTP is then
// safe on any number of threads at once; the handler keeps no state between
// requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/counters/counters_service.h"
#include "internal/events/event_message.h"
#include "internal/specifications/spec_storage.h"
#include "internal/vendor/document_parser.h"
#include "libs/async/http.h"
#include "libs/async/server.h"
#include "libs/base/error.h"
#include "libs/kx_health/router.h"

namespace api {

struct Options {
  // Answer a diagnostic-events post once its report was handled (the outbox
  // is on) instead of once it was queued.
  bool awaitEventOutcome = false;
  // With awaitEventOutcome: the event handler's stop. A post still waiting
  // for the queue or for its report's outcome when it is requested is
  // answered 503 at once, since no report will be handled any more.
  std::stop_token eventHandlerStop;
};

class Handler {
 public:
  // Use New.
  Handler(std::shared_ptr<kx_health::Router> router, events::EventQueue& eventChannel,
          specifications::SpecStorage& specificationStorage, const vendor::DocumentParser& parser,
          counters::CountersService& countersService, Options options = {});

  // Logs the request and lets the router serve it.
  void ServeHTTP(async::Request& request, async::Response& response) const;
  // ServeHTTP as a handler for the server runner; `this` must outlive it.
  async::Handler AsHandler() const;
  // A readiness condition (not ready) registered on the router under `name`.
  std::shared_ptr<kx_health::ReadinessCondition> NewReadinessCondition(const std::string& name);

  kx_health::Router& router() { return *router_; }

 private:
  friend base::Result<std::unique_ptr<Handler>> New(events::EventQueue&,
                                                    specifications::SpecStorage&,
                                                    const vendor::DocumentParser&,
                                                    counters::CountersService&, Options);

  // Registers the endpoints below on the router (once, from New).
  base::Status registerRoutes();
  // The endpoints, as the router calls them.
  void handleDiagEvent(async::Request& request, async::Response& response) const;
  void handleCounter(async::Request& request, async::Response& response) const;
  void handleDefault(async::Request& request, async::Response& response) const;
  void getSpecification(async::Request& request, async::Response& response) const;
  void updateSpecification(async::Request& request, async::Response& response) const;
  void options(async::Request& request, async::Response& response) const;

  std::shared_ptr<kx_health::Router> router_;
  events::EventQueue& eventChannel_;
  specifications::SpecStorage& specificationStorage_;
  const vendor::DocumentParser& parser_;
  counters::CountersService& countersService_;
  const Options options_;
};

// Builds the router for "tmx_orvel" and registers the route group with the
// statistics middleware. Logs "vendor api route group failed to register"
// when the group is refused.
base::Result<std::unique_ptr<Handler>> New(events::EventQueue& eventChannel,
                                           specifications::SpecStorage& specificationStorage,
                                           const vendor::DocumentParser& parser,
                                           counters::CountersService& countersService,
                                           Options options = {});

// True for the requests that may wait on the broker or the specification
// updater: every POST under "/orvel/3/". The server runs them on its worker
// pool, apart from the threads that answer the health endpoints.
bool WaitsOnPeers(const async::Request& request);
// The answer to such a request refused because too many wait already: the
// error document (the server adds 503 and Retry-After).
void BusyResponse(const async::Request& request, async::Response& response);
// The server options of the vendor API: the body limit, and at most
// `maxWaitingRequests` requests waiting on peers.
async::ServerOptions NewServerOptions(int64_t maxBodyBytes, int64_t maxWaitingRequests);

// Request path → metric path name of the statistics middleware.
const std::map<std::string, std::string>& knownEndpoints();

// The version text of the stored specification `specificationKey` ("version"
// of the Config for "measurements", of the HeaderSpec otherwise); "0" when
// nothing usable is stored.
std::string retrieveStoredVersion(specifications::SpecStorage& storage,
                                  const std::string& specificationKey,
                                  const vendor::DocumentParser& parser);
// True when the first Content-Type begins with "text/xml" or
// "application/xml" (case-sensitive).
bool hasXmlContentType(const async::Headers& headers);
// Answers `statusCode` with Content-Type text/xml and the error document for
// "[ERROR] <message>".
void errorResponse(async::Response& response, int statusCode, std::string_view message);
// The error document itself: no declaration, no indentation, no newline.
std::string errorDocument(std::string_view text);
// Offsets, 16 bytes per line in hexadecimal and the printable characters.
std::string hexDump(std::string_view data);

}  // namespace api
