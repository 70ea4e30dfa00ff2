// The chain-monitoring back end of the metrics facade: which rate or gauge of
// the process-wide chain-monitoring store each recording changes.
//
//   AMQP      rate   GetName(prefix, "AMQP")    "<messageType>_<label>"
//   HTTP      rate   GetName(FromRS, source)    "<path>_<method>_<status>" (none for an empty path)
//   UDP       rate   GetName(prefix, device)    "<frameName>_<dir>_<result>"
//   trainmode gauge  GetName(FromRS, source)    "trainmode_<mode>"
//   AMQP      gauge  GetName(ToTAVI, "AMQP")    "connection_up"
//   AMQP      rate   GetName(ToTAVI, "AMQP")    "reconnections"
// Each returns null when the back end is disabled or the names break the
// name rule (the store logs that). Thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "libs/chainmonitoring/metrics.h"
#include "libs/chainmonitoring/metrics_rate.h"
#include "libs/chainmonitoring/prefix.h"

namespace metrics {

using chainmonitoring::GetName;

class ChainMonitoringMetrics {
 public:
  explicit ChainMonitoringMetrics(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  std::shared_ptr<chainmonitoring::RateMetric> amqpRate(chainmonitoring::Prefix prefix,
                                                        std::string_view messageType,
                                                        std::string_view label) const;
  std::shared_ptr<chainmonitoring::RateMetric> httpRequestRate(std::string_view path,
                                                               std::string_view method,
                                                               std::string_view source,
                                                               std::string_view statusCode) const;
  std::shared_ptr<chainmonitoring::RateMetric> udpRate(chainmonitoring::Prefix prefix,
                                                       std::string_view dir,
                                                       std::string_view device,
                                                       std::string_view frameName,
                                                       std::string_view result) const;
  std::shared_ptr<chainmonitoring::GaugeMetric> trainModeGauge(std::string_view source,
                                                               std::string_view mode) const;
  std::shared_ptr<chainmonitoring::GaugeMetric> amqpConnectionUpGauge() const;
  std::shared_ptr<chainmonitoring::RateMetric> amqpReconnectionsRate() const;

 private:
  bool enabled_;
};

}  // namespace metrics
