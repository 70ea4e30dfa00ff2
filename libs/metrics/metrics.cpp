#include "libs/metrics/metrics.h"

#include "libs/chainmonitoring/prefix.h"

namespace metrics {

Facade::Facade(Options options) : options_(std::move(options)) {
  if (!options_.registry) options_.registry = PrometheusRegistry();
  if (!options_.clock) options_.clock = &base::RealClock();
}

double Facade::secondsSince(std::chrono::steady_clock::time_point start) const {
  return std::chrono::duration<double>(options_.clock->SteadyNow() - start).count();
}

base::Status Facade::Start(base::StopScope& scope, const std::optional<Config>& config,
                           const std::optional<BuildInfoConfig>& buildInfo) {
  base::MutexLock l(configureMu_);
  // Recordings read the configuration without a lock: it is written once.
  if (configured()) return base::Fail("metrics already configured");
  if (!config) return base::Fail("config cannot be nil");
  if (auto ok = config->Validate(); !ok) return ok;
  auto prom = std::make_unique<PrometheusMetrics>(config->Prometheus, buildInfo, options_.registry,
                                                  options_.buildInfoPeriod, *options_.clock);
  if (auto ok = prom->init(scope); !ok) return ok;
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

void Facade::RecordAMQPConnectionAttempt(std::string_view endpoint, std::string_view result,
                                         double seconds) {
  if (!configured() || !prom_->enabled()) return;
  prometheus::Counter* counter = amqpAttemptSeries_.Get(
      {endpoint, result}, [&] { return prom_->amqpConnectionAttempt(endpoint, result); });
  if (counter) counter->Increment();
  prometheus::Histogram* duration = amqpAttemptDurationSeries_.Get(
      {endpoint}, [&] { return prom_->amqpConnectionAttemptDuration(endpoint); });
  if (duration) duration->Observe(seconds);
}

void Facade::RecordAMQPLinkWaiting(std::string_view address, std::string_view reason,
                                   bool waiting) {
  if (!configured() || !prom_->enabled()) return;
  prometheus::Gauge* gauge = amqpLinkWaitingSeries_.Get(
      {address, reason}, [&] { return prom_->amqpLinkWaiting(address, reason); });
  if (gauge) gauge->Set(waiting ? 1 : 0);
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

void Facade::RecordOutboxDropped(std::string_view reason, std::string_view kind, uint64_t count) {
  if (!configured()) return;
  const auto& series = outbox();
  prometheus::Counter* counter = outboxDroppedSeries_.Get({reason, kind}, [&] {
    return PrometheusMetrics::outboxSeries(
        series.dropped, {{"reason", std::string(reason)}, {"kind", std::string(kind)}});
  });
  if (counter) counter->Increment(static_cast<double>(count));
}

void Facade::RecordOutboxSent(std::string_view kind, uint64_t count) {
  if (!configured()) return;
  const auto& series = outbox();
  prometheus::Counter* counter = outboxSentSeries_.Get({kind}, [&] {
    return PrometheusMetrics::outboxSeries(series.sent, {{"kind", std::string(kind)}});
  });
  if (counter) counter->Increment(static_cast<double>(count));
}

void Facade::RecordOutboxStoreDamaged() {
  if (!configured()) return;
  if (const auto& series = outbox(); series.storeDamaged) series.storeDamaged->Increment();
}

void Facade::RecordOutboxWritable(bool writable) {
  if (!configured()) return;
  if (const auto& series = outbox(); series.writable) series.writable->Set(writable ? 1 : 0);
}

prometheus::Counter* Facade::eventMessagesReceived() {
  std::call_once(eventMessagesOnce_, [&] { eventMessages_ = prom_->eventMessagesReceived(); });
  return eventMessages_;
}

void Facade::RecordEventMessagesReceived(uint64_t count) {
  if (!configured() || !prom_->enabled()) return;
  if (prometheus::Counter* c = eventMessagesReceived()) c->Increment(static_cast<double>(count));
}

void Facade::RecordHTTPMetrics(std::string_view path, std::string_view method,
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

async::ShutdownFunc Facade::ServeMetrics(base::StopScope& scope) {
  if (!configured()) return [] {};
  return prom_->serveMetrics(scope, {processCollector_});
}

base::Result<async::ShutdownFunc> Facade::StartMetricsServer(base::StopScope& scope,
                                                             const std::string& host) {
  if (!configured()) return async::ShutdownFunc([] {});
  return prom_->startMetricsServer(scope, {processCollector_}, host);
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

base::Status Start(base::StopScope& scope, const std::optional<Config>& config,
                   const std::optional<BuildInfoConfig>& buildInfo) {
  Facade& facade = metricsInstance();
  if (auto ok = facade.Start(scope, config, buildInfo); !ok) return ok;
  InstallRecorder(&facade);
  return {};
}

async::ShutdownFunc ServeMetrics(base::StopScope& scope) {
  return metricsInstance().ServeMetrics(scope);
}

base::Result<async::ShutdownFunc> StartMetricsServer(base::StopScope& scope,
                                                     const std::string& host) {
  return metricsInstance().StartMetricsServer(scope, host);
}

}  // namespace metrics
