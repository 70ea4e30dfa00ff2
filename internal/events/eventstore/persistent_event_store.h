// PersistentEventStore: the open-event store of a service with an outbox. It
// keeps the open events and their pending closes in an SQLite file in the
// outbox directory (events.db), so that a restart, a crash or a power cut
// neither forgets an open event nor loses a close.
//
// Every change is written to the file before the call returns and before
// the in-memory copy changes; look-ups and listing read the in-memory copy,
// so the file is read only when the store opens. A change the file refuses
// fails the call and leaves the store as it was. Writes happen only when an
// event opens or closes, never for a report that changes nothing.
//
// Thread-safe: look-ups and listing share the lock, changes take it
// exclusively (the file is written under it); no call leaves the store while
// it is held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/events/eventstore/event_store.h"
#include "internal/events/eventstore/events_database.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"

namespace eventstore {

// The store's file name in its directory.
inline constexpr std::string_view kEventStoreFileName = "events.db";

class PersistentEventStore final : public EventStore {
 public:
  // Opens the store kept in `directory` (created if missing) and loads it.
  static base::Result<std::unique_ptr<PersistentEventStore>> Open(const std::string& directory);

  bool ContainsEvent(const std::string& id) const override;
  base::Status DeleteEventById(const std::string& id) override;
  std::vector<std::string> ListEventIds() const override;
  std::optional<vendor::Status> RetrieveEventById(const std::string& id) const override;
  base::Status StoreEvent(const std::string& id, const vendor::Status& event) override;
  base::Status MarkClosePending(const std::string& id, const std::string& closeTimestamp) override;
  std::optional<std::string> PendingClose(const std::string& id) const override;
  // The changes from now on reach the disk at the close, so that a stop
  // with a thousand events still to handle does not wait a flush for each.
  base::Status DeferSync() override;

 private:
  PersistentEventStore(std::unique_ptr<EventsDatabase> database,
                       std::unordered_map<std::string, StoredEvent> events);

  mutable base::SharedMutex accessLock;
  const std::unique_ptr<EventsDatabase> database_ PT_GUARDED_BY(accessLock);
  std::unordered_map<std::string, StoredEvent> events_ GUARDED_BY(accessLock);
};

// The store of a service with an outbox in `directory`.
base::Result<std::shared_ptr<EventStore>> OpenPersistentEventStore(const std::string& directory);

// The service's store: kept in `outboxDirectory` when the outbox is on (a
// directory is given), in memory as without an outbox otherwise.
base::Result<std::shared_ptr<EventStore>> OpenEventStore(const std::string& outboxDirectory);

}  // namespace eventstore
