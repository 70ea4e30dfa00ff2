// CheckStore and SetStoreAside: what the outbox finds in its directory at
// the start, before it opens its store, and what it does with a store that
// is damaged, so that a damaged file never keeps the service from starting.
//
// A store is damaged when SQLite cannot read it as a database or
// `PRAGMA quick_check` finds a fault. Store::Open sets such a store aside
// (moved to "outbox.db.damaged-<UTC time>", its -wal and -shm files beside
// it, every byte kept), logs both paths at error level, counts it in
// outbox_store_damaged_total and starts with a new store. `-check-config`
// reports what CheckStore found.
//
// Plain functions on the file system; safe on any thread, but a check
// opens the store, so it must not run while the service holds it.
#pragma once

#include <string>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace outbox {

struct StoreCheck {
  enum class State {
    kNone,        // no store in the directory yet: one is made at the start
    kHealthy,     // the store opens and passes the check
    kDamaged,     // set aside at the start, a new store is used
    kInUse,       // another process holds it: the start fails
    kUnreadable,  // it cannot be opened (permissions, I/O): the start fails
  };
  State state = State::kNone;
  std::string path;     // of the store file
  std::string problem;  // what was found, for kDamaged, kInUse, kUnreadable

  // One line for an operator: "outbox store <path>: ...".
  std::string Text() const;
};

// Looks at the store in `directory` without changing it.
StoreCheck CheckStore(const std::string& directory);

// Moves the store file at `path` (and its -wal and -shm files) aside as
// "<path>.damaged-<now, UTC, e.g. 20261218T104500Z>"; returns the new path.
base::Result<std::string> SetStoreAside(const std::string& path, base::Clock::SystemTime now);

}  // namespace outbox
