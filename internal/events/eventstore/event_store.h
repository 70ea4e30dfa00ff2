// EventStore: the diagnostic events that were published as opened and not
// yet as closed, keyed by their exact id text. InMemoryEventStore keeps
// them in memory only; PersistentEventStore (persistent_event_store.h)
// keeps them in a file beside the outbox, across restarts.
//
// An event may carry a pending close: the report that closed it was handled
// but its close message was not yet taken (the send failed, its outcome is
// unknown, or it is under way). Such an event counts as closed for the
// open-events listing, and its close is sent again (with the stored closing
// time) until it was taken.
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
  // Marks a stored event's close as pending with its closing time;
  // "key doesn't exist" for an id not stored.
  virtual base::Status MarkClosePending(const std::string& id,
                                        const std::string& closeTimestamp) = 0;
  // The closing time of a pending close; none when the id is unknown or its
  // close is not pending.
  virtual std::optional<std::string> PendingClose(const std::string& id) const = 0;
  // At a stop: the changes that follow need not reach the disk one by one
  // (a store that writes none has nothing to do).
  virtual base::Status DeferSync() { return {}; }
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
  base::Status MarkClosePending(const std::string& id, const std::string& closeTimestamp) override;
  std::optional<std::string> PendingClose(const std::string& id) const override;

 private:
  struct Entry {
    vendor::Status event;
    std::optional<std::string> pendingClose;
  };
  mutable base::SharedMutex accessLock;
  std::unordered_map<std::string, Entry> eventStore GUARDED_BY(accessLock);
};

std::unique_ptr<EventStore> NewInMemoryStore();

}  // namespace eventstore
