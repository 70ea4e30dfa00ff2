/*
 * Keeps readiness flags behind locks and answers questions about a named set of them. The set
 * found in a request is copied, but the copy shares the same condition objects and so reads their
 * current state.
 */
#include "libs/kx_health/condition.h"

namespace kx_health {

void ReadinessCondition::SetConditionState(bool state) {
  base::WriterLock lock(lock_);
  isReady_ = state;
}

bool ReadinessCondition::GetConditionState() const {
  base::ReaderLock lock(lock_);
  return isReady_;
}

bool ReadinessConditions::AllReady() const {
  // Locks one condition at a time, so the answer is not a snapshot of a single moment.
  for (const auto& [name, condition] : conditions) {
    if (condition && !condition->GetConditionState()) return false;
  }
  return true;
}

std::map<std::string, bool> ReadinessConditions::getState() const {
  std::map<std::string, bool> state;
  for (const auto& [name, condition] : conditions) {
    if (condition) state.emplace(name, condition->GetConditionState());
  }
  return state;
}

ReadinessConditions GetReadinessConditionsFromCtx(const async::Request& request) {
  const std::any* value = request.Value(kReadinessConditionsKey);
  if (value != nullptr) {
    // any_cast gives null unless the stored type is exactly a pointer to const
    // ReadinessConditions.
    if (const auto* conditions = std::any_cast<const ReadinessConditions*>(value);
        conditions != nullptr && *conditions != nullptr) {
      return **conditions;
    }
  }
  return ReadinessConditions{};
}

}  // namespace kx_health
