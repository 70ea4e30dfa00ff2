// ServiceConfig: the configuration record of tmx_orvel, read from one YAML
// file and the environment (see libs/config/loader.h for the layers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/chainmonitoring/config.h"
#include "libs/config/loader.h"
#include "libs/kxamqp/config.h"
#include "libs/logging/logging.h"
#include "libs/metrics/config.h"
#include "libs/tmx_amqp/enumeration_files/config.h"

namespace config {

inline constexpr const char* kServiceName = "tmx_orvel";

struct IntervalConfig {
  base::Duration OpenEvents{0};
};

// The outbox: where messages that cannot reach the broker wait. An empty
// directory leaves it off.
struct OutboxConfig {
  std::string Directory;
  int64_t MaxSizeInMB = 256;
  // The longest any message is kept; unset: each message's own ttl only.
  std::optional<base::Duration> MaxAge;

  bool Enabled() const { return !Directory.empty(); }
};

struct FeaturesConfig {
  bool EnableOpenevents = false;
};

struct ServiceConfig {
  logging::Config LoggingConfig;
  std::optional<chainmonitoring::Config> ChainMonitoringConfig;
  std::optional<metrics::Config> MetricsConfig;
  // metrics.prometheus.host: the address /metrics listens on; empty: every
  // interface.
  std::string MetricsHost;
  int64_t HttpPort = 0;
  // The address the vendor API listens on (an IP address of this machine);
  // empty: every interface.
  std::string HttpHost;
  int64_t UdpPortBase = 0;
  // The address the UDP listeners bind; empty: every interface.
  std::string UdpHost;
  int64_t MaxConnectionID = 0;
  kxamqp::Config Amqp;
  std::string SpecificationStorageLocation;
  enumeration_files::Enumerations Enumerations;
  IntervalConfig Intervals;
  FeaturesConfig Features;
  OutboxConfig Outbox;
  std::map<std::string, std::string> TrainModeMeasurements;
  // Largest accepted HTTP request body; larger bodies are answered 413.
  int64_t HttpMaxBodyBytes = 0;
  // Vendor requests that may wait on the broker (running or queued) at
  // most; one more is answered 503 with Retry-After at once.
  int64_t HttpMaxWaitingRequests = 0;

  // The amqp section's checks, then the storage location, the listen
  // addresses and ports (no two listeners on one port of one address), the
  // periods and limits.
  base::Status Validate() const;
};

// The built-in defaults: http_port 6020, udp_port_base 60300,
// max_connection_id 5, intervals.open_events 15 minutes, http_max_body_bytes
// 16 MiB, http_max_waiting_requests 32, outbox.max_size_in_mb 256;
// everything else empty (the outbox off, outbox.max_age unset).
ServiceConfig NewServiceConfig();

// The fixed environment variables of the service and the keys they set.
const EnvMapping& customEnvToConfigMapping();

base::Status DecodeConfig(const Node& root, ServiceConfig& cfg);

}  // namespace config
