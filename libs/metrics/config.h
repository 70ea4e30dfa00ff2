// Config: the "metrics" section of a service configuration, and the build
// information that the "build_info" gauge reports.
//
// At least one back end must be on: ChainMonitoring, or a Prometheus section
// that is Enabled (with a Port other than 0). Plain value types.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/base/error.h"

namespace metrics {

struct PrometheusConfig {
  int64_t Port = 0;
  bool Enabled = false;

  // "port cannot be zero when prometheus is enabled".
  base::Status Validate() const;
};

struct Config {
  bool ChainMonitoring = false;
  std::optional<PrometheusConfig> Prometheus;

  // "no metrics types enabled", or the error of the Prometheus section.
  base::Status Validate() const;
};

struct BuildInfoConfig {
  bool Enabled = false;
  std::string AppName;
  std::string Version;
  std::string BuildDate;
  std::chrono::system_clock::time_point StartTime;
};

// Build information with Enabled set.
BuildInfoConfig NewBuildInfoConfig(std::string appName, std::string version, std::string buildDate,
                                   std::chrono::system_clock::time_point startTime);

}  // namespace metrics
