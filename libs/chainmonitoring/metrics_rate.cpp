/*
 * Keeps running event totals: increments change the shared value under the metric's lock, and
 * creation checks the names before building one.
 */
#include "libs/chainmonitoring/metrics_rate.h"

#include <limits>

namespace chainmonitoring {

uint64_t addWithOverflow(uint64_t value, uint64_t n) {
  // Comparing with the room left avoids overflowing in the test itself: value max-1 leaves 1, so n
  // = 2 gives 0.
  if (n > std::numeric_limits<uint64_t>::max() - value) return 0;
  return value + n;
}

void RateMetric::IncrementBy(int64_t n) {
  if (n < 0) return;
  base::MutexLock l(lock_);
  value_ = addWithOverflow(value_, static_cast<uint64_t>(n));
  valueSet_ = true;
}

base::Result<std::shared_ptr<RateMetric>> NewRate(std::string title, std::string subtitle) {
  if (auto ok = validateNames(title, subtitle); !ok) return base::Fail(ok.error());
  return std::make_shared<RateMetric>(std::move(title), std::move(subtitle));
}

}  // namespace chainmonitoring
