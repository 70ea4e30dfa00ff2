/*
 * Judges an outbox database by a trial open and renames a damaged one out of the way. CheckStore
 * passes one StoreCheck by value through lookAt, which opens, locks and checks the database and
 * fills in state and problem; a SQLite call that fails there goes to verdict, which turns the
 * result code into a state. A failure to open or read thus comes back as a state, not as an error.
 * SetStoreAside does not look at the content: the caller decides from the state whether to call
 * it.
 */
#include "libs/outbox/store_check.h"

#include <sqlite3.h>
#include <time.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "libs/outbox/store.h"
#include "libs/sqlite/database.h"

namespace outbox {
namespace {

bool damagedCode(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Reads the connection's last result code, so it must run right after the failed call, before
// another call on `db` replaces the code. Codes that mean neither damage nor a lock give
// kUnreadable, so an I/O or permission error does not condemn a file that may be intact.
StoreCheck verdict(const sqlite::Database& db, StoreCheck check, const base::Error& error) {
  const int code = db.LastCode();
  check.problem = error.Text();
  if (damagedCode(code)) {
    check.state = StoreCheck::State::kDamaged;
  } else if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    check.state = StoreCheck::State::kInUse;
    check.problem = "in use by another process";
  } else {
    check.state = StoreCheck::State::kUnreadable;
  }
  return check;
}

StoreCheck lookAt(StoreCheck check);

std::string utcStamp(base::Clock::SystemTime now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 on the 18th at 10:45:00 give
  // 20261218T104500Z.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string StoreCheck::Text() const {
  switch (state) {
    case State::kNone:
      return fmt::format("outbox store {}: none yet, a new one is made at the start", path);
    case State::kHealthy: return fmt::format("outbox store {}: ok", path);
    case State::kDamaged:
      return fmt::format(
          "outbox store {}: damaged ({}); the start sets it aside and uses a new one", path,
          problem);
    case State::kInUse: return fmt::format("outbox store {}: {}", path, problem);
    case State::kUnreadable:
      return fmt::format("outbox store {}: cannot be opened: {}", path, problem);
  }
  return path;
}

StoreCheck CheckStore(const std::string& directory) {
  StoreCheck check;
  check.path = (std::filesystem::path(directory) / kDatabaseFile).string();
  std::error_code ec;
  if (!std::filesystem::exists(check.path, ec)) return check;
  // An empty log the look itself made goes with it.
  const std::string log = check.path + "-wal";
  // Noted before the open, since afterwards a log that was already there could not be told from
  // one the look made.
  const bool hadLog = std::filesystem::exists(log, ec);
  check = lookAt(std::move(check));
  // lookAt has closed its connection by now. A log with content stays, as it may hold commits not
  // yet in the database file.
  if (!hadLog && std::filesystem::exists(log, ec) && std::filesystem::file_size(log, ec) == 0) {
    std::filesystem::remove(log, ec);
  }
  return check;
}

namespace {

StoreCheck lookAt(StoreCheck check) {
  // The look leaves the file and its log as they are: a damaged store is
  // set aside with every byte.
  auto opened = sqlite::Database::Open(check.path, {.create = false, .keepLogOnClose = true});
  // Without a connection there is no result code for verdict to sort.
  if (!opened) {
    check.state = StoreCheck::State::kUnreadable;
    check.problem = opened.error().Text();
    return check;
  }
  sqlite::Database& db = **opened;
  // The same lock the store takes: a store another process holds is in
  // use, not damaged.
  if (auto s = db.Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE"); !s) {
    return verdict(db, check, s.error());
  }
  auto quick = db.Prepare("PRAGMA quick_check");
  if (!quick) return verdict(db, check, quick.error());
  auto row = quick->Step();
  if (!row) return verdict(db, check, row.error());
  // The first row is enough: a sound database gives the single row "ok", a faulty one a
  // description of a fault.
  const std::string result = *row ? quick->Text(0) : "no result";
  quick->Reset();
  (void)db.Exec("ROLLBACK");
  if (result == "ok") {
    check.state = StoreCheck::State::kHealthy;
  } else {
    // quick_check reports such faults as rows, not as a failed step, so verdict never sees them.
    check.state = StoreCheck::State::kDamaged;
    check.problem = fmt::format("quick_check: {}", result);
  }
  return check;
}

}  // namespace

base::Result<std::string> SetStoreAside(const std::string& path, base::Clock::SystemTime now) {
  std::string aside = path + ".damaged-" + utcStamp(now);
  std::error_code ec;
  // The stamp counts whole seconds, so a second move within one second gets "-1" after it, the
  // next "-2".
  for (int n = 1; std::filesystem::exists(aside, ec); ++n) {
    aside = fmt::format("{}.damaged-{}-{}", path, utcStamp(now), n);
  }
  // The log files first: a store moved without its log would lose it.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!std::filesystem::exists(path + suffix, ec)) continue;
    // SQLite looks for the log under the database's name plus "-wal", so the suffix goes after the
    // whole new name and the moved store still opens with its log.
    std::filesystem::rename(path + suffix, aside + suffix, ec);
    if (ec) {
      return base::Fail(
          fmt::format("outbox: cannot move {} aside: {}", path + suffix, ec.message()));
    }
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) return base::Fail(fmt::format("outbox: cannot move {} aside: {}", path, ec.message()));
  return aside;
}

}  // namespace outbox
