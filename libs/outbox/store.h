// Store: the outbox's durable FIFO of messages, in one SQLite database
// ("outbox.db") in the configured directory.
//
// Durability: the database runs in write-ahead-log mode with synchronous=FULL,
// so an Append that returned has reached the disk and survives a crash or a
// power cut; SQLite's transactions leave no torn record. The database is held
// in exclusive locking mode: one process at a time, and no shared-memory file.
//
// Retention by kind (kind.h): a message is kept at most its own ttl (the one
// it carries, else its kind's), and at most `maxAge` when that is set;
// DropExpired drops the rest ("expired"). Ages count on the store's own
// elapsed time: it advances with the steady clock while the store is open
// and is kept in the file across restarts, so that a step of the wall clock
// neither expires a message early nor keeps it longer (the time the service
// is off does not count).
//
// Bounds: the database file never grows past `maxBytes` (SQLite's page limit);
// the log is checkpointed and truncated once it passes 128 KiB (512 KiB after
// DeferSync), and a message may take at most a quarter of the budget (256 KiB
// at most), so that the directory stays below maxBytes + 1 MiB. An Append that
// finds the file full drops messages until the new one fits ("full"):
// measurements first (oldest first), then open events, then counters, and
// events only when nothing else is left. Every drop is counted in
// outbox_dropped_total{reason,kind} and logged (one line per reason per 10 s).
//
// At Open a store that does not read as a database or fails its check is
// set aside and a new one is used (store_check.h); a store another process
// holds is refused, naming the directory.
//
// The store keeps its counts in memory (messages, bytes of the encoded
// messages, messages per address and kind, the oldest message, the next
// expiry), read back from the file at Open and after every failed write.
// Thread-safe: every operation runs under one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/outbox/dispatcher.h"
#include "libs/outbox/kind.h"
#include "libs/outbox/record.h"
#include "libs/sqlite/database.h"

namespace outbox {

// The reasons of outbox_dropped_total.
inline constexpr std::string_view kDroppedFull = "full";
inline constexpr std::string_view kDroppedExpired = "expired";
inline constexpr std::string_view kDroppedRejected = "rejected";
inline constexpr std::string_view kDroppedDamaged = "damaged";

// The name of the database file in the outbox directory.
inline constexpr const char* kDatabaseFile = "outbox.db";

struct StoreOptions {
  std::string directory;  // made when missing
  int64_t maxBytes = int64_t{256} * 1024 * 1024;
  // The longest any message is kept; none: each message's own ttl only.
  std::optional<base::Duration> maxAge = std::nullopt;
  base::Clock* clock = nullptr;  // RealClock() when null
};

// One stored message.
struct StoredMessage {
  int64_t id = 0;
  base::Clock::SystemTime storedAt;  // by the wall clock, for display
  Kind kind = Kind::kMeasurements;
  Outgoing message;
};

// Messages per kind, indexed by KindIndex.
using KindCounts = std::array<uint64_t, kKinds>;

struct StoreStats {
  uint64_t messages = 0;
  uint64_t bytes = 0;  // of the encoded messages
  // When the oldest message was stored, by the wall clock (for display),
  // and its age on the store's own elapsed time.
  std::optional<base::Clock::SystemTime> oldest;
  std::optional<base::Duration> oldestAge;
  KindCounts perKind{};
  // Dropped since Open, by reason.
  uint64_t droppedFull = 0;
  uint64_t droppedExpired = 0;
  uint64_t droppedRejected = 0;
  uint64_t droppedDamaged = 0;
  bool writable = true;
};

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Keeps `message` durably, behind every message stored before it. Fails
  // (and keeps nothing) for a message larger than a quarter of the budget
  // (256 KiB at most) or when the disk refuses the write.
  base::Status Append(const Outgoing& message) EXCLUDES(mu_);
  // From now on a commit reaches the disk with the next checkpoint or the
  // close, not at once: for the messages kept while the service stops, so
  // that many of them fit in its short shutdown. They survive the process
  // (SIGKILL included) but not a power cut before the close.
  void DeferSync() EXCLUDES(mu_);
  // Up to `limit` messages (of `address` only, when given), oldest first,
  // and no more once their encoded bytes reach `maxBytes` (at least one),
  // read back as `decode` says. A message that cannot be read back any more
  // is dropped ("damaged").
  base::Result<std::vector<StoredMessage>> Oldest(
      size_t limit, size_t maxBytes = SIZE_MAX, Decode decode = Decode::kFull,
      const std::optional<std::string>& address = std::nullopt) EXCLUDES(mu_);
  // Deletes the messages of `ids` (ids already gone are skipped).
  base::Status Remove(std::span<const int64_t> ids) EXCLUDES(mu_);
  // Drops the messages past their ttl or maxAge; returns how many.
  base::Result<uint64_t> DropExpired() EXCLUDES(mu_);

  // Counts and logs one message of `kind` the broker refused (it is not
  // kept).
  void CountRejected(Kind kind) EXCLUDES(mu_);

  // Calls `observer` with whether the store can be written: at once, then
  // with false when a write fails and with true when one succeeds again.
  // It runs under the store's lock and must not call back; one observer.
  void WatchWritable(std::function<void(bool writable)> observer) EXCLUDES(mu_);

  // Whether a message for `address` is waiting.
  bool Holds(const std::string& address) const EXCLUDES(mu_);
  // The addresses with messages waiting, in byte order.
  std::vector<std::string> Addresses() const EXCLUDES(mu_);
  bool Empty() const EXCLUDES(mu_);
  StoreStats Stats() const EXCLUDES(mu_);
  const std::string& path() const { return path_; }

 private:
  struct Dropped;
  Store(std::unique_ptr<sqlite::Database> db, StoreOptions options, std::string path);
  base::Status init() EXCLUDES(mu_);
  // Whether the last failure was another process's lock on the file.
  bool busy() const EXCLUDES(mu_);
  base::Status configure() REQUIRES(mu_);
  base::Status migrate() REQUIRES(mu_);
  base::Status migrateRows() REQUIRES(mu_);
  base::Status prepare() REQUIRES(mu_);
  base::Status applyMaxAge() REQUIRES(mu_);
  base::Status loadCounts() REQUIRES(mu_);
  // After a failed write: the counts follow the file again.
  void reloadCounts() REQUIRES(mu_);
  base::Status shrinkToBudget() REQUIRES(mu_);
  // Drops about `count` messages in the drop order, in a transaction of
  // their own; returns how many it dropped.
  base::Result<uint64_t> dropForRoom(size_t count) REQUIRES(mu_);
  // Runs a DELETE ... RETURNING kind, address, length(body) and updates
  // the counts; adds the rows to `dropped`.
  base::Status deleteReturning(sqlite::Statement& stmt, Dropped& dropped) REQUIRES(mu_);
  base::Status removeLocked(std::span<const int64_t> ids, std::string_view reason = {})
      REQUIRES(mu_);
  base::Status begin() REQUIRES(mu_);
  base::Status commit() REQUIRES(mu_);
  void rollback() REQUIRES(mu_);
  // A write failed: rolls back, reloads the counts and marks the store not
  // writable; returns `error`.
  base::Error failed(base::Error error) REQUIRES(mu_);
  void setWritable(bool writable) REQUIRES(mu_);
  // Checkpoints and truncates the log once it passes its limit, and gives
  // the file's free pages back once the store is empty.
  void afterWrite() REQUIRES(mu_);
  base::Status refreshBounds() REQUIRES(mu_);
  // The store's own elapsed time, in milliseconds.
  int64_t elapsedMs() const REQUIRES(mu_);
  base::Status saveElapsed() REQUIRES(mu_);
  void noteDropped(std::string_view reason, const Dropped& dropped) REQUIRES(mu_);
  void publishGauges() const REQUIRES(mu_);

  const StoreOptions options_;
  base::Clock& clock_;
  const std::string path_;
  const size_t maxMessageBytes_;

  mutable base::Mutex mu_;
  std::unique_ptr<sqlite::Database> db_ GUARDED_BY(mu_);
  sqlite::Statement insert_ GUARDED_BY(mu_);
  sqlite::Statement oldest_ GUARDED_BY(mu_);
  sqlite::Statement oldestOf_ GUARDED_BY(mu_);
  sqlite::Statement deleteOne_ GUARDED_BY(mu_);
  sqlite::Statement deleteOfKind_ GUARDED_BY(mu_);
  sqlite::Statement deleteExpired_ GUARDED_BY(mu_);
  sqlite::Statement first_ GUARDED_BY(mu_);
  sqlite::Statement nextExpiry_ GUARDED_BY(mu_);
  sqlite::Statement saveElapsed_ GUARDED_BY(mu_);

  // The elapsed time kept in the file at Open, and the steady time then.
  int64_t elapsedAtOpenMs_ GUARDED_BY(mu_) = 0;
  base::Clock::SteadyTime steadyAtOpen_ GUARDED_BY(mu_);

  uint64_t messages_ GUARDED_BY(mu_) = 0;
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t, std::less<>> perAddress_ GUARDED_BY(mu_);
  KindCounts perKind_ GUARDED_BY(mu_){};
  // The oldest message: its wall-clock and elapsed storage times.
  std::optional<base::Clock::SystemTime> oldestAt_ GUARDED_BY(mu_);
  std::optional<int64_t> oldestElapsedMs_ GUARDED_BY(mu_);
  // The earliest expiry of a stored message, in elapsed milliseconds.
  std::optional<int64_t> nextExpiryMs_ GUARDED_BY(mu_);
  uint64_t droppedFull_ GUARDED_BY(mu_) = 0;
  uint64_t droppedExpired_ GUARDED_BY(mu_) = 0;
  uint64_t droppedRejected_ GUARDED_BY(mu_) = 0;
  uint64_t droppedDamaged_ GUARDED_BY(mu_) = 0;
  bool opened_ GUARDED_BY(mu_) = false;  // init succeeded
  std::function<void(bool)> writableObserver_ GUARDED_BY(mu_);
  bool writable_ GUARDED_BY(mu_) = true;
  bool syncDeferred_ GUARDED_BY(mu_) = false;
  // Drops not yet logged, and when the last line per reason was written.
  struct DropLog {
    uint64_t unlogged = 0;
    std::optional<base::Clock::SteadyTime> lastLine;
  };
  std::map<std::string, DropLog, std::less<>> dropLog_ GUARDED_BY(mu_);
};

}  // namespace outbox
