/*
 * Translates each recording into a rate or gauge of the chain-monitoring store. Each method first
 * checks enabled_, then builds one name with GetName and the other from its arguments, and returns
 * what the store hands back. The object holds nothing but the flag, and callers must be ready for
 * a null pointer.
 */
#include "libs/metrics/chainmonitoring.h"

#include <fmt/format.h>

#include "libs/chainmonitoring/chainmonitoring.h"

namespace metrics {

using chainmonitoring::GetName;
using chainmonitoring::Prefix;

std::shared_ptr<chainmonitoring::RateMetric> ChainMonitoringMetrics::amqpRate(
    Prefix prefix, std::string_view messageType, std::string_view label) const {
  if (!enabled_) return nullptr;
  return chainmonitoring::Rate(GetName(prefix, {"AMQP"}), fmt::format("{}_{}", messageType, label));
}

std::shared_ptr<chainmonitoring::RateMetric> ChainMonitoringMetrics::httpRequestRate(
    std::string_view path, std::string_view method, std::string_view source,
    std::string_view statusCode) const {
  if (!enabled_ || path.empty()) return nullptr;
  return chainmonitoring::Rate(GetName(Prefix::FromRS, {source}),
                               fmt::format("{}_{}_{}", path, method, statusCode));
}

std::shared_ptr<chainmonitoring::RateMetric> ChainMonitoringMetrics::udpRate(
    Prefix prefix, std::string_view dir, std::string_view device, std::string_view frameName,
    std::string_view result) const {
  if (!enabled_) return nullptr;
  // The name puts the frame before the direction, unlike the parameter list: dir "in", frameName
  // "status" and result "ok" give "status_in_ok".
  return chainmonitoring::Rate(GetName(prefix, {device}),
                               fmt::format("{}_{}_{}", frameName, dir, result));
}

std::shared_ptr<chainmonitoring::GaugeMetric> ChainMonitoringMetrics::trainModeGauge(
    std::string_view source, std::string_view mode) const {
  if (!enabled_) return nullptr;
  // The mode is part of the name, so every mode has its own gauge, and setting one leaves the
  // others as they were.
  return chainmonitoring::Gauge(GetName(Prefix::FromRS, {source}),
                                fmt::format("trainmode_{}", mode));
}

std::shared_ptr<chainmonitoring::GaugeMetric> ChainMonitoringMetrics::amqpConnectionUpGauge()
    const {
  if (!enabled_) return nullptr;
  return chainmonitoring::Gauge(GetName(Prefix::ToTAVI, {"AMQP"}), "connection_up");
}

std::shared_ptr<chainmonitoring::RateMetric> ChainMonitoringMetrics::amqpReconnectionsRate() const {
  if (!enabled_) return nullptr;
  return chainmonitoring::Rate(GetName(Prefix::ToTAVI, {"AMQP"}), "reconnections");
}

}  // namespace metrics
