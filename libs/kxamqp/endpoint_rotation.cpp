#include "libs/kxamqp/endpoint_rotation.h"

#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/errors.h"
#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

namespace kxamqp {
namespace {

logging::Entry logger() { return logging::WithField("package", "kxamqp"); }

}  // namespace

std::string_view AttemptResult(const base::Status& outcome) {
  if (outcome) return "ok";
  const base::Error& e = outcome.error();
  if (e.Is(ErrConnectionRefused) || e.Text().find("amqp:unauthorized-access") != std::string::npos)
    return "refused";
  if (e.Is(ErrDeadlineExceeded)) return "timeout";
  return "error";
}

EndpointRotation::EndpointRotation(std::vector<BrokerEndpoint> endpoints)
    : endpoints_(std::move(endpoints)), failures_(endpoints_.size()) {}

std::vector<size_t> EndpointRotation::AttemptOrder() const {
  std::vector<size_t> order;
  const size_t first = next_.load();
  for (size_t step = 0; step < endpoints_.size(); ++step) {
    order.push_back((first + step) % endpoints_.size());
  }
  return order;
}

void EndpointRotation::Failed(size_t index, const base::Error& error) {
  // A stop is no failure of the address.
  if (error.Is(ErrCanceled)) return;
  next_.store((index + 1) % endpoints_.size());
  {
    base::MutexLock lock(mu_);
    if (failures_[index] == error.Text()) return;
    failures_[index] = error.Text();
  }
  logger()
      .WithField("endpoint", endpoints_[index].masked)
      .WithError(error)
      .Warning("amqp endpoint failed");
}

void EndpointRotation::Succeeded(size_t index) {
  bool hadFailed = false;
  {
    base::MutexLock lock(mu_);
    hadFailed = !failures_[index].empty();
    failures_[index].clear();
  }
  next_.store(index);
  if (index != current_.exchange(index) || hadFailed) {
    logger().WithField("endpoint", endpoints_[index].masked).Info("amqp endpoint in use");
  }
}

void EndpointRotation::RecordAttempt(size_t index, const base::Status& outcome,
                                     base::Duration took) const {
  if (!outcome && outcome.error().Is(ErrCanceled)) return;
  metrics::RecordAMQPConnectionAttempt(endpoints_[index].masked, AttemptResult(outcome),
                                       std::chrono::duration<double>(took).count());
}

void EndpointRotation::RecordInUse(std::optional<size_t> index) const {
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    metrics::RecordAMQPEndpointInUse(endpoints_[i].masked, index && *index == i);
  }
}

}  // namespace kxamqp
