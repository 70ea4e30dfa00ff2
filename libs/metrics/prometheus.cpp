/*
 * Registers the service's metric families in a Prometheus registry, hands out single series from
 * them and serves the registry over HTTP at /metrics. init() has to finish before series are
 * requested: it stores one raw pointer per family, and a pointer still null makes the matching
 * series method return null, which is also how a disabled configuration behaves. The AMQP
 * connection, event and outbox metrics bypass those pointers; their own methods register them and
 * check the enabled flag. Exceptions from registering a family or adding a series end here as an
 * error result, a log line or a null.
 */
#include "libs/metrics/prometheus.h"

#include <exception>

#include "libs/base/stop_scope.h"
#include "libs/base/timestamp.h"
#include "libs/kx_health/mux.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

namespace metrics {
namespace {

#if defined(__clang__)
// Clang defines __GNUC__ too, so it has to be tested first, or its builds would be labeled g++.
constexpr const char* kCompilerVersion = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompilerVersion = "g++ " __VERSION__;
#else
constexpr const char* kCompilerVersion = "unknown";
#endif

// Finds or creates the series of `labels`: Add returns the existing one when the same labels were
// added before, so repeated calls share one value. The extra arguments construct the metric, here
// the bucket boundaries of histograms. The family owns the result; callers must not delete it.
template <typename T, typename... Args>
T* addSeries(prometheus::Family<T>* family, const prometheus::Labels& labels, Args&&... args) {
  // Null when init() was disabled, has not run or failed before reaching this family. This check
  // is why most series methods need no enabled test.
  if (!family) return nullptr;
  try {
    return &family->Add(labels, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    logging::WithError(base::Error::New(e.what()))
        .Error("cannot add series to metric {}", family->GetName());
    return nullptr;
  }
}

}  // namespace

// Initialization of a function-local static is thread-safe, so concurrent first calls still get
// the same registry.
std::shared_ptr<prometheus::Registry> PrometheusRegistry() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

const prometheus::Histogram::BucketBoundaries& DefaultBuckets() {
  // Upper bounds in seconds, which have to ascend; the library adds the +Inf bucket itself. An
  // observation of 0.03 is above 0.025 and falls in the bucket up to 0.05, one of 12 only in +Inf.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// Only stores its arguments; nothing is registered before init(). `clock` is kept by reference and
// must outlive this object, and an enabled instance needs a non-null registry because init()
// dereferences it.
PrometheusMetrics::PrometheusMetrics(const std::optional<PrometheusConfig>& config,
                                     std::optional<BuildInfoConfig> build,
                                     std::shared_ptr<prometheus::Registry> registry,
                                     base::Duration buildInfoPeriod, const base::Clock& clock)
    : enabled_(config && config->Enabled),
      port_(config ? config->Port : 0),
      build_(std::move(build)),
      registry_(std::move(registry)),
      buildInfoPeriod_(buildInfoPeriod),
      clock_(clock) {}

base::Status PrometheusMetrics::init(base::StopScope& scope) {
  // Disabled counts as success and leaves the family pointers null.
  if (!enabled_) return {};
  try {
    // The registry owns the families. The pointers stored below stay valid because registry_ keeps
    // it alive as long as this object.
    auto& r = *registry_;
    amqpMessageCount_ = &prometheus::BuildCounter()
                             .Name("amqp_messages_total")
                             .Help("The total number of AMQP messages.")
                             .Register(r);
    // No buckets here: prometheus-cpp takes them per series, so the methods that return histograms
    // pass DefaultBuckets() to Add.
    amqpMessageDuration_ = &prometheus::BuildHistogram()
                                .Name("amqp_duration_time_seconds")
                                .Help("Duration of AMQP message processing and sending.")
                                .Register(r);
    httpRequestCount_ = &prometheus::BuildCounter()
                             .Name("http_requests_total")
                             .Help("The total number of HTTP requests.")
                             .Register(r);
    httpRequestDuration_ = &prometheus::BuildHistogram()
                                .Name("http_response_time_seconds")
                                .Help("Duration of HTTP requests.")
                                .Register(r);
    httpSendCount_ = &prometheus::BuildCounter()
                          .Name("http_send_count")
                          .Help("The total number of HTTP request sends.")
                          .Register(r);
    httpSendDuration_ = &prometheus::BuildHistogram()
                             .Name("http_send_time_seconds")
                             .Help("Duration of HTTP request sends.")
                             .Register(r);
    udpSendCount_ = &prometheus::BuildCounter()
                         .Name("udp_send_count")
                         .Help("The total number of udp frames sent from a specific source.")
                         .Register(r);
    udpReceiveCount_ = &prometheus::BuildCounter()
                            .Name("udp_receive_count")
                            .Help("The total number of udp frames received from a specific source.")
                            .Register(r);
    measurementTicks_ = &prometheus::BuildCounter()
                             .Name("measurement_ticks_total")
                             .Help(
                                 "Ticks of the measurement publishing task by result: "
                                 "published, no_valid_data, send_failed.")
                             .Register(r);
    // From the start, so that rules see an instance that never published.
    for (std::string_view result : {kTickPublished, kTickNoValidData, kTickSendFailed}) {
      // Adding alone exposes the series at 0. The label key has to match measurementTick(), so
      // that later recordings find these series.
      measurementTicks_->Add({{"result", std::string(result)}});
    }
    trainMode_ = &prometheus::BuildGauge()
                      .Name("trainmode")
                      .Help("Operational mode of the train.")
                      .Register(r);
    amqpEndpointInUse_ = &prometheus::BuildGauge()
                              .Name("amqp_endpoint_in_use")
                              .Help("1 for the broker address in use, 0 for the others.")
                              .Register(r);
    amqpConnectionAttempts_ =
        &prometheus::BuildCounter()
             .Name("amqp_connection_attempts_total")
             .Help("The AMQP connection attempts per broker address, by result.")
             .Register(r);
    amqpConnectionAttemptDuration_ =
        &prometheus::BuildHistogram()
             .Name("amqp_connection_attempt_duration_seconds")
             .Help("The time of each AMQP connection attempt per broker address.")
             .Register(r);
    amqpLinkWaiting_ = &prometheus::BuildGauge()
                            .Name("amqp_link_waiting")
                            .Help("1 while an address waits because the broker refused its link.")
                            .Register(r);
    amqpDeliveryOutcomes_ =
        &prometheus::BuildCounter()
             .Name("amqp_delivery_outcomes_total")
             .Help("The total number of deliveries the broker refused, by outcome.")
             .Register(r);
    // Last, so that a throw while registering the families above leaves no background task behind.
    initBuildInfo(scope);
  } catch (const std::exception& e) {
    // Families registered before the throw stay in the registry with their pointers set; the later
    // pointers stay null.
    return base::Fail(fmt::format("cannot register prometheus metrics: {}", e.what()));
  }
  return {};
}

// Registers the family at once but leaves its series to a background task, so build_info has no
// value at first. A throw from Register ends in init()'s catch.
void PrometheusMetrics::initBuildInfo(base::StopScope& scope) {
  if (!build_ || !build_->Enabled) return;
  buildInfo_ = &prometheus::BuildGauge()
                    .Name("build_info")
                    .Help(
                        "A metric with a constant '1' value labeled by application_name, "
                        "version, compiler_version, build_date and start_time.")
                    .Register(*registry_);
  scope.Go([this](const std::stop_token& token) {
    // Runs once, despite the name of the period. If SleepFor returns false, the series is never
    // added.
    if (clock_.SleepFor(buildInfoPeriod_, token)) setBuildInfo();
  });
}

void PrometheusMetrics::setBuildInfo() {
  if (!build_) return;
  if (auto* gauge =
          addSeries(buildInfo_, {{"application_name", build_->AppName},
                                 {"version", build_->Version},
                                 {"compiler_version", kCompilerVersion},
                                 {"build_date", build_->BuildDate},
                                 {"start_time", base::FormatLocalSeconds(build_->StartTime)}})) {
    gauge->Set(1);
  }
}

// Registers both families and adds their unlabeled series, exposed at 0 from then on. It needs the
// enabled flag but not init(). If the second registration throws, `up` is still returned and
// `reconnections` is null, so callers have to test each pointer.
PrometheusMetrics::AMQPConnectionSeries PrometheusMetrics::amqpConnection() {
  AMQPConnectionSeries out;
  if (!enabled_) return out;
  try {
    out.up = &prometheus::BuildGauge()
                  .Name("amqp_connection_up")
                  .Help("1 while the AMQP connection is up, else 0.")
                  .Register(*registry_)
                  .Add({});
    out.reconnections = &prometheus::BuildCounter()
                             .Name("amqp_reconnections_total")
                             .Help("The total number of AMQP connections re-established.")
                             .Register(*registry_)
                             .Add({});
  } catch (const std::exception& e) {
    logging::Error("cannot register the amqp connection metrics: {}", e.what());
  }
  return out;
}

prometheus::Counter* PrometheusMetrics::eventMessagesReceived() {
  if (!enabled_) return nullptr;
  try {
    return &prometheus::BuildCounter()
                .Name("event_messages_received")
                .Help("Number of events received")
                .Register(*registry_)
                .Add({});
  } catch (const std::exception& e) {
    logging::Error("cannot register event_messages_received: {}", e.what());
    return nullptr;
  }
}

// Each endpoint string has its own gauge. Nothing here lowers the others when the address in use
// changes; the caller has to set the old one to 0.
prometheus::Gauge* PrometheusMetrics::amqpEndpointInUse(std::string_view endpoint) {
  return addSeries(amqpEndpointInUse_, {{"endpoint", std::string(endpoint)}});
}

prometheus::Counter* PrometheusMetrics::amqpConnectionAttempt(std::string_view endpoint,
                                                              std::string_view result) {
  return addSeries(amqpConnectionAttempts_,
                   {{"endpoint", std::string(endpoint)}, {"result", std::string(result)}});
}

prometheus::Histogram* PrometheusMetrics::amqpConnectionAttemptDuration(std::string_view endpoint) {
  return addSeries(amqpConnectionAttemptDuration_, {{"endpoint", std::string(endpoint)}},
                   DefaultBuckets());
}

// The reason is part of the series' identity: clearing a wait needs the same reason that set it,
// as another one selects a different gauge.
prometheus::Gauge* PrometheusMetrics::amqpLinkWaiting(std::string_view address,
                                                      std::string_view reason) {
  return addSeries(amqpLinkWaiting_,
                   {{"address", std::string(address)}, {"reason", std::string(reason)}});
}

prometheus::Counter* PrometheusMetrics::amqpDeliveryOutcome(std::string_view outcome) {
  return addSeries(amqpDeliveryOutcomes_, {{"outcome", std::string(outcome)}});
}

// Fills the struct in order; if a registration throws, the members set so far are returned and the
// rest stay null. `dropped` and `sent` are returned as families because their labels vary per
// recording; outboxSeries() picks the series.
PrometheusMetrics::OutboxSeries PrometheusMetrics::outbox() {
  OutboxSeries out;
  if (!enabled_) return out;
  try {
    auto gauge = [&](const char* name, const char* help) {
      return &prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add({});
    };
    out.messages = gauge("outbox_messages", "The messages kept in the outbox.");
    out.bytes = gauge("outbox_bytes", "The bytes of the messages kept in the outbox.");
    out.oldestAge = gauge("outbox_oldest_age_seconds",
                          "The age of the oldest message in the outbox, 0 when it is empty.");
    out.writable = gauge("outbox_writable", "1 while the outbox's writes succeed, else 0.");
    // A new gauge reads 0, which here would mean failing writes before any was tried.
    out.writable->Set(1);
    out.storeDamaged = &prometheus::BuildCounter()
                            .Name("outbox_store_damaged_total")
                            .Help("The outbox stores set aside at the start as damaged.")
                            .Register(*registry_)
                            .Add({});
    out.dropped = &prometheus::BuildCounter()
                       .Name("outbox_dropped_total")
                       .Help("The messages the outbox dropped, by reason and kind.")
                       .Register(*registry_);
    out.sent = &prometheus::BuildCounter()
                    .Name("outbox_sent_total")
                    .Help("The stored messages the broker accepted, by kind.")
                    .Register(*registry_);
    // Every reason and kind from the first recording on, at 0, so that a
    // rate or an increase sees the first drop.
    for (const char* kind : {"measurements", "counters", "events", "openevents"}) {
      // Four kinds by four reasons give 16 dropped series, plus one sent series per kind. Any
      // other kind is still accepted by outboxSeries(), but is not exposed until first requested.
      for (const char* reason : {"full", "expired", "rejected", "damaged"}) {
        out.dropped->Add({{"reason", reason}, {"kind", kind}});
      }
      out.sent->Add({{"kind", kind}});
    }
  } catch (const std::exception& e) {
    logging::Error("cannot register the outbox metrics: {}", e.what());
  }
  return out;
}

// The keys and spellings have to match those added in outbox(): reason and kind for `dropped`,
// kind for `sent`. Anything else creates a new series beside the zero ones.
prometheus::Counter* PrometheusMetrics::outboxSeries(
    prometheus::Family<prometheus::Counter>* family, const prometheus::Labels& labels) {
  return addSeries(family, labels);
}

prometheus::Counter* PrometheusMetrics::amqpMessageCount(std::string_view topic,
                                                         std::string_view messageType,
                                                         std::string_view result,
                                                         std::string_view direction) {
  return addSeries(amqpMessageCount_, {{"topic", std::string(topic)},
                                       {"message_type", std::string(messageType)},
                                       {"result", std::string(result)},
                                       {"direction", std::string(direction)}});
}

// Has the same label keys as amqpMessageCount, so counts and durations can be matched in queries;
// change both together.
prometheus::Histogram* PrometheusMetrics::amqpMessageDuration(std::string_view topic,
                                                              std::string_view messageType,
                                                              std::string_view result,
                                                              std::string_view direction) {
  return addSeries(amqpMessageDuration_,
                   {{"topic", std::string(topic)},
                    {"message_type", std::string(messageType)},
                    {"result", std::string(result)},
                    {"direction", std::string(direction)}},
                   DefaultBuckets());
}

prometheus::Counter* PrometheusMetrics::httpRequestCount(std::string_view path,
                                                         std::string_view method,
                                                         std::string_view source,
                                                         std::string_view status) {
  return addSeries(httpRequestCount_, {{"path", std::string(path)},
                                       {"method", std::string(method)},
                                       {"request_source", std::string(source)},
                                       {"status", std::string(status)}});
}

// Has the same labels as httpRequestCount, where `source` also appears as request_source. A
// request of 0.3 s falls in the bucket up to 0.5.
prometheus::Histogram* PrometheusMetrics::httpRequestDuration(std::string_view path,
                                                              std::string_view method,
                                                              std::string_view source,
                                                              std::string_view status) {
  return addSeries(httpRequestDuration_,
                   {{"path", std::string(path)},
                    {"method", std::string(method)},
                    {"request_source", std::string(source)},
                    {"status", std::string(status)}},
                   DefaultBuckets());
}

prometheus::Counter* PrometheusMetrics::udpCount(std::string_view dir, std::string_view device,
                                                 std::string_view address,
                                                 std::string_view frameName,
                                                 std::string_view result) {
  // The match is exact: "rx" selects the receive family, "tx" the send family. For anything else,
  // such as "RX", the family is null and addSeries returns null without logging.
  prometheus::Family<prometheus::Counter>* family = dir == "rx"   ? udpReceiveCount_
                                                    : dir == "tx" ? udpSendCount_
                                                                  : nullptr;
  return addSeries(family, {{"device", std::string(device)},
                            {"address", std::string(address)},
                            {"frame_name", std::string(frameName)},
                            {"result", std::string(result)}});
}

prometheus::Counter* PrometheusMetrics::measurementTick(std::string_view result) {
  return addSeries(measurementTicks_, {{"result", std::string(result)}});
}

// The mode is a label, not the gauge's value: a source going from mode A to mode B involves two
// series, and the caller has to lower the old one.
prometheus::Gauge* PrometheusMetrics::trainMode(std::string_view source, std::string_view mode) {
  return addSeries(trainMode_, {{"source", std::string(source)}, {"trainmode", std::string(mode)}});
}

// Turns a failed start into a log line and a no-op shutdown, so the caller can run the returned
// function in either case.
async::ShutdownFunc PrometheusMetrics::serveMetrics(base::StopScope& scope, Collectables extra) {
  if (!enabled_ || port_ == 0) return [] {};
  // A port beyond 16 bits would silently wrap to another one.
  if (port_ < 0 || port_ > 65535) {
    // For example, 74626 cut to 16 bits is 74626 - 65536 = 9090.
    logging::Error("metrics port {} is out of range", port_);
    return [] {};
  }
  auto started = startMetricsServer(scope, std::move(extra), "");
  if (started) return std::move(*started);
  logging::WithError(started.error()).Error("http server stopped unexpectedly");
  return [] {};
}

base::Result<async::ShutdownFunc> PrometheusMetrics::startMetricsServer(base::StopScope& scope,
                                                                        Collectables extra,
                                                                        const std::string& host) {
  // Port 0 switches the server off here; it does not ask the system for a free port.
  if (!enabled_ || port_ == 0) return async::ShutdownFunc([] {});
  // A port beyond 16 bits would silently wrap to another one.
  if (port_ < 0 || port_ > 65535) {
    return base::Fail(fmt::format("metrics port {} is out of range", port_));
  }
  // One scrape covers the registry first, then the caller's sources.
  Collectables sources{registry_};
  sources.insert(sources.end(), extra.begin(), extra.end());
  auto mux = std::make_shared<kx_health::Mux>();
  mux->Handle(kx_health::MethodAny, "/metrics", ExpositionHandler(std::move(sources)));
  // The handler shares ownership of the mux, which therefore lives as long as the server keeps the
  // handler.
  async::Handler handler = [mux](async::Request& request, async::Response& response) {
    mux->ServeHTTP(request, response);
  };
  async::ServerOptions options;
  // The range check above makes the cast to int lossless.
  return async::StartServerWithOptions(scope, host, static_cast<int>(port_), std::move(handler),
                                       std::move(options));
}

}  // namespace metrics
