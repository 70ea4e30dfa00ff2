// EventsDatabase: the SQLite file that keeps the open events and their
// pending closes across restarts (one row per event: its id, the full
// vendor Status as JSON, and the closing time of a pending close or NULL).
//
// The file is opened in WAL mode with synchronous=FULL: every change is one
// transaction, on disk when the call returns, and after a crash or a power
// cut a row is there whole or not at all. DeferSync (at a stop) lets the
// remaining commits reach the disk at the close instead: a crash still keeps
// them, and the stop does not wait a disk flush per change. The log is checkpointed every 64
// pages and kept to 256 KiB, so the store's room on disk follows the open
// events, not the history of changes.
//
// Not thread-safe: the owner (EventStore) serialises every call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/vendor/documents.h"
#include "libs/base/error.h"
#include "libs/sqlite/database.h"

namespace eventstore {

// One stored event with its pending close, if any.
struct StoredEvent {
  vendor::Status event;
  std::optional<std::string> pendingClose;
};

class EventsDatabase {
 public:
  // Opens (creating it if need be) the database file at `path`.
  static base::Result<std::unique_ptr<EventsDatabase>> Open(const std::string& path);
  ~EventsDatabase();
  EventsDatabase(const EventsDatabase&) = delete;
  EventsDatabase& operator=(const EventsDatabase&) = delete;

  // Every stored event, keyed by id.
  base::Result<std::unordered_map<std::string, StoredEvent>> LoadAll();
  base::Status Insert(const std::string& id, const vendor::Status& event);
  // Sets (or, with none, clears) the pending close of `id`.
  base::Status SetPendingClose(const std::string& id, const std::optional<std::string>& closeTime);
  base::Status Delete(const std::string& id);
  // From now on a commit is synced at the close (its checkpoint), not each.
  base::Status DeferSync();
  // The connection's synchronous setting (2 = FULL, 1 = NORMAL).
  int TEST_SyncMode();

 private:
  explicit EventsDatabase(std::unique_ptr<sqlite::Database> db);
  base::Status run(sqlite::Statement& statement);

  std::unique_ptr<sqlite::Database> db_;
  sqlite::Statement insert_, setPending_, delete_;
};

// The JSON form of a vendor Status as the database keeps it, and back.
std::string EncodeStatus(const vendor::Status& status);
base::Result<vendor::Status> DecodeStatus(std::string_view json);

}  // namespace eventstore
