#include "libs/metrics/metrics.h"

#include "libs/chainmonitoring/prefix.h"

namespace metrics {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Facade::Facade(Options options) : options_(std::move(options)) {
  if (!options_.registry) options_.registry = PrometheusRegistry();
}

base::Status Facade::Configure(std::stop_token stop, base::TaskGroup& group,
                               const std::optional<Config>& config,
                               const std::optional<BuildInfoConfig>& buildInfo) {
  base::MutexLock l(configureMu_);
  // Recordings read the configuration without a lock: it is written once.
  if (configured()) return base::Fail("metrics already configured");
  if (!config) return base::Fail("config cannot be nil");
  if (auto ok = config->Validate(); !ok) return ok;
  auto prom = std::make_unique<PrometheusMetrics>(config->Prometheus, buildInfo, options_.registry,
                                                  options_.buildInfoPeriod);
  if (auto ok = prom->init(std::move(stop), group); !ok) return ok;
  config_ = config;
  buildInfo_ = buildInfo;
  cm_.emplace(config->ChainMonitoring);
  prom_ = std::move(prom);
  configured_.store(true, std::memory_order_release);
  return {};
}

void Facade::RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                               std::string_view label, Direction direction,
                               std::chrono::steady_clock::time_point start) {
  if (!configured()) return;
  const TimedSeries& series = amqpSeries_.Get(
      {chainmonitoring::String(prefix), address, messageType, label, direction}, [&] {
        TimedSeries s;
        s.rate = cm_->amqpRate(prefix, messageType, label);
        if (prom_->enabled()) {
          s.count = prom_->amqpMessageCount(address, messageType, label, direction);
          s.duration = prom_->amqpMessageDuration(address, messageType, label, direction);
        }
        return s;
      });
  if (series.rate) series.rate->Increment();
  if (series.count) series.count->Increment();
  if (series.duration) series.duration->Observe(secondsSince(start));
}

void Facade::RecordUDPMetrics(Prefix prefix, Direction dir, std::string_view device,
                              std::string_view address, std::string_view frameName,
                              std::string_view result) {
  RecordUDPFrames(prefix, dir, device, address, frameName, result, 1);
}

void Facade::RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                             std::string_view address, std::string_view frameName,
                             std::string_view result, uint64_t count) {
  if (!configured()) return;
  const UDPSeries& series = udpSeries_.Get(
      {chainmonitoring::String(prefix), dir, device, address, frameName, result}, [&] {
        UDPSeries s;
        s.rate = cm_->udpRate(prefix, dir, device, frameName, result);
        if (prom_->enabled()) s.count = prom_->udpCount(dir, device, address, frameName, result);
        return s;
      });
  if (series.rate) series.rate->IncrementBy(static_cast<int64_t>(count));
  if (series.count) series.count->Increment(static_cast<double>(count));
}

void Facade::RecordTrainMode(std::string_view source, std::string_view mode, double value) {
  if (!configured()) return;
  const TrainModeSeries& series = trainModeSeries_.Get({source, mode}, [&] {
    TrainModeSeries s;
    s.gauge = cm_->trainModeGauge(source, mode);
    if (prom_->enabled()) s.value = prom_->trainMode(source, mode);
    return s;
  });
  if (series.gauge) series.gauge->SetValue(value);
  if (series.value) series.value->Set(value);
}

const Facade::AMQPConnectionSeries& Facade::amqpConnection() {
  std::call_once(amqpConnectionOnce_, [&] {
    amqpConnection_.up = cm_->amqpConnectionUpGauge();
    amqpConnection_.reconnections = cm_->amqpReconnectionsRate();
    amqpConnection_.prom = prom_->amqpConnection();
  });
  return amqpConnection_;
}

void Facade::RecordAMQPConnectionUp(bool up) {
  if (!configured()) return;
  const AMQPConnectionSeries& series = amqpConnection();
  if (series.up) series.up->SetValue(up ? 1 : 0);
  if (series.prom.up) series.prom.up->Set(up ? 1 : 0);
}

void Facade::RecordAMQPReconnection() {
  if (!configured()) return;
  const AMQPConnectionSeries& series = amqpConnection();
  if (series.reconnections) series.reconnections->Increment();
  if (series.prom.reconnections) series.prom.reconnections->Increment();
}

void Facade::RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse) {
  if (!configured() || !prom_->enabled()) return;
  prometheus::Gauge* gauge =
      amqpEndpointSeries_.Get({endpoint}, [&] { return prom_->amqpEndpointInUse(endpoint); });
  if (gauge) gauge->Set(inUse ? 1 : 0);
}

void Facade::RecordAMQPDeliveryOutcome(std::string_view outcome) {
  if (!configured() || !prom_->enabled()) return;
  prometheus::Counter* counter =
      amqpOutcomeSeries_.Get({outcome}, [&] { return prom_->amqpDeliveryOutcome(outcome); });
  if (counter) counter->Increment();
}

const PrometheusMetrics::OutboxSeries& Facade::outbox() {
  std::call_once(outboxOnce_, [&] { outbox_ = prom_->outbox(); });
  return outbox_;
}

void Facade::RecordOutboxSize(uint64_t messages, uint64_t bytes) {
  if (!configured()) return;
  const auto& series = outbox();
  if (series.messages) series.messages->Set(static_cast<double>(messages));
  if (series.bytes) series.bytes->Set(static_cast<double>(bytes));
}

void Facade::RecordOutboxOldestAge(double seconds) {
  if (!configured()) return;
  if (const auto& series = outbox(); series.oldestAge) series.oldestAge->Set(seconds);
}

void Facade::RecordOutboxDropped(std::string_view reason, uint64_t count) {
  if (!configured()) return;
  const auto& series = outbox();
  prometheus::Counter* counter = nullptr;
  if (reason == "full") counter = series.droppedFull;
  if (reason == "expired") counter = series.droppedExpired;
  if (reason == "rejected") counter = series.droppedRejected;
  if (counter) counter->Increment(static_cast<double>(count));
}

void Facade::recordHTTPMetrics(std::string_view path, std::string_view method,
                               std::string_view source, std::string_view statusCode,
                               std::chrono::steady_clock::time_point startTime) {
  if (!configured()) return;
  const TimedSeries& series = httpSeries_.Get({path, method, source, statusCode}, [&] {
    TimedSeries s;
    s.rate = cm_->httpRequestRate(path, method, source, statusCode);
    if (prom_->enabled()) {
      s.count = prom_->httpRequestCount(path, method, source, statusCode);
      s.duration = prom_->httpRequestDuration(path, method, source, statusCode);
    }
    return s;
  });
  if (series.rate) series.rate->Increment();
  if (series.count) series.count->Increment();
  if (series.duration) series.duration->Observe(secondsSince(startTime));
}

async::ShutdownFunc Facade::ServeMetrics(base::TaskGroup& group) {
  if (!configured()) return [] {};
  return prom_->serveMetrics(group, {processCollector_});
}

base::Result<async::ShutdownFunc> Facade::StartMetricsServer(base::TaskGroup& group,
                                                             const std::string& host) {
  if (!configured()) return async::ShutdownFunc([] {});
  return prom_->startMetricsServer(group, {processCollector_}, host);
}

void Facade::RecordMeasurementTick(std::string_view result) {
  if (!configured() || !prom_->enabled()) return;
  if (prometheus::Counter* c = prom_->measurementTick(result)) c->Increment();
}

Facade& metricsInstance() {
  // Never destroyed: tasks of the process record until it ends.
  static Facade* facade = new Facade();
  return *facade;
}

base::Status Configure(std::stop_token stop, base::TaskGroup& group,
                       const std::optional<Config>& config,
                       const std::optional<BuildInfoConfig>& buildInfo) {
  return metricsInstance().Configure(std::move(stop), group, config, buildInfo);
}

void RecordAMQPMetrics(Prefix prefix, std::string_view address, AMQPMessageType messageType,
                       std::string_view label, Direction direction,
                       std::chrono::steady_clock::time_point start) {
  metricsInstance().RecordAMQPMetrics(prefix, address, messageType, label, direction, start);
}

void RecordUDPMetrics(Prefix prefix, Direction dir, std::string_view device,
                      std::string_view address, std::string_view frameName,
                      std::string_view result) {
  metricsInstance().RecordUDPMetrics(prefix, dir, device, address, frameName, result);
}

void RecordUDPFrames(Prefix prefix, Direction dir, std::string_view device,
                     std::string_view address, std::string_view frameName, std::string_view result,
                     uint64_t count) {
  metricsInstance().RecordUDPFrames(prefix, dir, device, address, frameName, result, count);
}

void RecordTrainMode(std::string_view source, std::string_view mode, double value) {
  metricsInstance().RecordTrainMode(source, mode, value);
}

void RecordMeasurementTick(std::string_view result) {
  metricsInstance().RecordMeasurementTick(result);
}

void RecordAMQPConnectionUp(bool up) { metricsInstance().RecordAMQPConnectionUp(up); }

void RecordAMQPReconnection() { metricsInstance().RecordAMQPReconnection(); }

void RecordAMQPEndpointInUse(std::string_view endpoint, bool inUse) {
  metricsInstance().RecordAMQPEndpointInUse(endpoint, inUse);
}

void RecordAMQPDeliveryOutcome(std::string_view outcome) {
  metricsInstance().RecordAMQPDeliveryOutcome(outcome);
}

void RecordOutboxSize(uint64_t messages, uint64_t bytes) {
  metricsInstance().RecordOutboxSize(messages, bytes);
}

void RecordOutboxOldestAge(double seconds) { metricsInstance().RecordOutboxOldestAge(seconds); }

void RecordOutboxDropped(std::string_view reason, uint64_t count) {
  metricsInstance().RecordOutboxDropped(reason, count);
}

async::ShutdownFunc ServeMetrics(base::TaskGroup& group) {
  return metricsInstance().ServeMetrics(group);
}

base::Result<async::ShutdownFunc> StartMetricsServer(base::TaskGroup& group,
                                                     const std::string& host) {
  return metricsInstance().StartMetricsServer(group, host);
}

}  // namespace metrics
