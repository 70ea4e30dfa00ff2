// Database and Statement: the project's one SQLite wrapper (the outbox's
// store and the open-event store), with errors as values and handles closed
// by their owners.
//
// A Database owns one connection; a Statement owns one prepared statement of
// it and must not outlive it. Neither is thread-safe: each owner serialises
// every use under its own lock. Tests reach the storage errors through the
// fault-injecting file layer of libs/sqlite/testing/fault_vfs.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), lastCode_(other.lastCode_) {
    other.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the 1-based parameter `index`.
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindBlob(int index, std::span<const char> bytes);
  Statement& BindNull(int index);
  // One step: true while a row is ready, false when done. Resets the
  // statement (and its bindings) when done or failed.
  base::Result<bool> Step();
  // Steps until done.
  base::Status Run();
  // Resets the statement for another run with new bindings.
  void Reset();
  // The primary result code of the last Step (SQLITE_FULL when the database
  // reached its page limit).
  int lastCode() const { return lastCode_; }

  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::span<const char> Blob(int column) const;
  bool IsNull(int column) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
  int lastCode_ = 0;
};

class Database {
 public:
  struct Options {
    // The owner checkpoints the log itself (from walFrames() after each
    // commit) instead of SQLite's automatic checkpoint.
    bool ownCheckpoints = false;
    // Creates the file when it does not exist (else the open fails).
    bool create = true;
    // The close leaves the write-ahead log as it is (no checkpoint into the
    // file): for a look at a file that must keep its bytes.
    bool keepLogOnClose = false;
  };
  // Opens (creating) the database file at `path`.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path, Options options);
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path) {
    return Open(path, Options{});
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that return no rows of interest.
  base::Status Exec(const std::string& sql);
  base::Result<Statement> Prepare(std::string_view sql);
  // The single integer a query such as "PRAGMA page_count" returns.
  base::Result<int64_t> QueryInt(const std::string& sql);
  // The primary result code of the connection's last failed call
  // (SQLITE_BUSY while another connection holds the file, SQLITE_CORRUPT or
  // SQLITE_NOTADB for a damaged one).
  int LastCode() const;
  // The error of the last failed call, with `what` as its context.
  base::Error LastError(std::string_view what) const;
  // Frames in the write-ahead log after the last commit (ownCheckpoints).
  int walFrames() const { return walFrames_; }
  sqlite3* handle() { return db_; }

 private:
  Database(sqlite3* db, bool ownCheckpoints);
  sqlite3* db_ = nullptr;
  int walFrames_ = 0;
};

}  // namespace sqlite
