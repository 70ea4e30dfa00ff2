// The store's file: opening, the schema and its migration, and the counts
// read back from it. The writes are in store_write.cpp.
#include "libs/outbox/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/outbox/record.h"
#include "libs/outbox/store_check.h"
#include "libs/outbox/store_internal.h"

namespace outbox {
namespace {

// The messages table as the first version wrote it; later columns are
// added by the migration.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  stored_at_ms INTEGER NOT NULL,
  address TEXT NOT NULL,
  link_name TEXT NOT NULL,
  capabilities TEXT NOT NULL,
  source_durability INTEGER NOT NULL,
  target_durability INTEGER NOT NULL,
  sections INTEGER NOT NULL,
  body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
)sql";

// Version 1: each message's kind, its storage time on the store's elapsed
// clock, its own ttl and its expiry.
constexpr const char* kVersion1 = R"sql(
ALTER TABLE messages ADD COLUMN kind TEXT NOT NULL DEFAULT 'measurements';
ALTER TABLE messages ADD COLUMN stored_elapsed_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN ttl_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN expires_ms INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS messages_expiry ON messages(expires_ms);
CREATE INDEX IF NOT EXISTS messages_address ON messages(address);
)sql";
// Compared with SQLite's user_version, which is 0 in a new file. New files and files of the first
// version therefore take the same migration path.
constexpr int64_t kSchemaVersion = 1;

}  // namespace

// The order matters: the directory must exist before the check, and the check must come before the
// database is opened, so that a damaged file can be moved out of the way first. Every failure from
// here on returns an error and no store.
base::Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  if (options.directory.empty()) return base::Fail("outbox: no directory");
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (ec) {
    return base::Fail(
        fmt::format("outbox: cannot make directory {}: {}", options.directory, ec.message()));
  }
  const StoreCheck check = CheckStore(options.directory);
  // Built early because two places report it: the check below, and a lock conflict that shows only
  // once init runs.
  const std::string inUse =
      fmt::format("outbox: the directory {} is in use by another process", options.directory);
  switch (check.state) {
    case StoreCheck::State::kInUse: return base::Fail(inUse);
    case StoreCheck::State::kUnreadable: return base::Fail(check.Text());
    // The damaged file is kept under another name, and the code after the switch then opens
    // check.path afresh. If it cannot be set aside, Open fails with both problems in the error.
    // The clock is chosen here because the Store that would hold it does not exist yet.
    case StoreCheck::State::kDamaged: {
      base::Clock& clock = options.clock ? *options.clock : base::RealClock();
      auto aside = SetStoreAside(check.path, clock.SystemNow());
      if (!aside) return base::Fail(base::Wrap(check.Text(), aside.error()));
      logging::WithField("store", check.path)
          .WithField("set_aside_as", *aside)
          .WithField("problem", check.problem)
          .Error("outbox: the store is damaged; it is set aside and a new one is used");
      metrics::RecordOutboxStoreDamaged();
      break;
    }
    case StoreCheck::State::kNone:
    case StoreCheck::State::kHealthy: break;
  }
  auto db = sqlite::Database::Open(check.path, {.ownCheckpoints = true});
  if (!db) return base::Fail(base::Wrap("outbox", db.error()));
  std::unique_ptr<Store> store(new Store(std::move(*db), std::move(options), check.path));
  if (auto s = store->init(); !s) {
    if (store->busy()) return base::Fail(inUse);
    return base::Fail(base::Wrap(fmt::format("outbox: cannot open {}", check.path), s.error()));
  }
  return store;
}

// Tells a lock held elsewhere from other failures by the connection's last result code, so ask it
// straight after the failure, before another statement runs.
bool Store::busy() const {
  base::MutexLock lock(mu_);
  const int code = db_->LastCode();
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// The later initialisers read options_, not the moved-from parameter, so options_ must be declared
// before clock_ and maxMessageBytes_. One message may take at most a quarter of the budget, but
// never less than a page as the lower bound nor more than kMaxMessageBytes: a budget of 1 MiB
// gives 262144 bytes if that lies between the two.
Store::Store(std::unique_ptr<sqlite::Database> db, StoreOptions options, std::string path)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      path_(std::move(path)),
      maxMessageBytes_(std::min<size_t>(
          internal::kMaxMessageBytes,
          static_cast<size_t>(std::max<int64_t>(options_.maxBytes / 4, internal::kPageSize)))),
      db_(std::move(db)) {}

Store::~Store() {
  base::MutexLock lock(mu_);
  // The elapsed time goes on from here at the next start (a store refused
  // at Open leaves its file as it was). Failing, the newest message's
  // storage time carries it.
  if (opened_) (void)saveElapsed();
  // Leaves the file alone (a closing connection in exclusive WAL mode
  // checkpoints, and with nothing stored gives the free pages back first).
  if (messages_ == 0) (void)db_->Exec("PRAGMA incremental_vacuum");
  // The prepared statements are let go before the connection they belong to, as SQLite requires
  // for an orderly close. A new statement member needs a line here too.
  insert_ = {};
  oldest_ = {};
  oldestOf_ = {};
  deleteOne_ = {};
  deleteOfKind_ = {};
  deleteExpired_ = {};
  first_ = {};
  nextExpiry_ = {};
  saveElapsed_ = {};
  db_.reset();
}

// Each step relies on those before it. The statements name columns that the migration adds,
// loadCounts runs two of those statements and reads expiries that applyMaxAge has just set, and
// shrinkToBudget needs the counts.
base::Status Store::init() {
  base::MutexLock lock(mu_);
  if (auto s = configure(); !s) return s;
  if (auto s = migrate(); !s) return s;
  if (auto s = prepare(); !s) return s;
  // Takes the later of the saved clock and the newest storage time, so the clock does not fall
  // behind a stored message when the last run ended without saving. With 5000 saved and a message
  // stored at 8000 it goes on from 8000; with neither it starts at 0.
  auto elapsed = db_->QueryInt(
      "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'elapsed_ms'), 0),"
      " coalesce((SELECT max(stored_elapsed_ms) FROM messages), 0))");
  if (!elapsed) return base::Fail(elapsed.error());
  // These two form one anchor: elapsedMs adds the steady time passed since steadyAtOpen_ to
  // elapsedAtOpenMs_, so they must be set together.
  elapsedAtOpenMs_ = *elapsed;
  steadyAtOpen_ = clock_.SteadyNow();
  if (auto s = applyMaxAge(); !s) return s;
  if (auto s = loadCounts(); !s) return s;
  if (auto s = shrinkToBudget(); !s) return s;
  // The page limit comes after shrinkToBudget because SQLite does not set it below the file's
  // present size. It is at least 8 pages, however small the budget.
  const int64_t limit = std::max<int64_t>(options_.maxBytes / internal::kPageSize, 8);
  if (auto s = db_->Exec(fmt::format("PRAGMA max_page_count={}", limit)); !s) return s;
  metrics::RecordOutboxWritable(true);
  publishGauges();
  // Set last, so that the destructor saves the elapsed time only for a store that opened fully.
  opened_ = true;
  return {};
}

// Runs before any table is made, since the page size and auto_vacuum must be chosen while the file
// is still new. With synchronous=FULL the log is synced at each commit, so a committed message
// survives a power cut as far as the disk honours syncs.
base::Status Store::configure() {
  // Exclusive locking before WAL: the log needs no shared-memory file, and a
  // second process on the same directory is refused. auto_vacuum takes
  // effect only on a new file.
  if (auto s = db_->Exec(fmt::format("PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size={};"
                                     " PRAGMA auto_vacuum=INCREMENTAL;",
                                     internal::kPageSize));
      !s) {
    return s;
  }
  auto mode = db_->Prepare("PRAGMA journal_mode=WAL");
  if (!mode) return base::Fail(mode.error());
  if (auto row = mode->Step(); !row || !*row || mode->Text(0) != "wal") {
    return base::Fail(
        fmt::format("cannot use write-ahead logging for {} (the directory may be in "
                    "use by another process)",
                    path_));
  }
  mode->Reset();
  // secure_delete FAST: a deleted message's overflow pages go to the free
  // list as they are instead of being zeroed through the log. Zeroing them
  // (the library's build default here) wrote every sent message twice more
  // (log, then checkpoint) and made the deletion the drain's dearest step.
  return db_->Exec(
      "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=0; PRAGMA secure_delete=FAST;");
}

// Schema, row updates and version number are committed in one transaction. If the process stops
// partway, the file still has its old version and the next start does the whole migration again.
base::Status Store::migrate() {
  if (auto s = begin(); !s) return s;
  // Gathers the steps so that any early return reaches the single rollback below. The lock
  // annotation is repeated because the thread-safety analysis treats a lambda as a function of its
  // own.
  auto run = [&]() REQUIRES(mu_) -> base::Status {
    if (auto s = db_->Exec(kSchema); !s) return s;
    auto version = db_->QueryInt("PRAGMA user_version");
    if (!version) return base::Fail(version.error());
    // A file with a higher version is also taken as it is, without any change to its rows.
    if (*version >= kSchemaVersion) return {};
    if (auto s = db_->Exec(kVersion1); !s) return s;
    if (auto s = migrateRows(); !s) return s;
    return db_->Exec(fmt::format("PRAGMA user_version={}", kSchemaVersion));
  };
  if (auto s = run(); !s) {
    rollback();
    return s;
  }
  return commit();
}

base::Status Store::migrateRows() {
  // The messages a store of the first version kept: their kind and ttl as
  // their bytes tell, and their age as the wall clock tells (the elapsed
  // clock of a migrated store starts at 0, so they were stored before it).
  struct Row {
    int64_t id;
    std::string kind;
    int64_t ttlMs;
    int64_t storedElapsedMs;
  };
  // The rows are collected first and updated afterwards, so the table is not changed while the
  // select is still walking it.
  std::vector<Row> rows;
  auto select = db_->Prepare(
      "SELECT id, stored_at_ms, address, link_name, capabilities, source_durability,"
      " target_durability, sections, body FROM messages ORDER BY id");
  if (!select) return base::Fail(select.error());
  const int64_t now = internal::ToMillis(clock_.SystemNow());
  for (;;) {
    auto row = select->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    // Columns 0 and 1 are the id and the wall-clock storage time; the record's own columns start
    // at 2.
    Record record = internal::ReadRecord(*select, 2);
    // These defaults stand when the bytes cannot be decoded: the message stays in the store as
    // measurements with that kind's ttl.
    Kind kind = Kind::kMeasurements;
    base::Duration ttl = DefaultTtl(kind);
    // The full decode is needed because KindOf and TtlOf read the decoded message, not its bytes.
    if (auto message = FromRecord(std::move(record), Decode::kFull)) {
      kind = KindOf(*message);
      ttl = TtlOf(*message, kind);
    }
    // The storage time is minus the message's age: one stored 4 hours ago gets -14400000, which is
    // 4 hours before the new clock's 0. A wall-clock time in the future counts as age 0.
    rows.push_back({select->Int(0), std::string(KindName(kind)),
                    std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count(),
                    -std::max<int64_t>(0, now - select->Int(1))});
  }
  // expires_ms is left at its default here; applyMaxAge computes it for every row later in init.
  auto update = db_->Prepare(
      "UPDATE messages SET kind = ?2, ttl_ms = ?3, stored_elapsed_ms = ?4 WHERE id = ?1");
  if (!update) return base::Fail(update.error());
  for (const Row& r : rows) {
    update->Bind(1, r.id).Bind(2, r.kind).Bind(3, r.ttlMs).Bind(4, r.storedElapsedMs);
    if (auto s = update->Run(); !s) return s;
  }
  if (!rows.empty()) logging::Info("outbox: {} stored messages given their kind", rows.size());
  return {};
}

// Compiles the statements once for the life of the store. Both oldest queries return the same
// columns in the same order and take the limit as ?1, so one reader fits both. The deletes return
// kind, address and body length, the same figures that the counts are made of.
base::Status Store::prepare() {
  struct Entry {
    sqlite::Statement* stmt;
    const char* sql;
  };
  const Entry entries[] = {
      {&insert_,
       "INSERT INTO messages(stored_at_ms, address, link_name, capabilities, source_durability,"
       " target_durability, sections, body, kind, stored_elapsed_ms, ttl_ms, expires_ms)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
      {&oldest_,
       "SELECT id, stored_at_ms, address, link_name, capabilities, source_durability,"
       " target_durability, sections, body, kind FROM messages ORDER BY id LIMIT ?1"},
      {&oldestOf_,
       "SELECT id, stored_at_ms, address, link_name, capabilities, source_durability,"
       " target_durability, sections, body, kind FROM messages WHERE address = ?2"
       " ORDER BY id LIMIT ?1"},
      {&deleteOne_, "DELETE FROM messages WHERE id = ?1 RETURNING kind, address, length(body)"},
      {&deleteOfKind_,
       "DELETE FROM messages WHERE id IN"
       " (SELECT id FROM messages WHERE kind = ?1 ORDER BY id LIMIT ?2)"
       " RETURNING kind, address, length(body)"},
      {&deleteExpired_,
       "DELETE FROM messages WHERE expires_ms <= ?1 RETURNING kind, address, length(body)"},
      {&first_, "SELECT stored_at_ms, stored_elapsed_ms FROM messages ORDER BY id LIMIT 1"},
      {&nextExpiry_, "SELECT min(expires_ms) FROM messages"},
      {&saveElapsed_,
       "INSERT INTO meta(key, value) VALUES('elapsed_ms', ?1)"
       " ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
  };
  for (const Entry& e : entries) {
    auto stmt = db_->Prepare(e.sql);
    if (!stmt) return base::Fail(stmt.error());
    *e.stmt = std::move(*stmt);
  }
  return {};
}

// A message lives for the shorter of its own ttl and the limit in ?1, or for ?1 when it has no
// ttl. With ?1 at 24 hours, a ttl of 3 hours adds 10800000 to the storage time and one of 7 days
// adds 86400000. The WHERE clause repeats the formula so that rows already right are not written
// again.
base::Status Store::applyMaxAge() {
  // Each expiry follows this run's maxAge, which may differ from the one
  // the message was stored under.
  auto update = db_->Prepare(
      "UPDATE messages SET expires_ms = stored_elapsed_ms + min(iif(ttl_ms > 0, ttl_ms, ?1), ?1)"
      " WHERE expires_ms != stored_elapsed_ms + min(iif(ttl_ms > 0, ttl_ms, ?1), ?1)");
  if (!update) return base::Fail(update.error());
  update->Bind(1, internal::LifetimeMs(0, options_.maxAge));
  return update->Run();
}

// Rebuilds every count from the table, starting from zero because reloadCounts may call it when
// the members are already filled.
base::Status Store::loadCounts() {
  messages_ = 0;
  bytes_ = 0;
  perAddress_.clear();
  perKind_ = {};
  auto stmt = db_->Prepare(
      "SELECT address, kind, count(*), total(length(body)) FROM messages GROUP BY address, kind");
  if (!stmt) return base::Fail(stmt.error());
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    const auto count = static_cast<uint64_t>(stmt->Int(2));
    // The query groups by address and kind, so an address with events and counters comes up twice
    // and its counts must be added, not assigned.
    perAddress_[stmt->Text(0)] += count;
    // A kind name that cannot be parsed is counted as measurements, which keeps the sum over the
    // kinds equal to messages_.
    perKind_[KindIndex(ParseKind(stmt->Text(1)).value_or(Kind::kMeasurements))] += count;
    messages_ += count;
    bytes_ += static_cast<uint64_t>(stmt->Int(3));
  }
  return refreshBounds();
}

// For callers with no status to pass on: a failed read is logged and the gauges are published
// either way.
void Store::reloadCounts() {
  if (auto s = loadCounts(); !s) {
    logging::WithError(s.error()).Warning("outbox: cannot read the counts back");
  }
  publishGauges();
}

// The oldest message is the one with the lowest id, not the lowest time, so a step of the wall
// clock does not change which one it is. Each statement is reset only after its columns are read,
// since they are not valid afterwards.
base::Status Store::refreshBounds() {
  auto row = first_.Step();
  if (!row) return base::Fail(row.error());
  oldestAt_.reset();
  oldestElapsedMs_.reset();
  if (*row) {
    oldestAt_ = internal::FromMillis(first_.Int(0));
    oldestElapsedMs_ = first_.Int(1);
  }
  first_.Reset();
  row = nextExpiry_.Step();
  if (!row) return base::Fail(row.error());
  nextExpiryMs_.reset();
  // min() over an empty table still gives one row, holding NULL, so the row alone does not prove
  // that there is an expiry.
  if (*row && !nextExpiry_.IsNull(0)) nextExpiryMs_ = nextExpiry_.Int(0);
  nextExpiry_.Reset();
  return {};
}

// Uses steady time only, so setting the wall clock has no effect. Opened at 5000 and asked 2
// seconds later, it gives 7000. Time during which the store is closed is not counted.
int64_t Store::elapsedMs() const {
  return elapsedAtOpenMs_ +
         std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - steadyAtOpen_)
             .count();
}

base::Status Store::saveElapsed() {
  saveElapsed_.Bind(1, elapsedMs());
  return saveElapsed_.Run();
}

// The observer gets the present state at once, so it need not wait for a change to learn it. This
// call is made with mu_ held, so an observer that calls back into the store would try to take the
// same lock again. An empty function ends the watching.
void Store::WatchWritable(std::function<void(bool writable)> observer) {
  base::MutexLock lock(mu_);
  writableObserver_ = std::move(observer);
  if (writableObserver_) writableObserver_(writable_);
}

// The key alone decides, so code that lowers an address's count to zero must also erase its entry;
// Addresses depends on the same rule.
bool Store::Holds(const std::string& address) const {
  base::MutexLock lock(mu_);
  return perAddress_.contains(address);
}

std::vector<std::string> Store::Addresses() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(perAddress_.size());
  for (const auto& [address, count] : perAddress_) out.push_back(address);
  return out;
}

bool Store::Empty() const {
  base::MutexLock lock(mu_);
  return messages_ == 0;
}

// All figures are copied under one lock, so they belong to the same moment.
StoreStats Store::Stats() const {
  base::MutexLock lock(mu_);
  StoreStats stats;
  stats.messages = messages_;
  stats.bytes = bytes_;
  stats.oldest = oldestAt_;
  // An empty store leaves the age unset. A migrated message with storage time -14400000 has an age
  // of 4 hours while the clock is at 0, and the lower bound of 0 rules out negative ages.
  if (oldestElapsedMs_) {
    stats.oldestAge =
        std::chrono::milliseconds(std::max<int64_t>(0, elapsedMs() - *oldestElapsedMs_));
  }
  stats.perKind = perKind_;
  stats.droppedFull = droppedFull_;
  stats.droppedExpired = droppedExpired_;
  stats.droppedRejected = droppedRejected_;
  stats.droppedDamaged = droppedDamaged_;
  stats.writable = writable_;
  return stats;
}

void Store::publishGauges() const { metrics::RecordOutboxSize(messages_, bytes_); }

}  // namespace outbox
