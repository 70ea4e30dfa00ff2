// The metrics facade: one set of recording operations that fans out to the
// chain-monitoring store and to Prometheus, whichever Configure enabled.
//
// Until Configure succeeds every recording does nothing, so components record
// unconditionally. Each recording first finds the series of its label values
// in a cache (made once per combination: the chain-monitoring metric and the
// Prometheus series), then changes chain monitoring first and Prometheus
// second. The process-wide facade is metricsInstance(); the free functions
// below and those of record.h (what recording components include) use it.
//
// Thread-safe: recordings run concurrently from any task. Configure runs once
// (a second call is refused). The build-information task and the metrics
// server run in the caller's task group and use the facade, which must
// outlive them (the process-wide one is never destroyed).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <prometheus/registry.h>

#include "libs/async/http.h"
#include "libs/async/server.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/chainmonitoring/prefix.h"
#include "libs/metrics/chainmonitoring.h"
#include "libs/metrics/config.h"
#include "libs/metrics/process_collector.h"
#include "libs/metrics/prometheus.h"
#include "libs/metrics/record.h"
#include "libs/metrics/series_cache.h"

namespace metrics {

class Facade {
 public:
  struct Options {
    std::shared_ptr<prometheus::Registry> registry;  // null: PrometheusRegistry()
    base::Duration buildInfoPeriod = std::chrono::seconds(60);
  };

  Facade() : Facade(Options{}) {}
  explicit Facade(Options options);
  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  // Errors: "config cannot be nil", "no metrics types enabled", "port cannot
  // be zero when prometheus is enabled"; the facade then stays unconfigured.
  // With Prometheus enabled, registers its families and starts the
  // build-information task (sets "build_info" once, one period later) in
  // `group`.
  base::Status Configure(std::stop_token stop, base::TaskGroup& group,
                         const std::optional<Config>& config,
                         const std::optional<BuildInfoConfig>& buildInfo);
  bool configured() const { return configured_.load(std::memory_order_acquire); }

  // The recordings of record.h (documented there), on this facade; the free
  // functions of record.h call them on metricsInstance().
  void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                         std::string_view label, Direction direction,
                         std::chrono::steady_clock::time_point start);
  void RecordUDPMetrics(Prefix prefix, Direction dir, std::string_view device,
                        std::string_view address, std::string_view frameName,
                        std::string_view result);
  void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                       std::string_view address, std::string_view frameName,
                       std::string_view result, uint64_t count);
  void RecordTrainMode(std::string_view source, std::string_view mode, double value);
  void RecordMeasurementTick(std::string_view result);
  void RecordAMQPConnectionUp(bool up);
  void RecordAMQPReconnection();
  void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse);
  void RecordAMQPDeliveryOutcome(std::string_view outcome);
  void RecordOutboxSize(uint64_t messages, uint64_t bytes);
  void RecordOutboxOldestAge(double seconds);
  void RecordOutboxDropped(std::string_view reason, uint64_t count);
  async::Middleware RecordStatsMiddleware(std::map<std::string, std::string> knownEndpoints,
                                          std::map<std::string, std::string> endpointSources,
                                          std::string defaultSource);
  // Serves "/metrics" on the Prometheus port in `group` and returns its
  // shutdown operation; a no-op without an enabled Prometheus back end.
  async::ShutdownFunc ServeMetrics(base::TaskGroup& group);
  // ServeMetrics on `host` (empty: every interface), but an address that
  // cannot be bound is an error ("listen tcp <host>:<port>: ...") instead of
  // a log line.
  base::Result<async::ShutdownFunc> StartMetricsServer(base::TaskGroup& group,
                                                       const std::string& host);

  void recordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                         std::string_view statusCode,
                         std::chrono::steady_clock::time_point startTime);

 private:
  // A counted and timed outcome (AMQP sends, HTTP requests).
  struct TimedSeries {
    std::shared_ptr<chainmonitoring::RateMetric> rate;
    prometheus::Counter* count = nullptr;
    prometheus::Histogram* duration = nullptr;
  };
  struct UDPSeries {
    std::shared_ptr<chainmonitoring::RateMetric> rate;
    prometheus::Counter* count = nullptr;
  };
  struct TrainModeSeries {
    std::shared_ptr<chainmonitoring::GaugeMetric> gauge;
    prometheus::Gauge* value = nullptr;
  };

  Options options_;
  base::Mutex configureMu_;  // serialises Configure
  std::atomic<bool> configured_{false};
  // Written by Configure before configured_ turns true; read-only afterwards.
  std::optional<Config> config_;
  std::optional<BuildInfoConfig> buildInfo_;
  std::optional<ChainMonitoringMetrics> cm_;
  std::unique_ptr<PrometheusMetrics> prom_;
  // The AMQP connection's series, made on its first recording.
  struct AMQPConnectionSeries {
    std::shared_ptr<chainmonitoring::GaugeMetric> up;
    std::shared_ptr<chainmonitoring::RateMetric> reconnections;
    PrometheusMetrics::AMQPConnectionSeries prom;
  };
  const AMQPConnectionSeries& amqpConnection();
  std::once_flag amqpConnectionOnce_;
  AMQPConnectionSeries amqpConnection_;
  // The outbox's series, registered on the first recording.
  const PrometheusMetrics::OutboxSeries& outbox();
  std::once_flag outboxOnce_;
  PrometheusMetrics::OutboxSeries outbox_;
  std::shared_ptr<ProcessCollector> processCollector_ = std::make_shared<ProcessCollector>();

  SeriesCache<TimedSeries, 5> amqpSeries_;
  SeriesCache<TimedSeries, 4> httpSeries_;
  SeriesCache<UDPSeries, 6> udpSeries_;
  SeriesCache<TrainModeSeries, 2> trainModeSeries_;
  SeriesCache<prometheus::Gauge*, 1> amqpEndpointSeries_;
  SeriesCache<prometheus::Counter*, 1> amqpOutcomeSeries_;
};

// The process-wide facade, unconfigured at program start.
Facade& metricsInstance();

base::Status Configure(std::stop_token stop, base::TaskGroup& group,
                       const std::optional<Config>& config,
                       const std::optional<BuildInfoConfig>& buildInfo);
async::ShutdownFunc ServeMetrics(base::TaskGroup& group);
base::Result<async::ShutdownFunc> StartMetricsServer(base::TaskGroup& group,
                                                     const std::string& host);

}  // namespace metrics
