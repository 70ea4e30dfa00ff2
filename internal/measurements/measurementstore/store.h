// Store: the latest decoded values of every measurement connection and the
// time each connection last delivered a good frame.
//
// Each connection keeps its latest frame as one block (vendor::MeasureValues)
// that an update replaces whole: names are looked up through the frame's
// shared signal table (a later duplicate name wins), so an update is one swap
// under the lock and copies no names. Lookups walk the connections from id 0
// up; the lowest id that has the name wins.
//
// Thread-safe: every operation holds the store's mutex for its whole run
// and calls nothing outside the store while holding it (a replaced frame is
// released after the lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/vendor/measure_value.h"
#include "libs/base/error.h"

namespace measurementstore {

// One connection's latest values.
struct Measurements {
  vendor::MeasureValues Values;
  // Time of the last update; min() ("never") is stale for any cut-off.
  std::chrono::steady_clock::time_point LastUpdated = std::chrono::steady_clock::time_point::min();
  // The wall-clock time of the same update, for log lines.
  std::chrono::system_clock::time_point LastUpdatedWall{};
};

class Store {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // channelCount connections, all empty and never updated. `clock` stamps
  // updates (steady_clock::now when not given).
  explicit Store(size_t channelCount, Clock clock = nullptr);

  // Replaces connection `index`'s values by `values` and stamps it now. The
  // caller guarantees index < channelCount; another index is ignored.
  void UpdateMeasurements(size_t index, vendor::MeasureValues values);

  // The value called `name` of the lowest connection that has one, or
  // "measurement '<name>' not found".
  base::Result<vendor::MeasureValue> GetMeasurementByName(std::string_view name) const;

  // True when every connection was updated at or after cutOffTime.
  bool HasRecentData(std::chrono::steady_clock::time_point cutOffTime) const;

  size_t ChannelCount() const { return measurements_.size(); }

 private:
  Clock clock_;
  mutable std::mutex accessMutex_;  // guards measurements_
  std::vector<Measurements> measurements_;
};

// A store of channelCount connections (none when 0 or negative).
std::unique_ptr<Store> NewStore(int64_t channelCount);

}  // namespace measurementstore
