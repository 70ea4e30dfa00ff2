#include "libs/outbox/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/outbox/record.h"

namespace outbox {
namespace {

constexpr int64_t kPageSize = 4096;
// The log is checkpointed (and truncated) once a commit leaves more frames
// than this in it: 32 pages, 128 KiB; 128 pages once the sync is deferred,
// since each checkpoint syncs. With a message of at most 256 KiB the log
// stays below 1 MiB.
constexpr int kCheckpointFrames = 32;
constexpr int kDeferredCheckpointFrames = 128;
constexpr size_t kMaxMessageBytes = size_t{256} * 1024;
// At most one log line per drop reason in this time.
constexpr auto kDropLogInterval = std::chrono::seconds(10);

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
  body BLOB NOT NULL)
)sql";

int64_t toMillis(base::Clock::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Clock::SystemTime fromMillis(int64_t ms) {
  return base::Clock::SystemTime(
      std::chrono::duration_cast<base::Clock::SystemTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  if (options.directory.empty()) return base::Fail("outbox: no directory");
  std::error_code ec;
  std::filesystem::create_directories(options.directory, ec);
  if (ec) {
    return base::Fail(
        fmt::format("outbox: cannot make directory {}: {}", options.directory, ec.message()));
  }
  std::string path = (std::filesystem::path(options.directory) / kDatabaseFile).string();
  auto db = SqliteDb::Open(path);
  if (!db) return base::Fail(base::Wrap("outbox", db.error()));
  std::unique_ptr<Store> store(new Store(std::move(*db), std::move(options), std::move(path)));
  if (auto s = store->init(); !s) return base::Fail(base::Wrap("outbox", s.error()));
  return store;
}

Store::Store(std::unique_ptr<SqliteDb> db, StoreOptions options, std::string path)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      path_(std::move(path)),
      maxMessageBytes_(std::min<size_t>(kMaxMessageBytes, static_cast<size_t>(std::max<int64_t>(
                                                              options_.maxBytes / 4, kPageSize)))),
      db_(std::move(db)) {}

Store::~Store() {
  base::MutexLock lock(mu_);
  // Leaves the file alone (a closing connection in exclusive WAL mode
  // checkpoints, and with nothing stored gives the free pages back first).
  if (messages_ == 0) (void)db_->Exec("PRAGMA incremental_vacuum");
  insert_ = {};
  oldest_ = {};
  deleteOne_ = {};
  deleteUpTo_ = {};
  deleteExpired_ = {};
  oldestTime_ = {};
  oldestIds_ = {};
  db_.reset();
}

base::Status Store::init() {
  base::MutexLock lock(mu_);
  // Exclusive locking before WAL: the log needs no shared-memory file, and a
  // second process on the same directory is refused. auto_vacuum takes
  // effect only on a new file.
  if (auto s = db_->Exec(fmt::format("PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size={};"
                                     " PRAGMA auto_vacuum=INCREMENTAL;",
                                     kPageSize));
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
  if (auto s = db_->Exec(
          "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=0; PRAGMA secure_delete=FAST;");
      !s) {
    return s;
  }
  if (auto s = db_->Exec(std::string("BEGIN IMMEDIATE;") + kSchema + "; COMMIT;"); !s) {
    rollback();
    return s;
  }
  if (auto s = prepare(); !s) return s;
  if (auto s = loadCounts(); !s) return s;
  if (auto s = shrinkToBudget(); !s) return s;
  const int64_t limit = std::max<int64_t>(options_.maxBytes / kPageSize, 8);
  if (auto s = db_->Exec(fmt::format("PRAGMA max_page_count={}", limit)); !s) return s;
  publishGauges();
  return {};
}

base::Status Store::prepare() {
  struct Entry {
    Statement* stmt;
    const char* sql;
  };
  const Entry entries[] = {
      {&insert_,
       "INSERT INTO messages(stored_at_ms, address, link_name, capabilities, source_durability,"
       " target_durability, sections, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&oldest_,
       "SELECT id, stored_at_ms, address, link_name, capabilities, source_durability,"
       " target_durability, sections, body FROM messages ORDER BY id LIMIT ?1"},
      {&deleteOne_, "DELETE FROM messages WHERE id = ?1 RETURNING address, length(body)"},
      {&deleteUpTo_, "DELETE FROM messages WHERE id <= ?1 RETURNING address, length(body)"},
      {&deleteExpired_,
       "DELETE FROM messages WHERE stored_at_ms < ?1 RETURNING address, length(body)"},
      {&oldestTime_, "SELECT stored_at_ms FROM messages ORDER BY id LIMIT 1"},
      {&oldestIds_, "SELECT id FROM messages ORDER BY id LIMIT 1 OFFSET ?1"},
  };
  for (const Entry& e : entries) {
    auto stmt = db_->Prepare(e.sql);
    if (!stmt) return base::Fail(stmt.error());
    *e.stmt = std::move(*stmt);
  }
  return {};
}

base::Status Store::loadCounts() {
  auto stmt =
      db_->Prepare("SELECT address, count(*), total(length(body)) FROM messages GROUP BY address");
  if (!stmt) return base::Fail(stmt.error());
  for (;;) {
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    const auto count = static_cast<uint64_t>(stmt->Int(1));
    perAddress_[stmt->Text(0)] = count;
    messages_ += count;
    bytes_ += static_cast<uint64_t>(stmt->Int(2));
  }
  return refreshOldest();
}

base::Status Store::shrinkToBudget() {
  // A budget lowered since the file was written: drop the oldest until the
  // pages in use fit, then give the free pages back.
  const int64_t limit = options_.maxBytes / kPageSize;
  for (;;) {
    auto pages = db_->QueryInt("PRAGMA page_count");
    auto free = db_->QueryInt("PRAGMA freelist_count");
    if (!pages || !free) return base::Fail(!pages ? pages.error() : free.error());
    if (*pages <= limit) return {};
    if (*pages - *free <= limit || messages_ == 0) {
      if (auto s = db_->Exec("PRAGMA incremental_vacuum"); !s) return s;
      afterWrite();
      return {};
    }
    if (auto s = dropOldest(std::max<size_t>(messages_ / 8, 1)); !s) return s;
  }
}

base::Status Store::commit() {
  if (auto s = db_->Exec("COMMIT"); !s) {
    rollback();
    return s;
  }
  return {};
}

void Store::rollback() {
  if (!sqlite3_get_autocommit(db_->handle())) (void)db_->Exec("ROLLBACK");
}

base::Status Store::Append(const Outgoing& message) {
  auto record = ToRecord(message);
  if (!record) return base::Fail(record.error());
  if (record->body.size() > maxMessageBytes_) {
    return base::Fail(fmt::format("outbox: a message of {} bytes for {} exceeds the limit of {}",
                                  record->body.size(), message.address, maxMessageBytes_));
  }
  base::MutexLock lock(mu_);
  const auto now = clock_.SystemNow();
  for (;;) {
    if (auto s = db_->Exec("BEGIN IMMEDIATE"); !s) return s;
    insert_.Bind(1, toMillis(now))
        .Bind(2, record->address)
        .Bind(3, record->linkName)
        .Bind(4, record->capabilities)
        .Bind(5, record->sourceDurability)
        .Bind(6, record->targetDurability)
        .Bind(7, record->sections)
        .BindBlob(8, record->body);
    auto inserted = insert_.Run();
    if (inserted) {
      if (auto s = commit(); !s) return s;
      ++messages_;
      bytes_ += record->body.size();
      ++perAddress_[record->address];
      if (!oldestAt_) oldestAt_ = now;
      afterWrite();
      publishGauges();
      return {};
    }
    const bool full = insert_.lastCode() == SQLITE_FULL;
    rollback();
    if (!full) return base::Fail(base::Wrap("outbox: cannot store a message", inserted.error()));
    if (messages_ == 0) {
      return base::Fail(base::Wrap("outbox: full with nothing to drop", inserted.error()));
    }
    // Frees about the new message's size, and a little more so that the next
    // few appends need no drop of their own.
    const uint64_t average = std::max<uint64_t>(bytes_ / messages_, 1);
    const uint64_t want = (record->body.size() + kPageSize * 4) / average + 1;
    if (auto s = dropOldest(static_cast<size_t>(std::min<uint64_t>(want, messages_))); !s) {
      return s;
    }
  }
}

base::Status Store::dropOldest(size_t count) {
  if (count == 0) return {};
  oldestIds_.Bind(1, static_cast<int64_t>(count - 1));
  auto row = oldestIds_.Step();
  if (!row) return base::Fail(row.error());
  int64_t last = INT64_MAX;  // fewer than `count` messages: all of them
  if (*row) last = oldestIds_.Int(0);
  oldestIds_.Reset();
  if (auto s = db_->Exec("BEGIN IMMEDIATE"); !s) return s;
  deleteUpTo_.Bind(1, last);
  auto dropped = deleteReturning(deleteUpTo_);
  if (!dropped) {
    rollback();
    return base::Fail(dropped.error());
  }
  if (auto s = commit(); !s) return s;
  afterWrite();
  if (auto s = refreshOldest(); !s) return s;
  noteDropped(kDroppedFull, *dropped);
  publishGauges();
  return {};
}

base::Result<uint64_t> Store::deleteReturning(Statement& stmt) {
  uint64_t count = 0;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return count;
    ++count;
    const std::string address = stmt.Text(0);
    bytes_ -= std::min<uint64_t>(bytes_, static_cast<uint64_t>(stmt.Int(1)));
    if (messages_ > 0) --messages_;
    if (auto it = perAddress_.find(address); it != perAddress_.end()) {
      if (--it->second == 0) perAddress_.erase(it);
    }
  }
}

base::Result<std::vector<StoredMessage>> Store::Oldest(size_t limit, size_t maxBytes,
                                                       Decode decode) {
  base::MutexLock lock(mu_);
  std::vector<StoredMessage> out;
  std::vector<int64_t> broken;
  oldest_.Bind(1, static_cast<int64_t>(limit));
  size_t bytes = 0;
  for (;;) {
    if (bytes >= maxBytes) {
      oldest_.Reset();
      break;
    }
    auto row = oldest_.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    Record record;
    record.address = oldest_.Text(2);
    record.linkName = oldest_.Text(3);
    record.capabilities = oldest_.Text(4);
    record.sourceDurability = oldest_.Int(5);
    record.targetDurability = oldest_.Int(6);
    record.sections = oldest_.Int(7);
    const auto body = oldest_.Blob(8);
    record.body.assign(body.begin(), body.end());
    bytes += body.size();
    auto message = FromRecord(std::move(record), decode);
    if (!message) {
      logging::WithError(message.error()).Error("outbox: dropping a stored message");
      broken.push_back(oldest_.Int(0));
      continue;
    }
    out.push_back({oldest_.Int(0), fromMillis(oldest_.Int(1)), std::move(*message)});
  }
  if (auto s = removeLocked(broken); !s) return base::Fail(s.error());
  return out;
}

base::Status Store::Remove(std::span<const int64_t> ids) {
  base::MutexLock lock(mu_);
  return removeLocked(ids);
}

base::Status Store::removeLocked(std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  auto reload = [&]() REQUIRES(mu_) {
    // The counts follow the file again.
    messages_ = 0;
    bytes_ = 0;
    perAddress_.clear();
    (void)loadCounts();
  };
  // A deletion need not wait for the disk: lost in a power cut, it only
  // sends a message again, with its sequence, which the shore drops.
  const bool relax = !syncDeferred_;
  if (relax) (void)db_->Exec("PRAGMA synchronous=NORMAL");
  auto restore = [&]() REQUIRES(mu_) {
    if (relax) (void)db_->Exec("PRAGMA synchronous=FULL");
  };
  if (auto s = db_->Exec("BEGIN IMMEDIATE"); !s) {
    restore();
    return s;
  }
  for (int64_t id : ids) {
    deleteOne_.Bind(1, id);
    if (auto removed = deleteReturning(deleteOne_); !removed) {
      rollback();
      restore();
      reload();
      return base::Fail(removed.error());
    }
  }
  if (auto s = commit(); !s) {
    restore();
    reload();
    return s;
  }
  restore();
  afterWrite();
  auto s = refreshOldest();
  publishGauges();
  return s;
}

base::Result<uint64_t> Store::DropExpired() {
  base::MutexLock lock(mu_);
  const auto cutOff = clock_.SystemNow() - options_.maxAge;
  if (!oldestAt_ || *oldestAt_ >= cutOff) return 0;
  if (auto s = db_->Exec("BEGIN IMMEDIATE"); !s) return base::Fail(s.error());
  deleteExpired_.Bind(1, toMillis(cutOff));
  auto dropped = deleteReturning(deleteExpired_);
  if (!dropped) {
    rollback();
    return base::Fail(dropped.error());
  }
  if (auto s = commit(); !s) return base::Fail(s.error());
  afterWrite();
  if (auto s = refreshOldest(); !s) return base::Fail(s.error());
  noteDropped(kDroppedExpired, *dropped);
  publishGauges();
  return *dropped;
}

void Store::DeferSync() {
  base::MutexLock lock(mu_);
  if (syncDeferred_) return;
  syncDeferred_ = true;
  if (auto s = db_->Exec("PRAGMA synchronous=NORMAL"); !s) {
    logging::WithError(s.error()).Warning("outbox: cannot defer the sync");
  }
}

void Store::CountRejected() {
  base::MutexLock lock(mu_);
  noteDropped(kDroppedRejected, 1);
}

void Store::afterWrite() {
  if (messages_ == 0) {
    // Nothing stored: the file gives its free pages back and the log is
    // emptied, so that an idle outbox takes a few pages only.
    (void)db_->Exec("PRAGMA incremental_vacuum");
  } else if (db_->walFrames() <= (syncDeferred_ ? kDeferredCheckpointFrames : kCheckpointFrames)) {
    return;
  }
  int logFrames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                           &logFrames, &copied);
  if (rc != SQLITE_OK) {
    logging::WithError(db_->LastError("checkpoint")).Warning("outbox: checkpoint failed");
  }
}

base::Status Store::refreshOldest() {
  auto row = oldestTime_.Step();
  if (!row) return base::Fail(row.error());
  oldestAt_.reset();
  if (*row) oldestAt_ = fromMillis(oldestTime_.Int(0));
  oldestTime_.Reset();
  return {};
}

void Store::noteDropped(std::string_view reason, uint64_t count) {
  if (count == 0) return;
  if (reason == kDroppedFull) droppedFull_ += count;
  if (reason == kDroppedExpired) droppedExpired_ += count;
  if (reason == kDroppedRejected) droppedRejected_ += count;
  metrics::RecordOutboxDropped(reason, count);
  auto it = dropLog_.try_emplace(std::string(reason)).first;
  DropLog& log = it->second;
  log.unlogged += count;
  const auto now = clock_.SteadyNow();
  if (log.lastLine && now - *log.lastLine < kDropLogInterval) return;
  log.lastLine = now;
  logging::WithField("reason", std::string(reason))
      .WithField("dropped", static_cast<int64_t>(log.unlogged))
      .Warning("outbox: dropped messages");
  log.unlogged = 0;
}

void Store::publishGauges() const { metrics::RecordOutboxSize(messages_, bytes_); }

bool Store::Holds(const std::string& address) const {
  base::MutexLock lock(mu_);
  return perAddress_.contains(address);
}

bool Store::Empty() const {
  base::MutexLock lock(mu_);
  return messages_ == 0;
}

StoreStats Store::Stats() const {
  base::MutexLock lock(mu_);
  return {messages_, bytes_, oldestAt_, droppedFull_, droppedExpired_, droppedRejected_};
}

}  // namespace outbox
