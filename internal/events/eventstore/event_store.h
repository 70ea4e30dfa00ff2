// EventStore: the diagnostic events that were published as opened and not
// yet as closed, keyed by their exact id text. Without a file it keeps them
// in memory only; with one (OpenPersistentEventStore, in
// persistent_event_store.h) it keeps them in an SQLite file beside the
// outbox, so that a restart, a crash or a power cut neither forgets an open
// event nor loses a close.
//
// An event may carry a pending close: the report that closed it was handled
// but its close message was not yet taken (the send failed, its outcome is
// unknown, or it is under way). Such an event counts as closed for the
// open-events listing, and its close is sent again (with the stored closing
// time) until it was taken.
//
// With a file, every change is written to it before the call returns and
// before the in-memory copy changes; a change the file refuses fails the
// call and leaves the store as it was. Look-ups and listing read the
// in-memory copy only, and a report that changes nothing writes nothing.
//
// Thread-safe: look-ups and listing share the lock, changes take it
// exclusively (the file is written under it); no call leaves the store while
// it is held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/events/eventstore/events_database.h"
#include "internal/vendor/documents.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"

namespace eventstore {

class EventStore final {
 public:
  // What the store starts from: none for a store in memory, or the file and
  // what it held.
  struct Backing {
    std::unique_ptr<EventsDatabase> database;
    std::unordered_map<std::string, StoredEvent> events;
  };

  explicit EventStore(Backing backing = {});

  bool ContainsEvent(const std::string& id) const EXCLUDES(accessLock);
  base::Status DeleteEventById(const std::string& id) EXCLUDES(accessLock);
  // A snapshot of the stored ids, in no particular order.
  std::vector<std::string> ListEventIds() const EXCLUDES(accessLock);
  // A copy of the stored event; none when the id is empty or unknown.
  std::optional<vendor::Status> RetrieveEventById(const std::string& id) const EXCLUDES(accessLock);
  base::Status StoreEvent(const std::string& id, const vendor::Status& event) EXCLUDES(accessLock);
  // Marks a stored event's close as pending with its closing time;
  // "key doesn't exist" for an id not stored.
  base::Status MarkClosePending(const std::string& id, const std::string& closeTimestamp)
      EXCLUDES(accessLock);
  // The closing time of a pending close; none when the id is unknown or its
  // close is not pending.
  std::optional<std::string> PendingClose(const std::string& id) const EXCLUDES(accessLock);
  // At a stop: the changes from now on reach the file at its close rather
  // than one flush each, so that a stop with a thousand events still to
  // handle does not wait a flush for each (nothing to do in memory).
  base::Status DeferSync() EXCLUDES(accessLock);

 private:
  mutable base::SharedMutex accessLock;
  // Null for a store in memory.
  const std::unique_ptr<EventsDatabase> database_ PT_GUARDED_BY(accessLock);
  std::unordered_map<std::string, StoredEvent> events_ GUARDED_BY(accessLock);
};

// A store in memory only, as without an outbox.
std::unique_ptr<EventStore> NewInMemoryStore();

}  // namespace eventstore
