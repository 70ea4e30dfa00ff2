// ConnectionStatus: whether the AMQP connection is up, since when, and the
// last error, for /infoz, the connection metrics and the warnings about a
// broker that stays away.
//
// The connection reports every change (Up, Down) and every failed attempt
// (AttemptFailed); WarningDue says when the next "still down" warning may be
// logged: at most once per kWarningInterval while down. Times are passed in
// so that tests can drive them. Thread-safe: one lock guards every member.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"

namespace kxamqp {

struct ConnectionState {
  bool connected = false;
  // When `connected` last changed (the creation of the connection at first).
  std::chrono::system_clock::time_point since;
  // When the connection was last up; none if it never was.
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
  // The text of the last failure, and when it happened; none before the
  // first.
  std::optional<std::string> lastError;
  std::optional<std::chrono::system_clock::time_point> lastErrorAt;
  // The broker address in use (or tried first while down), password
  // masked; empty when not known.
  std::string endpoint;
  // The addresses whose link the broker refused, each with the broker's
  // condition (link_waits.h).
  std::map<std::string, std::string> waitingAddresses;
};

// {"connected":true,"since":"2024-03-07T08:15:30.042Z","last_error":null,
//  "endpoint":"amqps://user:xxxxx@broker:5671",
//  "waiting_addresses":{"q":"amqp:not-found"}} ("endpoint" only when known,
//  "waiting_addresses" only when one waits)
nlohmann::ordered_json ToJSON(const ConnectionState& state);

class ConnectionStatus {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr base::Duration kWarningInterval = std::chrono::minutes(1);

  // A moment: system time for what /infoz shows, steady time for the
  // warning interval (a step of the wall clock moves neither).
  struct Now {
    Clock::time_point system;
    std::chrono::steady_clock::time_point steady;
  };

  explicit ConnectionStatus(Now created) : lastWarning_(created.steady) {
    state_.since = created.system;
  }

  // True when this ends a spell of being down that followed an earlier
  // success (a reconnection).
  bool Up(Now now) EXCLUDES(mu_);
  // True when the connection was up until now (it is lost, and the caller
  // warns); the warning interval then starts.
  bool Down(const base::Error& error, Now now) EXCLUDES(mu_);
  void AttemptFailed(const base::Error& error, Clock::time_point at) EXCLUDES(mu_);
  // The address in use, password already masked.
  void SetEndpoint(std::string masked) EXCLUDES(mu_);
  // True (and the interval starts again) when the connection is down and no
  // warning was due for kWarningInterval.
  bool WarningDue(std::chrono::steady_clock::time_point now) EXCLUDES(mu_);

  ConnectionState Snapshot() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  ConnectionState state_ GUARDED_BY(mu_);
  // When the warning interval started (the last warning, the loss, or the
  // creation).
  std::chrono::steady_clock::time_point lastWarning_ GUARDED_BY(mu_);
};

}  // namespace kxamqp
