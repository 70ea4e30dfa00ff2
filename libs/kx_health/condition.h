// Readiness conditions: named switches that a service turns on when a part of
// it is ready; the readiness endpoint answers 200 only when all are on.
//
// A ReadinessCondition is shared by reference: its creator flips it, the
// health endpoints read it; its state is guarded by its own reader-writer
// lock, so SetConditionState/GetConditionState are thread-safe.
// ReadinessConditions (the name → condition map) is filled during set-up and
// only read afterwards (no lock).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "libs/async/http.h"
#include "libs/base/mutex.h"

namespace kx_health {

class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  void SetConditionState(bool state) EXCLUDES(lock_);
  bool GetConditionState() const EXCLUDES(lock_);

 private:
  std::string name_;
  mutable base::SharedMutex lock_;
  bool isReady_ GUARDED_BY(lock_) = false;
};

struct ReadinessConditions {
  // Entries may be null (absent); they are skipped.
  std::map<std::string, std::shared_ptr<ReadinessCondition>> conditions;

  // False as soon as one present condition is not ready; true otherwise
  // (also when empty).
  bool AllReady() const;
  // Name → current state of every present condition, names in byte order.
  std::map<std::string, bool> getState() const;
};

// Keys of the request-scoped values set by this library.
inline constexpr async::ContextKey kReadinessConditionsKey{"kx_health", "readinessConditions"};
inline constexpr async::ContextKey kRouteNameKey{"kx_health", "routeName"};

// The conditions stored in the request by ReadinessMiddleware; an empty set
// when the request carries none (never null).
ReadinessConditions GetReadinessConditionsFromCtx(const async::Request& request);

}  // namespace kx_health
