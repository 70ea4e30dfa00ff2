#include "internal/events/eventstore/event_store.h"

#include <memory>

namespace eventstore {

base::Status InMemoryEventStore::StoreEvent(const std::string& id, const vendor::Status& event) {
  if (id.empty()) return base::Fail("id must contain a valid identifier");
  base::WriterLock lock(accessLock);
  if (!eventStore.try_emplace(id, Entry{event, std::nullopt}).second) {
    return base::Fail("duplicate keys not permitted");
  }
  return {};
}

std::optional<vendor::Status> InMemoryEventStore::RetrieveEventById(const std::string& id) const {
  if (id.empty()) return std::nullopt;
  base::ReaderLock lock(accessLock);
  auto it = eventStore.find(id);
  if (it == eventStore.end()) return std::nullopt;
  return it->second.event;
}

base::Status InMemoryEventStore::MarkClosePending(const std::string& id,
                                                  const std::string& closeTimestamp) {
  base::WriterLock lock(accessLock);
  auto it = eventStore.find(id);
  if (it == eventStore.end()) return base::Fail("key doesn't exist");
  it->second.pendingClose = closeTimestamp;
  return {};
}

std::optional<std::string> InMemoryEventStore::PendingClose(const std::string& id) const {
  base::ReaderLock lock(accessLock);
  auto it = eventStore.find(id);
  if (it == eventStore.end()) return std::nullopt;
  return it->second.pendingClose;
}

bool InMemoryEventStore::ContainsEvent(const std::string& id) const {
  if (id.empty()) return false;
  base::ReaderLock lock(accessLock);
  return eventStore.contains(id);
}

base::Status InMemoryEventStore::DeleteEventById(const std::string& id) {
  if (id.empty()) return base::Fail("invalid id parameter");
  // Checked and removed under one exclusive hold, so that two deletes of the
  // same id cannot both succeed.
  base::WriterLock lock(accessLock);
  if (eventStore.erase(id) == 0) return base::Fail("key doesn't exist");
  return {};
}

std::vector<std::string> InMemoryEventStore::ListEventIds() const {
  base::ReaderLock lock(accessLock);
  std::vector<std::string> ids;
  ids.reserve(eventStore.size());
  for (const auto& [id, _] : eventStore) ids.push_back(id);
  return ids;
}

std::unique_ptr<EventStore> NewInMemoryStore() { return std::make_unique<InMemoryEventStore>(); }

}  // namespace eventstore
