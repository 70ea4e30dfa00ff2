#include "libs/kxamqp/connection_status.h"

#include "libs/base/timestamp.h"

namespace kxamqp {

nlohmann::ordered_json ToJSON(const ConnectionState& state) {
  nlohmann::ordered_json j;
  j["connected"] = state.connected;
  j["since"] = base::FormatUTCMillis(state.since);
  j["last_error"] =
      state.lastError ? nlohmann::ordered_json(*state.lastError) : nlohmann::ordered_json();
  if (!state.endpoint.empty()) j["endpoint"] = state.endpoint;
  if (!state.waitingAddresses.empty()) j["waiting_addresses"] = state.waitingAddresses;
  return j;
}

bool ConnectionStatus::Up(Now now) {
  base::MutexLock lock(mu_);
  const bool reconnected = !state_.connected && state_.lastSuccess.has_value();
  if (!state_.connected) state_.since = now.system;
  state_.connected = true;
  state_.lastSuccess = now.system;
  return reconnected;
}

bool ConnectionStatus::Down(const base::Error& error, Now now) {
  base::MutexLock lock(mu_);
  state_.lastError = error.Text();
  state_.lastErrorAt = now.system;
  if (!state_.connected) return false;
  state_.connected = false;
  state_.since = now.system;
  lastWarning_ = now.steady;
  return true;
}

void ConnectionStatus::AttemptFailed(const base::Error& error, Clock::time_point at) {
  base::MutexLock lock(mu_);
  state_.lastError = error.Text();
  state_.lastErrorAt = at;
}

void ConnectionStatus::SetEndpoint(std::string masked) {
  base::MutexLock lock(mu_);
  state_.endpoint = std::move(masked);
}

bool ConnectionStatus::WarningDue(std::chrono::steady_clock::time_point now) {
  base::MutexLock lock(mu_);
  if (state_.connected) return false;
  if (now - lastWarning_ < kWarningInterval) return false;
  lastWarning_ = now;
  return true;
}

ConnectionState ConnectionStatus::Snapshot() const {
  base::MutexLock lock(mu_);
  return state_;
}

}  // namespace kxamqp
