#include "internal/events/eventstore/persistent_event_store.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace eventstore {

base::Result<std::unique_ptr<PersistentEventStore>> PersistentEventStore::Open(
    const std::string& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return base::Fail(
        fmt::format("cannot create the event store directory {}: {}", directory, ec.message()));
  }
  const std::string path = (std::filesystem::path(directory) / kEventStoreFileName).string();
  auto database = EventsDatabase::Open(path);
  if (!database) return base::Fail(database.error());
  auto events = (*database)->LoadAll();
  if (!events) return base::Fail(events.error());
  return std::unique_ptr<PersistentEventStore>(
      new PersistentEventStore(std::move(*database), std::move(*events)));
}

PersistentEventStore::PersistentEventStore(std::unique_ptr<EventsDatabase> database,
                                           std::unordered_map<std::string, StoredEvent> events)
    : database_(std::move(database)), events_(std::move(events)) {}

base::Status PersistentEventStore::StoreEvent(const std::string& id, const vendor::Status& event) {
  if (id.empty()) return base::Fail("id must contain a valid identifier");
  base::WriterLock lock(accessLock);
  if (events_.contains(id)) return base::Fail("duplicate keys not permitted");
  if (auto s = database_->Insert(id, event); !s) return s;
  events_.emplace(id, StoredEvent{event, std::nullopt});
  return {};
}

std::optional<vendor::Status> PersistentEventStore::RetrieveEventById(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  base::ReaderLock lock(accessLock);
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second.event;
}

base::Status PersistentEventStore::MarkClosePending(const std::string& id,
                                                    const std::string& closeTimestamp) {
  base::WriterLock lock(accessLock);
  auto it = events_.find(id);
  if (it == events_.end()) return base::Fail("key doesn't exist");
  if (auto s = database_->SetPendingClose(id, closeTimestamp); !s) return s;
  it->second.pendingClose = closeTimestamp;
  return {};
}

std::optional<std::string> PersistentEventStore::PendingClose(const std::string& id) const {
  base::ReaderLock lock(accessLock);
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second.pendingClose;
}

bool PersistentEventStore::ContainsEvent(const std::string& id) const {
  if (id.empty()) return false;
  base::ReaderLock lock(accessLock);
  return events_.contains(id);
}

base::Status PersistentEventStore::DeleteEventById(const std::string& id) {
  if (id.empty()) return base::Fail("invalid id parameter");
  base::WriterLock lock(accessLock);
  if (!events_.contains(id)) return base::Fail("key doesn't exist");
  if (auto s = database_->Delete(id); !s) return s;
  events_.erase(id);
  return {};
}

base::Status PersistentEventStore::DeferSync() {
  base::WriterLock lock(accessLock);
  return database_->DeferSync();
}

std::vector<std::string> PersistentEventStore::ListEventIds() const {
  base::ReaderLock lock(accessLock);
  std::vector<std::string> ids;
  ids.reserve(events_.size());
  for (const auto& [id, _] : events_) ids.push_back(id);
  return ids;
}

base::Result<std::shared_ptr<EventStore>> OpenPersistentEventStore(const std::string& directory) {
  auto store = PersistentEventStore::Open(directory);
  if (!store) return base::Fail(store.error());
  return std::shared_ptr<EventStore>(std::move(*store));
}

base::Result<std::shared_ptr<EventStore>> OpenEventStore(const std::string& outboxDirectory) {
  if (outboxDirectory.empty()) return std::shared_ptr<EventStore>(NewInMemoryStore());
  return OpenPersistentEventStore(outboxDirectory);
}

}  // namespace eventstore
