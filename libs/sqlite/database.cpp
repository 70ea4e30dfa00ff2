/*
 * Wraps the SQLite C API so that failures come back as base::Result or base::Status values and
 * destructors release the handles. Open yields a connection, Prepare compiles SQL on it into a
 * Statement, and binds followed by Step or Run execute that. Step resets the statement when it
 * finishes or fails, so it can be bound and run again at once; a caller that stops while a row is
 * ready has to call Reset itself.
 */
#include "libs/sqlite/database.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace sqlite {

// The old handle is finalized before the new one is taken, and `other` is left null so that its
// destructor has nothing to finalize.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    lastCode_ = other.lastCode_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point at a
  // temporary.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::BindBlob(int index, std::span<const char> bytes) {
  // A zero-length blob binds as an empty blob, not as NULL.
  static constexpr char kEmpty = 0;
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
  return *this;
}

base::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  lastCode_ = rc & 0xff;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    Reset();
    return false;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Formatted before Reset, because the message belongs to the connection and later calls may
  // overwrite it.
  auto error = base::Error::New(fmt::format("sqlite: {} ({})", sqlite3_errmsg(db), rc));
  Reset();
  return base::Fail(error);
}

base::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  // The result only repeats a failure that Step has already reported. Bindings survive
  // sqlite3_reset, hence the separate clear.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  // Text before size: this call may convert the value, and the size must be that of the converted
  // form. NULL gives an empty string.
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
              : std::string();
}

// The span points into SQLite's memory and is valid until the next Step, Reset or conversion of
// the column. NULL and a zero-length blob both come back empty.
std::span<const char> Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!data) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

namespace {

// Called after each commit in WAL mode; a result other than SQLITE_OK would surface as an error of
// the committing statement.
int onWalCommit(void* arg, sqlite3*, const char*, int frames) {
  *static_cast<int*>(arg) = frames;
  return SQLITE_OK;
}

}  // namespace

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& path, Options options) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto error = base::Error::New(
        fmt::format("sqlite: cannot open {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory"));
    // A failed open usually still yields a handle that must be closed; closing null does nothing.
    sqlite3_close(db);
    return base::Fail(error);
  }
  sqlite3_extended_result_codes(db, 0);
  if (options.keepLogOnClose) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return std::unique_ptr<Database>(new Database(db, options.ownCheckpoints));
}

Database::Database(sqlite3* db, bool ownCheckpoints) : db_(db) {
  // Replaces the automatic checkpoint: the owner checkpoints itself, from
  // the size the log has after each commit.
  if (ownCheckpoints) sqlite3_wal_hook(db_, onWalCommit, &walFrames_);
}

// sqlite3_close refuses with SQLITE_BUSY while a statement is not finalized, so the connection's
// statements must be destroyed first.
Database::~Database() { sqlite3_close(db_); }

base::Status Database::Exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  auto error = base::Error::New(
      fmt::format("sqlite: {}: {} ({})", sql, message ? message : sqlite3_errstr(rc), rc));
  sqlite3_free(message);
  return base::Fail(error);
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Fail(LastError(sql));
  return Statement(stmt);
}

base::Result<int64_t> Database::QueryInt(const std::string& sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(fmt::format("sqlite: {}: no row", sql));
  // Read before the Reset, which ends the row. A text result is converted to an integer.
  const int64_t value = stmt->Int(0);
  stmt->Reset();
  return value;
}

int Database::LastCode() const { return sqlite3_errcode(db_) & 0xff; }

base::Error Database::LastError(std::string_view what) const {
  return base::Error::New(
      fmt::format("sqlite: {}: {} ({})", what, sqlite3_errmsg(db_), sqlite3_errcode(db_)));
}

}  // namespace sqlite
