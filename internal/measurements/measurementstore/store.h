// Store: the latest decoded values of every measurement connection and the
// time each connection last delivered a good frame.
//
// Each connection keeps its latest frame as one shared, immutable block
// (vendor::MeasureValues) that an update replaces whole: names are looked up
// through the frame's shared signal table (a later duplicate name wins), so
// an update is one swap under the lock and copies no names. Lookups walk the connections from id 0
// up; the lowest id that has the name wins.
//
// MakeEnumerationList builds a payload list from many names at once: under
// the lock it only takes the connections' current frames (one consistent
// snapshot); it then reads the values by positions resolved once per set of
// signal tables and converts them, outside the lock.
//
// Thread-safe: every operation holds the store's mutex for its whole run
// and calls nothing outside the store while holding it (a replaced frame is
// released after the lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/vendor/measure_value.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"
#include "libs/tmx_amqp/enumeration_files/prepared_enumeration.h"

namespace measurementstore {

// One connection's latest values.
struct Measurements {
  // Never null; a stored frame is never changed, only replaced.
  std::shared_ptr<const vendor::MeasureValues> Values =
      std::make_shared<const vendor::MeasureValues>();
  // Time of the last update; min() ("never") is stale for any cut-off.
  std::chrono::steady_clock::time_point LastUpdated = std::chrono::steady_clock::time_point::min();
  // The wall-clock time of the same update, for log lines.
  std::chrono::system_clock::time_point LastUpdatedWall{};
};

class Store {
 public:
  // channelCount connections, all empty and never updated. `clock` stamps
  // updates; it must outlive the store.
  explicit Store(size_t channelCount, const base::Clock& clock = base::RealClock());

  // Replaces connection `index`'s values by `values` and stamps it now. The
  // caller guarantees index < channelCount; another index is ignored.
  void UpdateMeasurements(size_t index, vendor::MeasureValues values);

  // The value called `name` of the lowest connection that has one, or
  // "measurement '<name>' not found".
  base::Result<vendor::MeasureValue> GetMeasurementByName(std::string_view name) const;

  // True when every connection was updated at or after cutOffTime.
  bool HasRecentData(std::chrono::steady_clock::time_point cutOffTime) const;

  // The payload list of the enumeration file `file` over this store's
  // values: enumeration_files::MakeEnumerationList with a lookup that gives
  // GetMeasurementByName's value, or an empty value where no connection has
  // the name. All values of one list come from the same frames.
  //
  // The file's prepared form and the positions of its names in the
  // connections' signal tables are kept for the last file given and reused
  // until another file comes or a connection's table (or frame size)
  // changes, so a steady stream costs no name lookups. `file` must not
  // change after it was first given (loaded files never do); a null file
  // gives an empty list.
  enumeration_files::EnumerationList MakeEnumerationList(
      const enumeration_files::EnumerationPtr& file) const;

  size_t ChannelCount() const { return channelCount_; }

 private:
  // Where the names of a prepared file were found, and in which tables.
  struct Resolution;
  using Frames = std::vector<std::shared_ptr<const vendor::MeasureValues>>;
  static std::shared_ptr<const Resolution> resolve(
      const std::shared_ptr<const enumeration_files::PreparedEnumeration>& prepared,
      const Frames& frames);
  static bool matches(const Resolution& resolution, const Frames& frames);

  const base::Clock& clock_;
  const size_t channelCount_;  // measurements_.size(), fixed at construction
  mutable base::Mutex accessMutex_;
  std::vector<Measurements> measurements_ GUARDED_BY(accessMutex_);

  mutable base::Mutex resolutionMutex_;
  mutable std::shared_ptr<const Resolution> resolution_ GUARDED_BY(resolutionMutex_);
};

// A store of channelCount connections (none when 0 or negative).
std::unique_ptr<Store> NewStore(int64_t channelCount);

}  // namespace measurementstore
