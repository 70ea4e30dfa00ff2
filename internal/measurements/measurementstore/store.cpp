#include "internal/measurements/measurementstore/store.h"

#include <utility>

#include <fmt/chrono.h>

#include "libs/logging/logging.h"

namespace measurementstore {

struct Store::Resolution {
  // A connection's signal table and frame size when the names were found.
  struct Key {
    // Kept alive, so no other table can appear at this address.
    std::shared_ptr<const vendor::SignalTable> table;
    size_t size = 0;
  };
  // Where a slot's name was found; connection kNowhere when in none.
  struct Location {
    uint32_t connection = kNowhere;
    uint32_t position = 0;
  };
  static constexpr uint32_t kNowhere = UINT32_MAX;

  std::shared_ptr<const enumeration_files::PreparedEnumeration> prepared;
  std::vector<Key> keys;            // one per connection
  std::vector<Location> locations;  // one per slot of `prepared`
};

Store::Store(size_t channelCount, const base::Clock& clock)
    : clock_(clock), channelCount_(channelCount), measurements_(channelCount) {}

std::unique_ptr<Store> NewStore(int64_t channelCount) {
  return std::make_unique<Store>(channelCount > 0 ? static_cast<size_t>(channelCount) : 0);
}

void Store::UpdateMeasurements(size_t index, vendor::MeasureValues values) {
  const auto now = clock_.SteadyNow();
  const auto wall = clock_.SystemNow();
  auto frame = std::make_shared<const vendor::MeasureValues>(std::move(values));
  {
    base::MutexLock lock(accessMutex_);
    if (index >= measurements_.size()) return;
    Measurements& m = measurements_[index];
    m.LastUpdated = now;
    m.LastUpdatedWall = wall;
    std::swap(m.Values, frame);
  }
  // `frame` now holds the previous frame, released outside the lock (unless
  // a list being built still reads it).
}

base::Result<vendor::MeasureValue> Store::GetMeasurementByName(std::string_view name) const {
  {
    base::MutexLock lock(accessMutex_);
    for (const Measurements& m : measurements_) {
      if (auto pos = m.Values->Find(name)) return m.Values->At(*pos);
    }
  }
  return base::Fail(fmt::format("measurement '{}' not found", name));
}

bool Store::HasRecentData(std::chrono::steady_clock::time_point cutOffTime) const {
  size_t stale = 0;
  bool never = false;
  std::chrono::system_clock::time_point wall;
  {
    base::MutexLock lock(accessMutex_);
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

bool Store::matches(const Resolution& resolution, const Frames& frames) {
  if (resolution.keys.size() != frames.size()) return false;
  for (size_t c = 0; c < frames.size(); ++c) {
    const Resolution::Key& key = resolution.keys[c];
    if (frames[c]->Table() != key.table || frames[c]->size() != key.size) return false;
  }
  return true;
}

std::shared_ptr<const Store::Resolution> Store::resolve(
    const std::shared_ptr<const enumeration_files::PreparedEnumeration>& prepared,
    const Frames& frames) {
  auto resolution = std::make_shared<Resolution>();
  resolution->prepared = prepared;
  resolution->keys.reserve(frames.size());
  for (const auto& frame : frames) resolution->keys.push_back({frame->Table(), frame->size()});
  resolution->locations.resize(prepared->SlotCount());
  for (size_t slot = 0; slot < prepared->SlotCount(); ++slot) {
    const std::string& name = prepared->SlotName(slot);
    // The lowest connection that has the name wins, as in GetMeasurementByName.
    for (size_t c = 0; c < frames.size(); ++c) {
      if (auto pos = frames[c]->Find(name)) {
        resolution->locations[slot] = {static_cast<uint32_t>(c), static_cast<uint32_t>(*pos)};
        break;
      }
    }
  }
  return resolution;
}

enumeration_files::EnumerationList Store::MakeEnumerationList(
    const enumeration_files::EnumerationPtr& file) const {
  if (!file) return {};
  Frames frames;
  frames.reserve(channelCount_);
  {
    base::MutexLock lock(accessMutex_);
    for (const Measurements& m : measurements_) frames.push_back(m.Values);
  }
  // From here on the frames are this call's own snapshot: stored frames are
  // never changed, only replaced.

  std::shared_ptr<const Resolution> resolution;
  {
    base::MutexLock lock(resolutionMutex_);
    resolution = resolution_;
  }
  // A prepared file keeps its file alive, so the same address is the same file.
  if (!resolution || &resolution->prepared->File() != file.get() || !matches(*resolution, frames)) {
    auto prepared = resolution && &resolution->prepared->File() == file.get()
                        ? resolution->prepared
                        : enumeration_files::PreparedEnumeration::Prepare(file);
    resolution = resolve(prepared, frames);
    std::shared_ptr<const Resolution> replaced = resolution;
    {
      base::MutexLock lock(resolutionMutex_);
      std::swap(resolution_, replaced);
    }
    // The replaced resolution (and the tables it kept) goes here, unlocked.
  }

  const std::vector<Resolution::Location>& locations = resolution->locations;
  return enumeration_files::MakeEnumerationList(
      *resolution->prepared, [&](size_t slot) -> base::Value {
        const Resolution::Location& at = locations[slot];
        if (at.connection == Resolution::kNowhere) return {};
        return frames[at.connection]->ValueAt(at.position);
      });
}

}  // namespace measurementstore
