// Store: the outbox's durable FIFO of messages, in one SQLite database
// ("outbox.db") in the configured directory.
//
// Durability: the database runs in write-ahead-log mode with synchronous=FULL,
// so an Append that returned has reached the disk and survives a crash or a
// power cut; SQLite's transactions leave no torn record. The database is held
// in exclusive locking mode: one process at a time, and no shared-memory file.
//
// Bounds: the database file never grows past `maxBytes` (SQLite's page limit);
// the log is checkpointed and truncated once it passes 128 KiB (512 KiB after
// DeferSync), and a message may take at most a quarter of the budget (256 KiB
// at most), so that the directory stays below maxBytes + 1 MiB. An Append that finds the file full
// drops the oldest messages until the new one fits ("full"); DropExpired drops
// the messages stored more than `maxAge` ago ("expired"). Every drop is
// counted in outbox_dropped_total and logged (one line per reason per 10 s).
//
// The store keeps its counts in memory (messages, bytes of the encoded
// messages, messages per address, the oldest storage time), read back from
// the file at Open. Thread-safe: every operation runs under one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "libs/outbox/record.h"
#include "libs/outbox/sqlite_db.h"

namespace outbox {

// The reasons of outbox_dropped_total.
inline constexpr std::string_view kDroppedFull = "full";
inline constexpr std::string_view kDroppedExpired = "expired";
inline constexpr std::string_view kDroppedRejected = "rejected";

// The name of the database file in the outbox directory.
inline constexpr const char* kDatabaseFile = "outbox.db";

struct StoreOptions {
  std::string directory;  // made when missing
  int64_t maxBytes = int64_t{256} * 1024 * 1024;
  base::Duration maxAge = std::chrono::hours(3);
  base::Clock* clock = nullptr;  // RealClock() when null
};

// One stored message.
struct StoredMessage {
  int64_t id = 0;
  base::Clock::SystemTime storedAt;
  Outgoing message;
};

struct StoreStats {
  uint64_t messages = 0;
  uint64_t bytes = 0;  // of the encoded messages
  std::optional<base::Clock::SystemTime> oldest;
  // Dropped since Open, by reason.
  uint64_t droppedFull = 0;
  uint64_t droppedExpired = 0;
  uint64_t droppedRejected = 0;
};

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Keeps `message` durably, behind every message stored before it. Fails
  // (and keeps nothing) for a message larger than maxMessageBytes() or when
  // the disk refuses the write.
  base::Status Append(const Outgoing& message) EXCLUDES(mu_);
  // From now on a commit reaches the disk with the next checkpoint or the
  // close, not at once: for the messages kept while the service stops, so
  // that many of them fit in its short shutdown. They survive the process
  // (SIGKILL included) but not a power cut before the close.
  void DeferSync() EXCLUDES(mu_);
  // Up to `limit` messages, oldest first, and no more once their encoded
  // bytes reach `maxBytes` (at least one), read back as `decode` says. A
  // message that cannot be decoded any more is dropped and logged.
  base::Result<std::vector<StoredMessage>> Oldest(size_t limit, size_t maxBytes = SIZE_MAX,
                                                  Decode decode = Decode::kFull) EXCLUDES(mu_);
  // Deletes the messages of `ids` (ids already gone are skipped).
  base::Status Remove(std::span<const int64_t> ids) EXCLUDES(mu_);
  // Drops the messages stored more than maxAge ago; returns how many.
  base::Result<uint64_t> DropExpired() EXCLUDES(mu_);

  // Counts and logs one message the broker refused (it is not kept).
  void CountRejected() EXCLUDES(mu_);

  // Whether a message for `address` is waiting.
  bool Holds(const std::string& address) const EXCLUDES(mu_);
  bool Empty() const EXCLUDES(mu_);
  StoreStats Stats() const EXCLUDES(mu_);
  size_t maxMessageBytes() const { return maxMessageBytes_; }
  const std::string& path() const { return path_; }

 private:
  Store(std::unique_ptr<SqliteDb> db, StoreOptions options, std::string path);
  base::Status init() EXCLUDES(mu_);
  base::Status prepare() REQUIRES(mu_);
  base::Status loadCounts() REQUIRES(mu_);
  base::Status shrinkToBudget() REQUIRES(mu_);
  // Deletes the `count` oldest messages in a transaction of their own.
  base::Status dropOldest(size_t count) REQUIRES(mu_);
  // Runs a DELETE ... RETURNING address, length(body) and updates the counts.
  base::Result<uint64_t> deleteReturning(Statement& stmt) REQUIRES(mu_);
  base::Status removeLocked(std::span<const int64_t> ids) REQUIRES(mu_);
  base::Status commit() REQUIRES(mu_);
  void rollback() REQUIRES(mu_);
  // Checkpoints and truncates the log once it passes its limit, and gives
  // the file's free pages back once the store is empty.
  void afterWrite() REQUIRES(mu_);
  base::Status refreshOldest() REQUIRES(mu_);
  void noteDropped(std::string_view reason, uint64_t count) REQUIRES(mu_);
  void publishGauges() const REQUIRES(mu_);

  const StoreOptions options_;
  base::Clock& clock_;
  const std::string path_;
  const size_t maxMessageBytes_;

  mutable base::Mutex mu_;
  std::unique_ptr<SqliteDb> db_ GUARDED_BY(mu_);
  Statement insert_ GUARDED_BY(mu_);
  Statement oldest_ GUARDED_BY(mu_);
  Statement deleteOne_ GUARDED_BY(mu_);
  Statement deleteUpTo_ GUARDED_BY(mu_);
  Statement deleteExpired_ GUARDED_BY(mu_);
  Statement oldestTime_ GUARDED_BY(mu_);
  Statement oldestIds_ GUARDED_BY(mu_);

  uint64_t messages_ GUARDED_BY(mu_) = 0;
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  std::map<std::string, uint64_t, std::less<>> perAddress_ GUARDED_BY(mu_);
  std::optional<base::Clock::SystemTime> oldestAt_ GUARDED_BY(mu_);
  uint64_t droppedFull_ GUARDED_BY(mu_) = 0;
  uint64_t droppedExpired_ GUARDED_BY(mu_) = 0;
  uint64_t droppedRejected_ GUARDED_BY(mu_) = 0;
  bool syncDeferred_ GUARDED_BY(mu_) = false;
  // Drops not yet logged, and when the last line per reason was written.
  struct DropLog {
    uint64_t unlogged = 0;
    std::optional<base::Clock::SteadyTime> lastLine;
  };
  std::map<std::string, DropLog, std::less<>> dropLog_ GUARDED_BY(mu_);
};

}  // namespace outbox
