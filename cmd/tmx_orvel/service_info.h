// The fields of /infoz that the entry point adds to the health router: the
// version, the uptime and the state of the broker connection.
//
// {"version":"0.4.0+git12.gabcdef0","uptime_seconds":90,
//  "amqp":{"connected":false,"since":"...","last_error":"connect ...: Connection refused",
//          "last_error_at":"...","endpoint":"amqp://broker:5672"}}
//
// The providers run on the HTTP server's threads; the clock must outlive
// the router.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/clock.h"
#include "libs/kx_health/router.h"
#include "libs/kxamqp/connection_status.h"

namespace tmx_orvel {

struct ServiceInfoOptions {
  std::string version;
  base::Clock* clock = &base::RealClock();
  // The start, on `clock`'s steady time.
  base::Clock::SteadyTime started;
};

// Adds "version" and "uptime_seconds" (whole seconds since `started`).
void AddServiceInfo(kx_health::Router& router, const ServiceInfoOptions& options);

// The broker connection as /infoz shows it. The last error is the cause of
// the connection being down: once connected again it is shown as null, and
// so is its time ("last_error_at"). The addresses waiting on a refused link
// follow, when there are any.
nlohmann::ordered_json AmqpInfo(const kxamqp::ConnectionState& state);

}  // namespace tmx_orvel
