/*
 * Serves the vendor HTTP API: New builds a router and binds each route to a member function, and
 * ServeHTTP passes requests to that router. The POST handlers check the content type first or, for
 * specifications, after the key, then give the parsed or raw body to the event queue, the counters
 * service or the specification storage. Success is answered with an empty 204, except for the
 * specification GET, which returns a version as plain text with 200. Failures go through
 * errorResponse as a small XML document. Long waits end when the server's stop token fires, which
 * is answered with 503.
 */
#include "internal/api/handler.h"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/metrics/middleware.h"

namespace api {

namespace {

// The quotes in this text are escaped by errorDocument before it reaches the client.
constexpr std::string_view kContentTypeMessage = R"(Content-Type is not "[application|text]/xml")";
constexpr std::string_view kMissingKey = "missing path parameter to identify resource";
constexpr std::string_view kStopping = "service is stopping";
// From this size on an upload's memory is handed back to the system at once.
constexpr size_t kLargeUpload = size_t{1} << 20;

void allowOrigin(async::Response& response) {
  response.headers.Set("Access-Control-Allow-Origin", "*");
}

// The usual success answer. The body is cleared because a 204 response carries none.
void noContent(async::Response& response) {
  allowOrigin(response);
  response.status = async::StatusNoContent;
  response.body.clear();
}

// Appends `c` as one UTF-8 sequence.
void appendUtf8(std::string& out, char32_t c) {
  // Handles code points up to U+FFFF, in one to three bytes; there is no four-byte branch. The one
  // caller passes U+FFFD, which takes the last branch and gives the bytes EF BF BD.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// XML character data: markup characters escaped, characters that XML 1.0
// cannot carry replaced by U+FFFD so the document always parses.
std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // The loop variable has to be unsigned: where plain char is signed, bytes from 0x80 on would be
  // negative, pass the test for values below 0x20 and turn every multi-byte UTF-8 character into
  // replacement characters.
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // Tab, line feed and carriage return were taken by the cases above, so what is left below
        // 0x20 is exactly the control characters that XML 1.0 forbids.
        if (c < 0x20) {
          appendUtf8(out, 0xFFFD);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Error lines name the endpoint in a field; the repeat filter keys on the
// call site, level and that field, so the message keeps its details.
logging::Entry requestLog(const async::Request& request) {
  return logging::WithField("endpoint", request.path);
}

// On an invalid key this has already logged the key and filled in the 400 response, so a caller
// that gets false must return without touching the response again.
bool validKey(const async::Request& request, async::Response& response, std::string_view key) {
  if (specifications::IsValidKey(key)) return true;
  requestLog(request).WithField("key", std::string(key)).Error("invalid specification key");
  errorResponse(response, async::StatusBadRequest, specifications::ErrInvalidKey.Text());
  return false;
}

void traceBody(std::string_view what, const std::string& body) {
  // Checked before the dump is built, because formatting a whole body as hex is costly and would
  // be wasted when trace logging is off.
  if (!logging::Enabled(logging::Level::kTrace)) return;
  logging::Trace("{}. request body:\n{}", what, hexDump(body));
}

}  // namespace

// The map is built on first use and lives until the program ends, so the returned reference stays
// valid. The keys are full request paths, so each specification has its own entry although the
// router serves them all through one {key} route.
const std::map<std::string, std::string>& knownEndpoints() {
  static const std::map<std::string, std::string> endpoints = {
      {"/orvel/3/diagevents", "events_v1"},
      {"/orvel/3/counters", "counters_v1"},
      {"/orvel/3/diaghistory", "diaghistory"},
      {"/orvel/3/swversions", "software_versions"},
      {"/orvel/3/specification/diag", "specifications_diag"},
      {"/orvel/3/specification/counters", "specifications_counters"},
      {"/orvel/3/specification/measurements", "specifications_measurements"},
      {"/orvel/3/specification/swversions", "specifications_swversions"},
  };
  return endpoints;
}

Handler::Handler(std::shared_ptr<kx_health::Router> router, events::EventQueue& eventChannel,
                 specifications::SpecStorage& specificationStorage,
                 const vendor::DocumentParser& parser, counters::CountersService& countersService,
                 Options options)
    : router_(std::move(router)),
      eventChannel_(eventChannel),
      specificationStorage_(specificationStorage),
      parser_(parser),
      countersService_(countersService),
      options_(std::move(options)) {}

// Registration is a separate step after construction since it can fail and a constructor cannot
// return a status. If the router or a route fails, the error is returned and no handler exists.
base::Result<std::unique_ptr<Handler>> New(events::EventQueue& eventChannel,
                                           specifications::SpecStorage& specificationStorage,
                                           const vendor::DocumentParser& parser,
                                           counters::CountersService& countersService,
                                           Options options) {
  auto router = kx_health::NewRouter("tmx_orvel");
  if (!router) return base::Fail(router.error());
  // The routes hold the handler's address, so it is created on the heap, where moving the owning
  // pointer leaves the object in place.
  auto handler = std::make_unique<Handler>(*router, eventChannel, specificationStorage, parser,
                                           countersService, std::move(options));
  if (auto s = handler->registerRoutes(); !s) return base::Fail(s.error());
  return handler;
}

base::Status Handler::registerRoutes() {
  const Handler* h = this;
  // Turns a member function into a route callback. It captures the raw pointer, so the callbacks
  // must not run after the handler is destroyed.
  auto bind = [h](void (Handler::*fn)(async::Request&, async::Response&) const) {
    return async::Handler([h, fn](async::Request& rq, async::Response& rs) { (h->*fn)(rq, rs); });
  };

  kx_health::RouteGroup group = kx_health::NewRouteGroup();
  // The diaghistory and swversions posts go to handleDefault, which acknowledges them without
  // using their content. Each path also answers OPTIONS, which browsers send before a cross-origin
  // post with an XML content type.
  group.WithMiddleware(metrics::RecordStatsMiddleware(knownEndpoints(), {}, "RCU"))
      .WithHandlerFunc("/orvel/3/diagevents", "POST", "diagevents", bind(&Handler::handleDiagEvent))
      .WithHandlerFunc("/orvel/3/diagevents", "OPTIONS", "diagevents", bind(&Handler::options))
      .WithHandlerFunc("/orvel/3/diaghistory", "POST", "diaghistory", bind(&Handler::handleDefault))
      .WithHandlerFunc("/orvel/3/diaghistory", "OPTIONS", "diaghistory", bind(&Handler::options))
      .WithHandlerFunc("/orvel/3/counters", "POST", "counters", bind(&Handler::handleCounter))
      .WithHandlerFunc("/orvel/3/counters", "OPTIONS", "counters", bind(&Handler::options))
      .WithHandlerFunc("/orvel/3/swversions", "POST", "swversions", bind(&Handler::handleDefault))
      .WithHandlerFunc("/orvel/3/swversions", "OPTIONS", "swversions", bind(&Handler::options))
      .WithHandlerFunc("/orvel/3/specification/{key}", "GET", "specifications",
                       bind(&Handler::getSpecification))
      .WithHandlerFunc("/orvel/3/specification/{key}", "POST", "specifications",
                       bind(&Handler::updateSpecification))
      .WithHandlerFunc("/orvel/3/specification/{key}", "OPTIONS", "specifications",
                       bind(&Handler::options));
  if (auto s = router_->RegisterGroup(group); !s) {
    logging::WithError(s.error()).Error("vendor api route group failed to register");
    return base::Fail(s.error());
  }
  return {};
}

void Handler::ServeHTTP(async::Request& request, async::Response& response) const {
  logging::Debug("Handling {} {} from {}", request.method, request.target, request.remoteAddr);
  router_->ServeHTTP(request, response);
}

// The returned callable refers to this handler without owning it, so the handler must outlive it.
async::Handler Handler::AsHandler() const {
  return [this](async::Request& rq, async::Response& rs) { ServeHTTP(rq, rs); };
}

std::shared_ptr<kx_health::ReadinessCondition> Handler::NewReadinessCondition(
    const std::string& name) {
  return router_->NewReadinessCondition(name);
}

// Parses the header and the status info from the same body, joins them into one event message and
// queues it. With awaitEventOutcome set, the post is answered only after the events were handled,
// so a failure to send them becomes a 500; otherwise 204 means no more than that the message was
// queued.
void Handler::handleDiagEvent(async::Request& request, async::Response& response) const {
  // The server hands over the whole body (bounded by its limit), so reading
  // it cannot fail here.
  traceBody("handleDiagEvent", request.body);
  if (!hasXmlContentType(request.headers)) {
    errorResponse(response, async::StatusBadRequest, kContentTypeMessage);
    return;
  }
  std::istringstream headerStream(request.body);
  auto header = parser_.ParseHeader(headerStream);
  if (!header) {
    requestLog(request).Error("[ERROR] Failed to parse Header: {}", header.error().Text());
    errorResponse(response, async::StatusBadRequest,
                  fmt::format("Failed to parse content: {}", header.error().Text()));
    return;
  }
  // A second stream over the same body, because the header parser has already consumed the first
  // one.
  std::istringstream statusStream(request.body);
  auto statusInfo = parser_.ParseStatusInfo(statusStream);
  if (!statusInfo) {
    requestLog(request).Error("[ERROR] Failed to parse StatusInfo: {}", statusInfo.error().Text());
    errorResponse(response, async::StatusBadRequest,
                  fmt::format("Failed to parse content: {}", statusInfo.error().Text()));
    return;
  }
  events::EventMessage message =
      events::NewEventMessage(std::move(*header), std::move(*statusInfo));
  // Stays null unless the outcome is awaited; the test after the hand-over relies on that.
  std::shared_ptr<kxamqp::Completion> outcome;
  // The server's stop, and when the post waits for its outcome the event
  // handler's stop too.
  std::stop_source stopped;
  std::stop_callback onServerStop(request.stop, [&stopped] { stopped.request_stop(); });
  std::optional<std::stop_callback<std::function<void()>>> onHandlerStop;
  if (options_.awaitEventOutcome) {
    outcome = std::make_shared<kxamqp::Completion>();
    // Must be set before Put, which moves the message away. The completion is shared with the
    // reply, so it stays valid for the event handler even if this request gives up waiting.
    message.Reply = std::make_shared<events::ReportReply>(outcome);
    // Registered only when waiting, since after the event handler's stop an outcome might never
    // arrive. A post that does not wait is interrupted by the server's stop alone.
    onHandlerStop.emplace(options_.eventHandlerStop, [&stopped] { stopped.request_stop(); });
  }
  // Waits while the event handler is busy.
  if (!eventChannel_.Put(std::move(message), stopped.get_token())) {
    requestLog(request).Warning("diagnostic events not handed over: the service is stopping");
    errorResponse(response, async::StatusServiceUnavailable, kStopping);
    return;
  }
  if (outcome) {
    // Two levels of result: an empty optional means the stop came before an outcome (503), while a
    // present status tells whether the events were sent (204 or 500).
    std::optional<base::Status> handled = events::WaitForReport(*outcome, stopped.get_token());
    if (!handled) {
      requestLog(request).Warning("diagnostic events not handled: the service is stopping");
      errorResponse(response, async::StatusServiceUnavailable, kStopping);
      return;
    }
    if (!*handled) {
      requestLog(request).WithError(handled->error()).Error("[ERROR] Failed to send events");
      errorResponse(response, async::StatusInternalServerError,
                    fmt::format("Failed to send events: {}", handled->error().Text()));
      return;
    }
  }
  noContent(response);
}

// Parses the document and sends its counters within the request, so the answer reflects the result
// of the send. Nothing is sent when the content type or the parse is refused.
void Handler::handleCounter(async::Request& request, async::Response& response) const {
  logging::Debug("handleCounter");
  if (!hasXmlContentType(request.headers)) {
    errorResponse(response, async::StatusBadRequest, kContentTypeMessage);
    return;
  }
  std::istringstream in(request.body);
  auto document = parser_.ParseDiagnosticDataTransmission(in);
  if (!document) {
    requestLog(request).Error("[ERROR] Failed to parse DiagnosticDataTransmission: {}",
                              document.error().Text());
    errorResponse(response, async::StatusBadRequest,
                  fmt::format("Failed to parse content: {}", document.error().Text()));
    return;
  }
  kxamqp::CallContext ctx;
  // Passes the server's stop on to the send through its call context.
  ctx.stop = request.stop;
  if (auto s = countersService_.Send(ctx, document->OperatingData.OperatingDataElements); !s) {
    requestLog(request).Error("[ERROR] Failed to send counters: {}", s.error().Text());
    // A document that cannot leave whole is the poster's to change: 413.
    const int status = s.error().Is(counters::ErrDocumentTooLarge)
                           ? async::StatusPayloadTooLarge
                           : async::StatusInternalServerError;
    errorResponse(response, status, fmt::format("Failed to send counters: {}", s.error().Text()));
    return;
  }
  noContent(response);
}

// Acknowledges a post without parsing or storing it; only the content type is checked, and the
// body is seen at trace level at most.
void Handler::handleDefault(async::Request& request, async::Response& response) const {
  traceBody("handleDefault", request.body);
  if (!hasXmlContentType(request.headers)) {
    errorResponse(response, async::StatusBadRequest, kContentTypeMessage);
    return;
  }
  noContent(response);
}

void Handler::getSpecification(async::Request& request, async::Response& response) const {
  const std::string key(request.PathParam("key"));
  if (key.empty()) {
    requestLog(request).Error("empty key path parameter");
    errorResponse(response, async::StatusInternalServerError, kMissingKey);
    return;
  }
  if (!validKey(request, response, key)) return;
  allowOrigin(response);
  response.headers.Set("Content-Type", "text/plain");
  response.status = async::StatusOK;
  // A specification that is missing or cannot be parsed is no error here: the answer is still 200,
  // with "0" as the version.
  response.body = retrieveStoredVersion(specificationStorage_, key, parser_);
}

// Installs an uploaded specification and answers with the result: 204 when installed, 400 when
// refused, 500 when storing failed and 503 when the service stops first.
void Handler::updateSpecification(async::Request& request, async::Response& response) const {
  const std::string key(request.PathParam("key"));
  if (key.empty()) {
    requestLog(request).Error("empty key path parameter");
    errorResponse(response, async::StatusBadRequest, kMissingKey);
    return;
  }
  if (!validKey(request, response, key)) return;
  if (!hasXmlContentType(request.headers)) {
    requestLog(request)
        .WithError(base::Error::New(std::string(kContentTypeMessage)))
        .Error("Failed to update specification");
    errorResponse(response, async::StatusBadRequest, kContentTypeMessage);
    return;
  }
  // Answered once what was uploaded is in effect (or was refused), so that
  // what the vendor sends next is handled with it.
  using Outcome = specifications::InstallResult::Outcome;
  // The body is the only copy of the upload held in memory (the updater
  // streams it from its pending file); it goes once the upload is decided.
  std::string body = std::move(request.body);
  auto installed = specificationStorage_.InstallSpecification(key, body, request.stop);
  // The size has to be taken before the buffer is released below. A body of exactly 1048576 bytes
  // already counts as large.
  const bool large = body.size() >= kLargeUpload;
  // Swapping with an empty temporary frees the buffer at once, whereas clear() would normally keep
  // its capacity until the end of the function.
  std::string().swap(body);
  // The parse of a large specification leaves freed memory spread over the
  // threads' heaps; hand it back so that the service returns to its size.
  if (large) ::malloc_trim(0);
  switch (installed.outcome) {
    case Outcome::kInstalled: noContent(response); return;
    case Outcome::kStoreFailed:
      // The client gets a general text for a storage failure and the details go to the log; a
      // refusal below returns its reason, since it concerns the uploaded document. Both cases
      // dereference the error, so the storage must set it for these outcomes.
      requestLog(request).WithError(*installed.error).Error("Failed to update specification");
      errorResponse(response, async::StatusInternalServerError,
                    "unexpected error in updating in storage");
      return;
    case Outcome::kRefused:
      requestLog(request).WithError(*installed.error).Error("Failed to install specification");
      errorResponse(
          response, async::StatusBadRequest,
          fmt::format("specification not installed, nothing stored: {}", installed.error->Text()));
      return;
    case Outcome::kStopping:
      requestLog(request).Warning(
          "specification installation not awaited: the service is stopping");
      errorResponse(response, async::StatusServiceUnavailable, kStopping);
      return;
  }
}

void Handler::options(async::Request&, async::Response& response) const {
  response.headers.Set("Accept", "text/xml");
  response.headers.Set("Access-Control-Allow-Methods", "GET, POST");
  response.headers.Set("Access-Control-Allow-Headers", "Content-Type");
  noContent(response);
}

// Reads the version out of the stored document on every call. Each failure, whether in loading or
// parsing, ends in "0", so callers cannot tell a missing specification from an unreadable one
// except through the log, where a missing one is a debug line and an unreadable one a warning.
std::string retrieveStoredVersion(specifications::SpecStorage& storage,
                                  const std::string& specificationKey,
                                  const vendor::DocumentParser& parser) {
  auto document = storage.LoadSpecification(specificationKey);
  if (!document) {
    logging::Debug("No stored specification for {}: {}", specificationKey, document.error().Text());
    return "0";
  }
  std::istringstream in(std::move(*document));
  // The measurements specification takes its version from the parsed configuration, the others
  // from their specification header, so a new key falls into the header branch unless it is added
  // here.
  if (specificationKey == "measurements") {
    auto config = parser.ParseConfig(in);
    if (!config) {
      logging::Warning("Failed to parse config for {}: {}", specificationKey,
                       config.error().Text());
      return "0";
    }
    return config->Version;
  }
  auto header = parser.ParseHeaderSpec(in);
  if (!header) {
    logging::Warning("Failed to parse specification for {}: {}", specificationKey,
                     header.error().Text());
    return "0";
  }
  return header->Version;
}

// Selects the requests that go to the blocking pool. The test is by method and prefix only, so it
// also covers posts that are answered at once; a GET or OPTIONS on the same paths is not selected.
bool WaitsOnPeers(const async::Request& request) {
  return request.method == "POST" && request.path.starts_with("/orvel/3/");
}

void BusyResponse(const async::Request&, async::Response& response) {
  errorResponse(response, async::StatusServiceUnavailable,
                "too many requests waiting, retry later");
}

// The limits are used as given: maxBodyBytes must not be negative, and maxWaitingRequests has to
// fit an int.
async::ServerOptions NewServerOptions(int64_t maxBodyBytes, int64_t maxWaitingRequests) {
  async::ServerOptions options;
  options.maxBodyBytes = static_cast<size_t>(maxBodyBytes);
  options.blocking = WaitsOnPeers;
  options.busyResponse = BusyResponse;
  options.blockingPool.maxPending = static_cast<int>(maxWaitingRequests);
  // Queued requests hold no thread; a few workers drain them.
  options.blockingPool.maxThreads = static_cast<int>(std::min<int64_t>(maxWaitingRequests, 8));
  return options;
}

// Compares the start only, so parameters such as a charset after the type are accepted. The
// comparison is case-sensitive.
bool hasXmlContentType(const async::Headers& headers) {
  const std::string_view type = headers.Get("Content-Type");
  return type.starts_with("text/xml") || type.starts_with("application/xml");
}

std::string errorDocument(std::string_view text) {
  return "<error><message>" + escapeText(text) + "</message></error>";
}

// Replaces the status, content type and body, and leaves other headers as they are. The message
// may hold parser or request text, because errorDocument escapes it.
void errorResponse(async::Response& response, int statusCode, std::string_view message) {
  response.headers.Set("Content-Type", "text/xml");
  response.status = statusCode;
  response.body = errorDocument(fmt::format("[ERROR] {}", message));
}

// Writes 16 bytes per line as offset, hex columns and printable text. For 20 bytes the second line
// starts with 00000010 and shows four bytes; empty data gives an empty string.
std::string hexDump(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 4 + 80);
  for (size_t line = 0; line < data.size(); line += 16) {
    fmt::format_to(std::back_inserter(out), "{:08x}  ", line);
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        fmt::format_to(std::back_inserter(out), "{:02x} ",
                       static_cast<unsigned char>(data[line + i]));
      } else {
        // As wide as one printed byte, so the text column of a short last line stays aligned with
        // the lines above.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = line; i < line + 16 && i < data.size(); ++i) {
      const char c = data[i];
      // Anything outside printable ASCII becomes a dot, so line breaks and control bytes in a body
      // cannot disturb the log layout.
      out += (c >= 0x20 && c <= 0x7e) ? c : '.';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace api
