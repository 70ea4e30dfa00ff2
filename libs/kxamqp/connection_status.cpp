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
  return j;
}

bool ConnectionStatus::Up(Clock::time_point now) {
  base::MutexLock lock(mu_);
  const bool reconnected = !state_.connected && state_.lastSuccess.has_value();
  if (!state_.connected) state_.since = now;
  state_.connected = true;
  state_.lastSuccess = now;
  return reconnected;
}

bool ConnectionStatus::Down(const base::Error& error, Clock::time_point now) {
  base::MutexLock lock(mu_);
  state_.lastError = error.Text();
  if (!state_.connected) return false;
  state_.connected = false;
  state_.since = now;
  lastWarning_ = now;
  return true;
}

void ConnectionStatus::AttemptFailed(const base::Error& error) {
  base::MutexLock lock(mu_);
  state_.lastError = error.Text();
}

void ConnectionStatus::SetEndpoint(std::string masked) {
  base::MutexLock lock(mu_);
  state_.endpoint = std::move(masked);
}

bool ConnectionStatus::WarningDue(Clock::time_point now) {
  base::MutexLock lock(mu_);
  if (state_.connected) return false;
  const Clock::time_point from = std::max(lastWarning_, state_.since);
  if (now - from < kWarningInterval) return false;
  lastWarning_ = now;
  return true;
}

ConnectionState ConnectionStatus::Snapshot() const {
  base::MutexLock lock(mu_);
  return state_;
}

}  // namespace kxamqp
