// Opening the event store of a service with an outbox: the open events and
// their pending closes are kept in an SQLite file in the outbox directory
// (events.db, see events_database.h) and loaded at the open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/events/eventstore/event_store.h"
#include "libs/base/error.h"

namespace eventstore {

// The store's file name in its directory.
inline constexpr std::string_view kEventStoreFileName = "events.db";

// The store kept in `directory` (created if missing), loaded from its file.
base::Result<std::shared_ptr<EventStore>> OpenPersistentEventStore(const std::string& directory);

// The service's store: kept in `outboxDirectory` when the outbox is on (a
// directory is given), in memory as without an outbox otherwise.
base::Result<std::shared_ptr<EventStore>> OpenEventStore(const std::string& outboxDirectory);

}  // namespace eventstore
