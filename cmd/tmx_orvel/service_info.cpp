/*
 * Supplies service data for the health router: version and uptime are registered as callbacks that
 * run when asked, while AmqpInfo turns a given connection state into JSON with its keys in a fixed
 * order.
 */
#include "cmd/tmx_orvel/service_info.h"

#include "libs/base/timestamp.h"

namespace tmx_orvel {

void AddServiceInfo(kx_health::Router& router, const ServiceInfoOptions& options) {
  router.AddInfoField("version", [version = options.version] { return version; });
  // Copies the clock pointer and the start time, so `options` need not outlive this call. The cast
  // cuts fractions off: 90.9 s gives 90.
  router.AddInfoField("uptime_seconds", [clock = options.clock, started = options.started] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->SteadyNow() - started).count();
  });
}

nlohmann::ordered_json AmqpInfo(const kxamqp::ConnectionState& state) {
  nlohmann::ordered_json j;
  j["connected"] = state.connected;
  j["since"] = base::FormatUTCMillis(state.since);
  const bool current = !state.connected && state.lastError.has_value();
  // A default-constructed JSON value is null, so the key stays present without an error.
  j["last_error"] = current ? nlohmann::ordered_json(*state.lastError) : nlohmann::ordered_json();
  j["last_error_at"] = current && state.lastErrorAt
                           ? nlohmann::ordered_json(base::FormatUTCMillis(*state.lastErrorAt))
                           : nlohmann::ordered_json();
  if (!state.endpoint.empty()) j["endpoint"] = state.endpoint;
  if (!state.waitingAddresses.empty()) j["waiting_addresses"] = state.waitingAddresses;
  return j;
}

}  // namespace tmx_orvel
