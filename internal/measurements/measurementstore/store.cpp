#include "internal/measurements/measurementstore/store.h"

#include <utility>

#include <fmt/chrono.h>

#include "libs/logging/logging.h"

namespace measurementstore {

Store::Store(size_t channelCount, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      measurements_(channelCount) {}

std::unique_ptr<Store> NewStore(int64_t channelCount) {
  return std::make_unique<Store>(channelCount > 0 ? static_cast<size_t>(channelCount) : 0);
}

void Store::UpdateMeasurements(size_t index, vendor::MeasureValues values) {
  auto now = clock_();
  auto wall = std::chrono::system_clock::now();
  {
    std::lock_guard lock(accessMutex_);
    if (index >= measurements_.size()) return;
    Measurements& m = measurements_[index];
    m.LastUpdated = now;
    m.LastUpdatedWall = wall;
    std::swap(m.Values, values);
  }
  // `values` now holds the previous frame, released outside the lock.
}

base::Result<vendor::MeasureValue> Store::GetMeasurementByName(std::string_view name) const {
  {
    std::lock_guard lock(accessMutex_);
    for (const Measurements& m : measurements_) {
      if (auto pos = m.Values.Find(name)) return m.Values.At(*pos);
    }
  }
  return base::Fail(fmt::format("measurement '{}' not found", name));
}

bool Store::HasRecentData(std::chrono::steady_clock::time_point cutOffTime) const {
  size_t stale = 0;
  bool never = false;
  std::chrono::system_clock::time_point wall;
  {
    std::lock_guard lock(accessMutex_);
    for (; stale < measurements_.size(); ++stale) {
      const Measurements& m = measurements_[stale];
      if (m.LastUpdated < cutOffTime) {
        never = m.LastUpdated == std::chrono::steady_clock::time_point::min();
        wall = m.LastUpdatedWall;
        break;
      }
    }
    if (stale == measurements_.size()) return true;
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    std::string when = never ? std::string("0001-01-01 00:00:00 +0000 UTC")
                             : fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC",
                                           std::chrono::floor<std::chrono::milliseconds>(wall));
    logging::WithField("connid", static_cast<int64_t>(stale))
        .Debug("No recent data for connection, last updated {}", when);
  }
  return false;
}

}  // namespace measurementstore
