/*
 * Grants one reader at a time under the lock, queues the callers that come too late, and on
 * release offers the turn to the first one still unsettled.
 */
#include "libs/kxamqp/read_turn.h"

#include <algorithm>

namespace kxamqp {

bool ReadTurn::TakeOrQueue(const std::shared_ptr<Completion>& c) {
  base::MutexLock lock(mu_);
  if (!reading_) {
    reading_ = true;
    return true;
  }
  waiting_.push_back(c);
  return false;
}

void ReadTurn::Leave(const std::shared_ptr<Completion>& c) {
  base::MutexLock lock(mu_);
  std::erase(waiting_, c);
}

bool ReadTurn::TakeForBackground(TimePoint& quietUntil) {
  base::MutexLock lock(mu_);
  // Set on success too; a last read at 100 ms gives 120 ms, when the turn may be taken.
  quietUntil = lastRead_ + kQuietBeforeBackgroundRead;
  if (reading_ || !waiting_.empty() || clock_.SteadyNow() < quietUntil) return false;
  reading_ = true;
  return true;
}

void ReadTurn::Release(bool wasReading, bool callerActivity) {
  std::shared_ptr<Completion> next;
  {
    base::MutexLock lock(mu_);
    if (wasReading) reading_ = false;
    if (callerActivity) lastRead_ = clock_.SteadyNow();
    while (!waiting_.empty()) {
      auto c = waiting_.front();
      waiting_.pop_front();
      if (!c->done()) {
        next = std::move(c);
        break;
      }
    }
  }
  // Offered outside the lock with `reading_` unset, so the offer reserves nothing.
  if (next) next->OfferTurn();
}

}  // namespace kxamqp
