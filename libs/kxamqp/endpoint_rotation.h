// EndpointRotation: the broker addresses of one connection, which of them
// is in use, and the order in which a connection attempt tries them.
//
// An attempt tries every address once, in order (round-robin), from the one
// after the last that failed: the address in use while it works, the next
// one once it was lost or failed, so that a silent address is not the
// first of every attempt. A failed address is logged ("amqp endpoint failed")
// once per change of its error, a change of the address in use is logged
// ("amqp endpoint in use"), and the gauge "amqp_endpoint_in_use{endpoint}"
// shows the address in use (password masked). Each attempt at an address is
// counted by its result ("amqp_connection_attempts_total{endpoint,result}")
// and timed ("amqp_connection_attempt_duration_seconds{endpoint}").
//
// Threading: Tried and Succeeded are called by the one attempt that runs at
// a time (under the connection's rebuild lock); the others from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/kxamqp/broker_endpoints.h"

namespace kxamqp {

// The result label of an attempt that ended with `outcome`: "ok",
// "refused" (nothing listens, or the broker refused the client), "timeout"
// (its share of time passed) or "error".
std::string_view AttemptResult(const base::Status& outcome);

class EndpointRotation {
 public:
  explicit EndpointRotation(std::vector<BrokerEndpoint> endpoints);

  size_t size() const { return endpoints_.size(); }
  const BrokerEndpoint& at(size_t index) const { return endpoints_[index]; }
  // The address in use, or the one an attempt tries first while down.
  size_t current() const { return current_.load(); }
  const BrokerEndpoint& inUse() const { return endpoints_[current()]; }

  // The indexes of the addresses in the order the next attempt tries them.
  std::vector<size_t> AttemptOrder() const;
  // The address `index` failed with `error` (a stop is no failure).
  void Failed(size_t index, const base::Error& error) EXCLUDES(mu_);
  // The address `index` opened a session: it is the one in use.
  void Succeeded(size_t index) EXCLUDES(mu_);
  // The connection to the address in use was lost: the next attempt
  // starts with the address after it.
  void Lost() { next_.store((current() + 1) % endpoints_.size()); }
  // Counts and times one attempt at `index` that ended with `outcome` after
  // `took` (a stop is no attempt's end).
  void RecordAttempt(size_t index, const base::Status& outcome, base::Duration took) const;
  // Sets the gauge: `index` 1, the others 0 (none: all 0).
  void RecordInUse(std::optional<size_t> index) const;

 private:
  const std::vector<BrokerEndpoint> endpoints_;
  std::atomic<size_t> current_{0};
  std::atomic<size_t> next_{0};  // the first address of the next attempt
  base::Mutex mu_;
  // The last error logged per address (empty: none since its last success).
  std::vector<std::string> failures_ GUARDED_BY(mu_);
};

}  // namespace kxamqp
