// The metrics facade: the Recorder (record.h) that fans every recording out
// to the chain-monitoring store and to Prometheus, whichever Start enabled,
// and the serving of "/metrics".
//
// Until Start succeeds every recording does nothing, so components record
// unconditionally. Each recording first finds the series of its label values
// in a cache (made once per combination: the chain-monitoring metric and the
// Prometheus series), then changes chain monitoring first and Prometheus
// second. The process-wide facade is metricsInstance(); the free Start below
// starts it and installs it as the recorder of record.h's free functions
// (what recording components call).
//
// Thread-safe: recordings run concurrently from any task. Start runs once
// (a second call is refused). The build-information task and the metrics
// server run in the caller's stop scope and use the facade, which must
// outlive them (the process-wide one is never destroyed). Durations are
// measured and the build-information period waited for on the options'
// clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <prometheus/registry.h>

#include "libs/async/server.h"
#include "libs/base/clock.h"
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

class Facade final : public Recorder {
 public:
  struct Options {
    std::shared_ptr<prometheus::Registry> registry;  // null: PrometheusRegistry()
    base::Duration buildInfoPeriod = std::chrono::seconds(60);
    base::Clock* clock = nullptr;  // null: base::RealClock()
  };

  Facade() : Facade(Options{}) {}
  explicit Facade(Options options);
  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  // Errors: "config cannot be nil", "no metrics types enabled", "port cannot
  // be zero when prometheus is enabled"; the facade then stays unconfigured.
  // With Prometheus enabled, registers its families and starts the
  // build-information task (sets "build_info" once, one period later) in
  // `scope`. Does not install the facade as the process's recorder.
  base::Status Start(base::StopScope& scope, const std::optional<Config>& config,
                     const std::optional<BuildInfoConfig>& buildInfo);
  bool configured() const { return configured_.load(std::memory_order_acquire); }

  // The recordings of record.h (documented there).
  void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                         std::string_view label, Direction direction,
                         std::chrono::steady_clock::time_point start) override;
  // RecordUDPFrames of one frame.
  void RecordUDPMetrics(Prefix prefix, Direction dir, std::string_view device,
                        std::string_view address, std::string_view frameName,
                        std::string_view result);
  void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                       std::string_view address, std::string_view frameName,
                       std::string_view result, uint64_t count) override;
  void RecordTrainMode(std::string_view source, std::string_view mode, double value) override;
  void RecordMeasurementTick(std::string_view result) override;
  void RecordAMQPConnectionUp(bool up) override;
  void RecordAMQPReconnection() override;
  void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse) override;
  void RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                   double seconds) override;
  void RecordAMQPLinkWaiting(std::string_view address, std::string_view reason,
                             bool waiting) override;
  void RecordAMQPDeliveryOutcome(std::string_view outcome) override;
  void RecordOutboxSize(uint64_t messages, uint64_t bytes) override;
  void RecordOutboxOldestAge(double seconds) override;
  void RecordOutboxDropped(std::string_view reason, std::string_view kind, uint64_t count) override;
  void RecordOutboxSent(std::string_view kind, uint64_t count) override;
  void RecordOutboxStoreDamaged() override;
  void RecordOutboxWritable(bool writable) override;
  void RecordEventMessagesReceived(uint64_t count) override;
  void RecordHTTPMetrics(std::string_view path, std::string_view method, std::string_view source,
                         std::string_view statusCode,
                         std::chrono::steady_clock::time_point start) override;
  // Serves "/metrics" on the Prometheus port in `scope` and returns its
  // shutdown operation; a no-op without an enabled Prometheus back end. The
  // serving task ends through the shutdown operation.
  async::ShutdownFunc ServeMetrics(base::StopScope& scope);
  // ServeMetrics on `host` (empty: every interface), but an address that
  // cannot be bound is an error ("listen tcp <host>:<port>: ...") instead of
  // a log line.
  base::Result<async::ShutdownFunc> StartMetricsServer(base::StopScope& scope,
                                                       const std::string& host);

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

  double secondsSince(std::chrono::steady_clock::time_point start) const;

  Options options_;
  base::Mutex configureMu_;  // serialises Start
  std::atomic<bool> configured_{false};
  // Written by Start before configured_ turns true; read-only afterwards.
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
  // "event_messages_received", registered on the first recording.
  prometheus::Counter* eventMessagesReceived();
  std::once_flag eventMessagesOnce_;
  prometheus::Counter* eventMessages_ = nullptr;
  std::shared_ptr<ProcessCollector> processCollector_ = std::make_shared<ProcessCollector>();

  SeriesCache<TimedSeries, 5> amqpSeries_;
  SeriesCache<TimedSeries, 4> httpSeries_;
  SeriesCache<UDPSeries, 6> udpSeries_;
  SeriesCache<TrainModeSeries, 2> trainModeSeries_;
  SeriesCache<prometheus::Gauge*, 1> amqpEndpointSeries_;
  SeriesCache<prometheus::Counter*, 2> amqpAttemptSeries_;
  SeriesCache<prometheus::Histogram*, 1> amqpAttemptDurationSeries_;
  SeriesCache<prometheus::Gauge*, 2> amqpLinkWaitingSeries_;
  SeriesCache<prometheus::Counter*, 1> amqpOutcomeSeries_;
  SeriesCache<prometheus::Counter*, 2> outboxDroppedSeries_;
  SeriesCache<prometheus::Counter*, 1> outboxSentSeries_;
};

// The process-wide facade, unconfigured at program start.
Facade& metricsInstance();

// Starts the process-wide facade in `scope` and, when that succeeds,
// installs it as the recorder of record.h. Errors as Facade::Start.
base::Status Start(base::StopScope& scope, const std::optional<Config>& config,
                   const std::optional<BuildInfoConfig>& buildInfo);
// The serving operations of the process-wide facade.
async::ShutdownFunc ServeMetrics(base::StopScope& scope);
base::Result<async::ShutdownFunc> StartMetricsServer(base::StopScope& scope,
                                                     const std::string& host);

}  // namespace metrics
