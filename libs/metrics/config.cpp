/*
 * Validates the metrics settings, the section as a whole before its Prometheus part, and builds an
 * enabled BuildInfoConfig.
 */
#include "libs/metrics/config.h"

namespace metrics {

base::Status PrometheusConfig::Validate() const {
  if (Enabled && Port == 0) return base::Fail("port cannot be zero when prometheus is enabled");
  return {};
}

base::Status Config::Validate() const {
  if (!ChainMonitoring && (!Prometheus || !Prometheus->Enabled)) {
    return base::Fail("no metrics types enabled");
  }
  // A disabled Prometheus section can get here when ChainMonitoring is on; it passes even with
  // port 0.
  if (Prometheus) return Prometheus->Validate();
  return {};
}

BuildInfoConfig NewBuildInfoConfig(std::string appName, std::string version, std::string buildDate,
                                   std::chrono::system_clock::time_point startTime) {
  return BuildInfoConfig{true, std::move(appName), std::move(version), std::move(buildDate),
                         startTime};
}

}  // namespace metrics
