// The store's writes: appends, the drops of a full or an expired store,
// the removal of what was sent, and what a failed write leaves behind.
#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/metrics/record.h"
#include "libs/outbox/record.h"
#include "libs/outbox/store.h"
#include "libs/outbox/store_internal.h"

namespace outbox {
namespace {

// The log is checkpointed (and truncated) once a commit leaves more frames
// than this in it: 32 pages, 128 KiB; 128 pages once the sync is deferred,
// since each checkpoint syncs. With a message of at most 256 KiB the log
// stays below 1 MiB.
constexpr int kCheckpointFrames = 32;
constexpr int kDeferredCheckpointFrames = 128;
// At most one log line per drop reason in this time.
constexpr auto kDropLogInterval = std::chrono::seconds(10);

}  // namespace

// The messages one statement deleted, by kind.
struct Store::Dropped {
  KindCounts counts{};
  uint64_t total() const {
    uint64_t sum = 0;
    for (uint64_t c : counts) sum += c;
    return sum;
  }
};

base::Status Store::begin() { return db_->Exec("BEGIN IMMEDIATE"); }

base::Status Store::commit() {
  if (auto s = db_->Exec("COMMIT"); !s) {
    rollback();
    return s;
  }
  return {};
}

void Store::rollback() {
  // SQLite ends the transaction itself on some errors, and failed() may follow a commit() that has
  // already rolled back; a ROLLBACK without a transaction is an error.
  if (!sqlite3_get_autocommit(db_->handle())) (void)db_->Exec("ROLLBACK");
}

// The way out for a write that the database refused. The rollback comes first, so that the counts
// are reloaded from what is really stored; deleteReturning may have lowered them for rows that are
// now back.
base::Error Store::failed(base::Error error) {
  rollback();
  reloadCounts();
  setWritable(false);
  return error;
}

void Store::setWritable(bool writable) {
  // Successful writes call this each time, so only a change is logged and reported. Append, Remove
  // and DropExpired hold mu_ while the observer runs, so it must not call a method that takes mu_.
  if (writable_ == writable) return;
  writable_ = writable;
  if (writable) {
    logging::Info("outbox: the store {} can be written again", path_);
  } else {
    logging::Error("outbox: the store {} cannot be written", path_);
  }
  metrics::RecordOutboxWritable(writable);
  if (writableObserver_) writableObserver_(writable);
}

// Tries the insert in a transaction of its own. When the database is full, it rolls back, drops
// stored messages in a second transaction and tries again. Each further round has dropped at least
// one message, so the loop ends at the latest when nothing is left to drop.
base::Status Store::Append(const Outgoing& message) {
  auto record = ToRecord(message);
  if (!record) return base::Fail(record.error());
  // Refused without failed(): the fault lies with the message, and the store still counts as
  // writable.
  if (record->body.size() > maxMessageBytes_) {
    return base::Fail(fmt::format("outbox: a message of {} bytes for {} exceeds the limit of {}",
                                  record->body.size(), message.address, maxMessageBytes_));
  }
  const Kind kind = ParseKind(record->kind).value_or(Kind::kMeasurements);
  base::MutexLock lock(mu_);
  const auto wall = clock_.SystemNow();
  for (;;) {
    const int64_t stored = elapsedMs();
    // Expiry is counted in elapsed time, not wall time. Stored at 1'000 with a ttl of 72 hours and
    // a maxAge of 3 hours, the message expires at 1'000 + 10'800'000 = 10'801'000.
    const int64_t expires = stored + internal::LifetimeMs(record->ttlMs, options_.maxAge);
    if (auto s = begin(); !s) return base::Fail(failed(s.error()));
    insert_.Bind(1, internal::ToMillis(wall))
        .Bind(2, record->address)
        .Bind(3, record->linkName)
        .Bind(4, record->capabilities)
        .Bind(5, record->sourceDurability)
        .Bind(6, record->targetDurability)
        .Bind(7, record->sections)
        .BindBlob(8, record->body)
        .Bind(9, record->kind)
        .Bind(10, stored)
        .Bind(11, record->ttlMs)
        .Bind(12, expires);
    // The elapsed time needs no write of its own: the newest message's
    // storage time carries it across a crash, and the close keeps it.
    auto inserted = insert_.Run();
    if (inserted) {
      if (auto s = commit(); !s) return base::Fail(failed(s.error()));
      ++messages_;
      bytes_ += record->body.size();
      ++perAddress_[record->address];
      ++perKind_[KindIndex(kind)];
      // The new message is the oldest only in an empty store, but its ttl can make it the first to
      // expire, hence the minimum below.
      if (!oldestAt_) {
        oldestAt_ = wall;
        oldestElapsedMs_ = stored;
      }
      nextExpiryMs_ = std::min(nextExpiryMs_.value_or(expires), expires);
      setWritable(true);
      afterWrite();
      publishGauges();
      return {};
    }
    const bool full = insert_.lastCode() == SQLITE_FULL;
    // dropForRoom begins its own transaction, so this one has to be closed before.
    rollback();
    if (!full) {
      return base::Fail(failed(base::Wrap("outbox: cannot store a message", inserted.error())));
    }
    if (messages_ == 0) {
      return base::Fail(failed(base::Wrap("outbox: full with nothing to drop", inserted.error())));
    }
    // Frees about the new message's size, and a little more so that the next
    // few appends need no drop of their own.
    const uint64_t average = std::max<uint64_t>(bytes_ / messages_, 1);
    // With 80 messages of 10'000 bytes stored and a new one as large, this is (10'000 + 16'384) /
    // 10'000 + 1 = 3 messages.
    const uint64_t want = (record->body.size() + internal::kPageSize * 4) / average + 1;
    auto dropped = dropForRoom(static_cast<size_t>(std::min<uint64_t>(want, messages_)));
    if (!dropped) return base::Fail(dropped.error());
    if (*dropped == 0) {
      return base::Fail(
          failed(base::Wrap("outbox: full and nothing could be dropped", inserted.error())));
    }
  }
}

// Uses up one kind before it goes on to the next in kDropOrder: with a count of 5, two messages of
// the first kind and ten of the second, it asks for two and then three. Returns the number
// deleted, which can be below count.
base::Result<uint64_t> Store::dropForRoom(size_t count) {
  if (count == 0) return 0;
  if (auto s = begin(); !s) return base::Fail(failed(s.error()));
  Dropped dropped;
  for (Kind kind : kDropOrder) {
    const uint64_t left = count - std::min<uint64_t>(count, dropped.total());
    if (left == 0) break;
    if (perKind_[KindIndex(kind)] == 0) continue;
    deleteOfKind_.Bind(1, KindName(kind)).Bind(2, static_cast<int64_t>(left));
    if (auto s = deleteReturning(deleteOfKind_, dropped); !s) {
      return base::Fail(failed(s.error()));
    }
  }
  if (auto s = commit(); !s) return base::Fail(failed(s.error()));
  setWritable(true);
  afterWrite();
  if (auto s = refreshBounds(); !s) return base::Fail(s.error());
  noteDropped(kDroppedFull, dropped);
  publishGauges();
  return dropped.total();
}

// Steps a deleting statement to its end; each row is a deleted message with its kind, address and
// size in columns 0 to 2. The counts fall before the commit, so a caller that meets an error has
// to go through failed().
base::Status Store::deleteReturning(sqlite::Statement& stmt, Dropped& dropped) {
  for (;;) {
    auto row = stmt.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
    const Kind kind = ParseKind(stmt.Text(0)).value_or(Kind::kMeasurements);
    ++dropped.counts[KindIndex(kind)];
    if (perKind_[KindIndex(kind)] > 0) --perKind_[KindIndex(kind)];
    const std::string address = stmt.Text(1);
    bytes_ -= std::min<uint64_t>(bytes_, static_cast<uint64_t>(stmt.Int(2)));
    if (messages_ > 0) --messages_;
    if (auto it = perAddress_.find(address); it != perAddress_.end()) {
      if (--it->second == 0) perAddress_.erase(it);
    }
  }
}

base::Status Store::shrinkToBudget() {
  // A budget lowered since the file was written: drop in the drop order
  // until the pages in use fit, then give the free pages back.
  const int64_t limit = options_.maxBytes / internal::kPageSize;
  for (;;) {
    auto pages = db_->QueryInt("PRAGMA page_count");
    auto free = db_->QueryInt("PRAGMA freelist_count");
    if (!pages || !free) return base::Fail(!pages ? pages.error() : free.error());
    if (*pages <= limit) return {};
    // Deleted rows leave free pages in the file, so page_count does not fall until the vacuum.
    // With a limit of 256, 700 pages of which 460 are free are 240 in use: time to vacuum rather
    // than drop more.
    if (*pages - *free <= limit || messages_ == 0) {
      if (auto s = db_->Exec("PRAGMA incremental_vacuum"); !s) return s;
      afterWrite();
      return {};
    }
    // 300 messages lose 37 in the first round; the minimum of one keeps the loop moving below
    // eight.
    auto dropped = dropForRoom(std::max<size_t>(messages_ / 8, 1));
    if (!dropped) return base::Fail(dropped.error());
    if (*dropped == 0) return base::Fail("outbox: over its budget and nothing could be dropped");
  }
}

// The byte bound is checked before each step, so the message that crosses it is still returned,
// and one larger than the bound cannot get stuck. Records that do not read back count towards both
// bounds, so the result can be short while more is stored.
base::Result<std::vector<StoredMessage>> Store::Oldest(size_t limit, size_t maxBytes, Decode decode,
                                                       const std::optional<std::string>& address) {
  base::MutexLock lock(mu_);
  std::vector<StoredMessage> out;
  std::vector<int64_t> broken;
  sqlite::Statement& stmt = address ? oldestOf_ : oldest_;
  stmt.Bind(1, static_cast<int64_t>(limit));
  if (address) stmt.Bind(2, *address);
  size_t bytes = 0;
  for (;;) {
    if (bytes >= maxBytes) {
      // A SELECT left halfway would keep its read transaction open, and its parameters could not
      // be bound again.
      stmt.Reset();
      break;
    }
    auto row = stmt.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    Record record = internal::ReadRecord(stmt, 2);
    bytes += record.body.size();
    const auto kind = ParseKind(stmt.Text(9));
    auto message = FromRecord(std::move(record), decode);
    if (!message || !kind) {
      logging::WithError(message ? base::Error::New("unknown kind") : message.error())
          .Error("outbox: dropping a stored message that does not read back");
      broken.push_back(stmt.Int(0));
      continue;
    }
    out.push_back({stmt.Int(0), internal::FromMillis(stmt.Int(1)), *kind, std::move(*message)});
  }
  if (auto s = removeLocked(broken, kDroppedDamaged); !s) return base::Fail(s.error());
  return out;
}

base::Status Store::Remove(std::span<const int64_t> ids) {
  base::MutexLock lock(mu_);
  return removeLocked(ids);
}

base::Status Store::removeLocked(std::span<const int64_t> ids, std::string_view reason) {
  if (ids.empty()) return {};
  // A deletion need not wait for the disk: lost in a power cut, it only
  // sends a message again, with its sequence, which the shore drops.
  const bool relax = !syncDeferred_;
  // SQLite does not change this setting inside a transaction, so it is set before begin() and
  // restored after the commit. With the sync deferred it is NORMAL already and must stay so.
  if (relax) (void)db_->Exec("PRAGMA synchronous=NORMAL");
  auto restore = [&]() REQUIRES(mu_) {
    if (relax) (void)db_->Exec("PRAGMA synchronous=FULL");
  };
  auto fail = [&](const base::Error& error) REQUIRES(mu_) {
    // Rolls back before restoring the setting, for the same reason.
    base::Error e = failed(error);
    restore();
    return base::Fail(e);
  };
  if (auto s = begin(); !s) return fail(s.error());
  Dropped removed;
  for (int64_t id : ids) {
    deleteOne_.Bind(1, id);
    if (auto s = deleteReturning(deleteOne_, removed); !s) return fail(s.error());
  }
  if (auto s = commit(); !s) return fail(s.error());
  restore();
  setWritable(true);
  afterWrite();
  // The deletion is committed by now, so an error here is returned only after the drops and gauges
  // are recorded.
  auto s = refreshBounds();
  if (!reason.empty()) noteDropped(reason, removed);
  publishGauges();
  return s;
}

base::Result<uint64_t> Store::DropExpired() {
  base::MutexLock lock(mu_);
  const int64_t now = elapsedMs();
  if (!nextExpiryMs_ || *nextExpiryMs_ > now) return 0;
  if (auto s = begin(); !s) return base::Fail(failed(s.error()));
  deleteExpired_.Bind(1, now);
  Dropped dropped;
  if (auto s = deleteReturning(deleteExpired_, dropped); !s) return base::Fail(failed(s.error()));
  // The newest message carries the elapsed time across a crash, and it may be among those deleted,
  // so the time is saved in the same transaction.
  if (auto s = saveElapsed(); !s) return base::Fail(failed(s.error()));
  if (auto s = commit(); !s) return base::Fail(failed(s.error()));
  setWritable(true);
  afterWrite();
  if (auto s = refreshBounds(); !s) return base::Fail(s.error());
  noteDropped(kDroppedExpired, dropped);
  publishGauges();
  return dropped.total();
}

void Store::DeferSync() {
  base::MutexLock lock(mu_);
  if (syncDeferred_) return;
  syncDeferred_ = true;
  if (auto s = db_->Exec("PRAGMA synchronous=NORMAL"); !s) {
    logging::WithError(s.error()).Warning("outbox: cannot defer the sync");
  }
}

// A rejected message goes through noteDropped for its counter, metric and log line; messages_ and
// bytes_ stay as they are.
void Store::CountRejected(Kind kind) {
  base::MutexLock lock(mu_);
  Dropped dropped;
  dropped.counts[KindIndex(kind)] = 1;
  noteDropped(kDroppedRejected, dropped);
}

// Has to follow the commit, as SQLite refuses a checkpoint while this connection is writing. A
// failed checkpoint is only logged: what was committed stands, and a later write tries again.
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

void Store::noteDropped(std::string_view reason, const Dropped& dropped) {
  const uint64_t count = dropped.total();
  if (count == 0) return;
  if (reason == kDroppedFull) droppedFull_ += count;
  if (reason == kDroppedExpired) droppedExpired_ += count;
  if (reason == kDroppedRejected) droppedRejected_ += count;
  if (reason == kDroppedDamaged) droppedDamaged_ += count;
  for (Kind kind : kDropOrder) {
    if (const uint64_t n = dropped.counts[KindIndex(kind)]; n > 0) {
      metrics::RecordOutboxDropped(reason, KindName(kind), n);
    }
  }
  auto it = dropLog_.try_emplace(std::string(reason)).first;
  DropLog& log = it->second;
  // Three drops at 0 s are logged at once, two at 4 s and five at 9 s are only added up, and one
  // at 12 s logs 8.
  log.unlogged += count;
  const auto now = clock_.SteadyNow();
  if (log.lastLine && now - *log.lastLine < kDropLogInterval) return;
  log.lastLine = now;
  logging::WithField("reason", std::string(reason))
      .WithField("dropped", static_cast<int64_t>(log.unlogged))
      .Warning("outbox: dropped messages");
  log.unlogged = 0;
}

}  // namespace outbox
