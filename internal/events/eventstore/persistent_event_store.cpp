/*
 * Chooses between a store in memory and one on disk, and builds the latter in steps: the
 * directory, the database file, then its rows. A step that fails ends the open with an error, so
 * no half-loaded store is handed out.
 */
#include "internal/events/eventstore/persistent_event_store.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace eventstore {

base::Result<std::shared_ptr<EventStore>> OpenPersistentEventStore(const std::string& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // A directory that already exists leaves ec clear.
  if (ec) {
    return base::Fail(
        fmt::format("cannot create the event store directory {}: {}", directory, ec.message()));
  }
  const std::string path = (std::filesystem::path(directory) / kEventStoreFileName).string();
  auto database = EventsDatabase::Open(path);
  if (!database) return base::Fail(database.error());
  auto events = (*database)->LoadAll();
  if (!events) return base::Fail(events.error());
  // Moving the loaded rows in makes the map and the file start out equal.
  return std::make_shared<EventStore>(
      EventStore::Backing{.database = std::move(*database), .events = std::move(*events)});
}

base::Result<std::shared_ptr<EventStore>> OpenEventStore(const std::string& outboxDirectory) {
  if (outboxDirectory.empty()) return std::shared_ptr<EventStore>(NewInMemoryStore());
  return OpenPersistentEventStore(outboxDirectory);
}

}  // namespace eventstore
