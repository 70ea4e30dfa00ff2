#include "libs/kxamqp/link_waits.h"

#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

namespace kxamqp {
namespace {

logging::Entry logger() { return logging::WithField("package", "kxamqp"); }

}  // namespace

std::string LinkRefusal(const base::Error& e) {
  for (const char* condition :
       {"amqp:not-found", "amqp:unauthorized-access", "amqp:resource-limit-exceeded"}) {
    if (e.Text().find(condition) != std::string::npos) return condition;
  }
  return {};
}

std::optional<std::string> LinkWaits::Waiting(const std::string& address) const {
  base::MutexLock lock(mu_);
  auto it = waits_.find(address);
  if (it == waits_.end() || clock_.SteadyNow() >= it->second.until) return std::nullopt;
  return it->second.reason;
}

void LinkWaits::Refused(const std::string& address, const std::string& condition,
                        const base::Error& e) {
  std::string previous;
  base::Duration pause{};
  {
    base::MutexLock lock(mu_);
    auto it = waits_.find(address);
    if (it == waits_.end()) {
      it = waits_.emplace(address, Wait{"", {}, Backoff({.seed = seed_})}).first;
    }
    previous = std::exchange(it->second.reason, condition);
    pause = it->second.backoff.Next();
    it->second.until = clock_.SteadyNow() + pause;
  }
  if (previous == condition) return;
  if (!previous.empty()) metrics::RecordAMQPLinkWaiting(address, previous, false);
  metrics::RecordAMQPLinkWaiting(address, condition, true);
  logger()
      .WithField("address", address)
      .WithField("reason", condition)
      .WithError(e)
      .Warning("amqp link waiting");
}

void LinkWaits::Attached(const std::string& address) {
  std::string reason;
  {
    base::MutexLock lock(mu_);
    auto it = waits_.find(address);
    if (it == waits_.end()) return;
    reason = std::move(it->second.reason);
    waits_.erase(it);
  }
  metrics::RecordAMQPLinkWaiting(address, reason, false);
  logger().WithField("address", address).Info("amqp link attached");
}

std::map<std::string, std::string> LinkWaits::Snapshot() const {
  std::map<std::string, std::string> out;
  base::MutexLock lock(mu_);
  for (const auto& [address, wait] : waits_) out.emplace(address, wait.reason);
  return out;
}

}  // namespace kxamqp
