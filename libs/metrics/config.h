// Config: the "metrics" section of a service configuration.
#pragma once

#include <cstdint>
#include <optional>

namespace metrics {

struct PrometheusConfig {
  int64_t Port = 0;
  bool Enabled = false;
};

struct Config {
  bool ChainMonitoring = false;
  std::optional<PrometheusConfig> Prometheus;
};

}  // namespace metrics
