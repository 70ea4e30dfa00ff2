/*
 * Keeps events in a map and, when the backing brought a database, mirrors their changes there.
 * Storing, marking and deleting share one shape: take the exclusive lock, check the map for the
 * id, write the database, then change the map. The database write can fail and return early, so
 * the map comes last and both sides still agree. Look-ups take the shared lock and hand out
 * copies, which stay valid once the lock is gone.
 */
#include "internal/events/eventstore/event_store.h"

#include <utility>

namespace eventstore {

EventStore::EventStore(Backing backing)
    : database_(std::move(backing.database)), events_(std::move(backing.events)) {}

base::Status EventStore::StoreEvent(const std::string& id, const vendor::Status& event) {
  if (id.empty()) return base::Fail("id must contain a valid identifier");
  base::WriterLock lock(accessLock);
  if (events_.contains(id)) return base::Fail("duplicate keys not permitted");
  if (database_) {
    if (auto s = database_->Insert(id, event); !s) return s;
  }
  events_.emplace(id, StoredEvent{event, std::nullopt});
  return {};
}

std::optional<vendor::Status> EventStore::RetrieveEventById(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  base::ReaderLock lock(accessLock);
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second.event;
}

base::Status EventStore::MarkClosePending(const std::string& id,
                                          const std::string& closeTimestamp) {
  base::WriterLock lock(accessLock);
  auto it = events_.find(id);
  if (it == events_.end()) return base::Fail("key doesn't exist");
  if (database_) {
    // Marking an event again replaces its earlier closing time, in the file as in the map.
    if (auto s = database_->SetPendingClose(id, closeTimestamp); !s) return s;
  }
  it->second.pendingClose = closeTimestamp;
  return {};
}

std::optional<std::string> EventStore::PendingClose(const std::string& id) const {
  base::ReaderLock lock(accessLock);
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second.pendingClose;
}

bool EventStore::ContainsEvent(const std::string& id) const {
  if (id.empty()) return false;
  base::ReaderLock lock(accessLock);
  return events_.contains(id);
}

base::Status EventStore::DeleteEventById(const std::string& id) {
  if (id.empty()) return base::Fail("invalid id parameter");
  // Checked and removed under one exclusive hold, so that two deletes of the
  // same id cannot both succeed.
  base::WriterLock lock(accessLock);
  if (!events_.contains(id)) return base::Fail("key doesn't exist");
  if (database_) {
    if (auto s = database_->Delete(id); !s) return s;
  }
  events_.erase(id);
  return {};
}

std::vector<std::string> EventStore::ListEventIds() const {
  base::ReaderLock lock(accessLock);
  std::vector<std::string> ids;
  ids.reserve(events_.size());
  // The ids are copied under the lock, so one of them may already be deleted when the caller looks
  // it up.
  for (const auto& [id, _] : events_) ids.push_back(id);
  return ids;
}

base::Status EventStore::DeferSync() {
  // The map is not touched, but the database needs its calls serialised, so a shared hold would
  // not do.
  base::WriterLock lock(accessLock);
  if (!database_) return {};
  return database_->DeferSync();
}

std::unique_ptr<EventStore> NewInMemoryStore() { return std::make_unique<EventStore>(); }

}  // namespace eventstore
