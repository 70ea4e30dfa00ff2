// The Prometheus back end of the metrics facade: the process-wide registry
// and the service's metric families in it.
//
// Families (label names in this order; prometheus-cpp prints them sorted):
//   amqp_messages_total, amqp_duration_time_seconds  topic, message_type, result, direction
//   http_requests_total, http_response_time_seconds  path, method, request_source, status
//   http_send_count, http_send_time_seconds          path, host, method, status
//   udp_send_count, udp_receive_count                device, address, frame_name, result
//   trainmode (gauge)                                source, trainmode
//   amqp_connection_up (gauge, 1 connected, 0 not), amqp_reconnections_total  no labels;
//                                                    registered on the first recording
//   amqp_endpoint_in_use (gauge, 1 for the broker address in use)  endpoint (password masked)
//   amqp_delivery_outcomes_total (refused deliveries)  outcome (rejected, released, modified)
//   amqp_connection_attempts_total                   endpoint, result (ok, refused, timeout, error)
//   amqp_connection_attempt_duration_seconds         endpoint
//   amqp_link_waiting (gauge, 1 while refused)       address, reason (the broker's condition)
//   outbox_messages, outbox_bytes, outbox_oldest_age_seconds (gauges), no labels;
//   outbox_dropped_total                             reason ("full", "expired", "rejected",
//                                                    "damaged"), kind;
//   outbox_sent_total                                kind (every kind and reason
//                                                    exposed at 0);
//   outbox_store_damaged_total (counter), outbox_writable (gauge), no labels;
//                                                    registered on the first recording
//   event_messages_received                          no labels; registered on the first recording
//   build_info (gauge, 1 from 60 s after start)      application_name, version,
//                                                    compiler_version, build_date, start_time
// Histograms use the default buckets 0.005 ... 10 seconds.
//
// Thread-safe after init(). The build-information task uses `this` and
// waits on the clock: the owner keeps both alive until the stop scope has
// been waited for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "libs/async/server.h"
#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/metrics/config.h"
#include "libs/metrics/exposition.h"

namespace metrics {

// The registry every component of the process registers its families in.
std::shared_ptr<prometheus::Registry> PrometheusRegistry();

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
const prometheus::Histogram::BucketBoundaries& DefaultBuckets();

class PrometheusMetrics {
 public:
  // An absent section counts as disabled.
  PrometheusMetrics(const std::optional<PrometheusConfig>& config,
                    std::optional<BuildInfoConfig> build,
                    std::shared_ptr<prometheus::Registry> registry, base::Duration buildInfoPeriod,
                    const base::Clock& clock);

  // When enabled: registers the families and starts the build-information
  // task in `scope`. Errors of the client library come back as errors.
  base::Status init(base::StopScope& scope);

  bool enabled() const { return enabled_; }
  int64_t port() const { return port_; }

  // The series of these label values, made on first use (null when the
  // client library refuses them). Callers keep the reference.
  prometheus::Counter* amqpMessageCount(std::string_view topic, std::string_view messageType,
                                        std::string_view result, std::string_view direction);
  prometheus::Histogram* amqpMessageDuration(std::string_view topic, std::string_view messageType,
                                             std::string_view result, std::string_view direction);
  prometheus::Counter* httpRequestCount(std::string_view path, std::string_view method,
                                        std::string_view source, std::string_view status);
  prometheus::Histogram* httpRequestDuration(std::string_view path, std::string_view method,
                                             std::string_view source, std::string_view status);
  // `dir` "rx" or "tx"; any other direction has no series.
  prometheus::Counter* udpCount(std::string_view dir, std::string_view device,
                                std::string_view address, std::string_view frameName,
                                std::string_view result);
  prometheus::Gauge* trainMode(std::string_view source, std::string_view mode);
  prometheus::Gauge* amqpEndpointInUse(std::string_view endpoint);
  prometheus::Counter* amqpConnectionAttempt(std::string_view endpoint, std::string_view result);
  prometheus::Histogram* amqpConnectionAttemptDuration(std::string_view endpoint);
  prometheus::Gauge* amqpLinkWaiting(std::string_view address, std::string_view reason);
  prometheus::Counter* amqpDeliveryOutcome(std::string_view outcome);
  // The series of "measurement_ticks_total" of `result` (null when disabled).
  prometheus::Counter* measurementTick(std::string_view result);
  // Registers the AMQP connection families and returns their one series
  // each (nulls when disabled or refused). Called once.
  struct AMQPConnectionSeries {
    prometheus::Gauge* up = nullptr;
    prometheus::Counter* reconnections = nullptr;
  };
  AMQPConnectionSeries amqpConnection();
  // Registers the outbox families and returns their series (nulls when
  // disabled or refused). Called once.
  struct OutboxSeries {
    prometheus::Gauge* messages = nullptr;
    prometheus::Gauge* bytes = nullptr;
    prometheus::Gauge* oldestAge = nullptr;
    prometheus::Gauge* writable = nullptr;
    prometheus::Counter* storeDamaged = nullptr;
    prometheus::Family<prometheus::Counter>* dropped = nullptr;
    prometheus::Family<prometheus::Counter>* sent = nullptr;
  };
  OutboxSeries outbox();
  // The series of `labels` in one of the outbox's families (null when the
  // family is).
  static prometheus::Counter* outboxSeries(prometheus::Family<prometheus::Counter>* family,
                                           const prometheus::Labels& labels);
  // Registers "event_messages_received" and returns its series (null when
  // disabled or refused). Called once.
  prometheus::Counter* eventMessagesReceived();

  // Serves "/metrics" (every method; other paths 404) with the exposition of
  // the registry and `extra` on `port`; a no-op when disabled or port 0.
  async::ShutdownFunc serveMetrics(base::StopScope& scope, Collectables extra);
  // serveMetrics on `host` (empty: every interface), failing when the
  // address cannot be bound; a no-op shutdown when disabled or port 0.
  base::Result<async::ShutdownFunc> startMetricsServer(base::StopScope& scope, Collectables extra,
                                                       const std::string& host);

 private:
  void initBuildInfo(base::StopScope& scope);
  void setBuildInfo();

  bool enabled_ = false;
  int64_t port_ = 0;
  std::optional<BuildInfoConfig> build_;
  std::shared_ptr<prometheus::Registry> registry_;
  base::Duration buildInfoPeriod_;
  const base::Clock& clock_;

  prometheus::Family<prometheus::Counter>* amqpMessageCount_ = nullptr;
  prometheus::Family<prometheus::Counter>* measurementTicks_ = nullptr;
  prometheus::Family<prometheus::Histogram>* amqpMessageDuration_ = nullptr;
  prometheus::Family<prometheus::Counter>* httpRequestCount_ = nullptr;
  prometheus::Family<prometheus::Histogram>* httpRequestDuration_ = nullptr;
  prometheus::Family<prometheus::Counter>* httpSendCount_ = nullptr;
  prometheus::Family<prometheus::Histogram>* httpSendDuration_ = nullptr;
  prometheus::Family<prometheus::Counter>* udpSendCount_ = nullptr;
  prometheus::Family<prometheus::Counter>* udpReceiveCount_ = nullptr;
  prometheus::Family<prometheus::Gauge>* trainMode_ = nullptr;
  prometheus::Family<prometheus::Gauge>* amqpEndpointInUse_ = nullptr;
  prometheus::Family<prometheus::Counter>* amqpConnectionAttempts_ = nullptr;
  prometheus::Family<prometheus::Histogram>* amqpConnectionAttemptDuration_ = nullptr;
  prometheus::Family<prometheus::Gauge>* amqpLinkWaiting_ = nullptr;
  prometheus::Family<prometheus::Counter>* amqpDeliveryOutcomes_ = nullptr;
  prometheus::Family<prometheus::Gauge>* buildInfo_ = nullptr;
};

}  // namespace metrics
