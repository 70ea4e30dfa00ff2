// EventStore: the diagnostic events that were published as opened and not
// yet as closed, keyed by their exact id text. Nothing is persisted.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/vendor/documents.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"

namespace eventstore {

class EventStore {
 public:
  virtual ~EventStore() = default;
  virtual bool ContainsEvent(const std::string& id) const = 0;
  virtual base::Status DeleteEventById(const std::string& id) = 0;
  // A snapshot of the stored ids, in no particular order.
  virtual std::vector<std::string> ListEventIds() const = 0;
  // A copy of the stored event; none when the id is empty or unknown.
  virtual std::optional<vendor::Status> RetrieveEventById(const std::string& id) const = 0;
  virtual base::Status StoreEvent(const std::string& id, const vendor::Status& event) = 0;
};

// The in-memory store. Thread-safe: look-ups and listing share the lock,
// storing and deleting take it exclusively; no call leaves the store while it
// is held.
class InMemoryEventStore final : public EventStore {
 public:
  bool ContainsEvent(const std::string& id) const override;
  base::Status DeleteEventById(const std::string& id) override;
  std::vector<std::string> ListEventIds() const override;
  std::optional<vendor::Status> RetrieveEventById(const std::string& id) const override;
  base::Status StoreEvent(const std::string& id, const vendor::Status& event) override;

 private:
  mutable base::SharedMutex accessLock;
  std::unordered_map<std::string, vendor::Status> eventStore GUARDED_BY(accessLock);
};

std::unique_ptr<EventStore> NewInMemoryStore();

}  // namespace eventstore
