#include "internal/events/eventstore/events_database.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

namespace eventstore {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS open_events ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " event TEXT NOT NULL,"
    " pending_close TEXT)";

}  // namespace

// A prepared statement, finalised with its owner.
struct EventsDatabase::Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

base::Result<std::unique_ptr<EventsDatabase>> EventsDatabase::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Fail(fmt::format("cannot open the event store {}: {}", path, text));
  }
  std::unique_ptr<EventsDatabase> self(new EventsDatabase(db));
  // WAL keeps a reader and the writer apart and makes each commit one
  // append; FULL syncs the log at every commit, so a change survives a power
  // cut once the call returned.
  sqlite3_busy_timeout(db, 5000);
  {
    Statement mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode.handle, nullptr) != SQLITE_OK ||
        sqlite3_step(mode.handle) != SQLITE_ROW) {
      return base::Fail(self->error(fmt::format("cannot open the event store {}", path)));
    }
    const auto* journal = reinterpret_cast<const char*>(sqlite3_column_text(mode.handle, 0));
    if (journal == nullptr || std::string_view(journal) != "wal") {
      return base::Fail(
          fmt::format("cannot open the event store {}: journal mode {} instead of wal", path,
                      journal ? journal : "unknown"));
    }
  }
  // The log is folded into the file every 64 pages and cut back to 256 KiB
  // after that, so that the store takes little room beside the outbox.
  for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA wal_autocheckpoint=64",
                          "PRAGMA journal_size_limit=262144", kSchema}) {
    if (auto s = self->exec(sql); !s) {
      return base::Fail(base::Wrap(fmt::format("cannot open the event store {}", path), s.error()));
    }
  }
  struct {
    std::unique_ptr<Statement>& statement;
    const char* sql;
  } prepared[] = {
      {self->insert_, "INSERT INTO open_events (id, event, pending_close) VALUES (?1, ?2, NULL)"},
      {self->setPending_, "UPDATE open_events SET pending_close = ?2 WHERE id = ?1"},
      {self->delete_, "DELETE FROM open_events WHERE id = ?1"},
  };
  for (auto& p : prepared) {
    p.statement = std::make_unique<Statement>();
    if (sqlite3_prepare_v2(db, p.sql, -1, &p.statement->handle, nullptr) != SQLITE_OK) {
      return base::Fail(self->error(fmt::format("cannot open the event store {}", path)));
    }
  }
  return self;
}

EventsDatabase::EventsDatabase(sqlite3* db) : db_(db) {}

EventsDatabase::~EventsDatabase() {
  insert_.reset();
  setPending_.reset();
  delete_.reset();
  sqlite3_close_v2(db_);
}

base::Error EventsDatabase::error(std::string_view what) const {
  return base::Error::New(fmt::format("{}: {}", what, sqlite3_errmsg(db_)));
}

base::Status EventsDatabase::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return base::Fail(std::move(text));
  }
  return {};
}

base::Status EventsDatabase::DeferSync() { return exec("PRAGMA synchronous=NORMAL"); }

int EventsDatabase::TEST_SyncMode() {
  Statement query;
  if (sqlite3_prepare_v2(db_, "PRAGMA synchronous", -1, &query.handle, nullptr) != SQLITE_OK ||
      sqlite3_step(query.handle) != SQLITE_ROW) {
    return -1;
  }
  return sqlite3_column_int(query.handle, 0);
}

base::Status EventsDatabase::run(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  base::Status result;
  if (rc != SQLITE_DONE) result = base::Fail(error("event store"));
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return result;
}

base::Result<std::unordered_map<std::string, StoredEvent>> EventsDatabase::LoadAll() {
  Statement select;
  if (sqlite3_prepare_v2(db_, "SELECT id, event, pending_close FROM open_events", -1,
                         &select.handle, nullptr) != SQLITE_OK) {
    return base::Fail(error("reading the event store"));
  }
  std::unordered_map<std::string, StoredEvent> events;
  int rc;
  while ((rc = sqlite3_step(select.handle)) == SQLITE_ROW) {
    auto text = [&](int column) -> std::optional<std::string> {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(select.handle, column));
      if (p == nullptr) return std::nullopt;
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(select.handle, column)));
    };
    std::string id = text(0).value_or("");
    auto event = DecodeStatus(text(1).value_or(""));
    if (!event) {
      return base::Fail(
          base::Wrap(fmt::format("reading the event store: event {}", id), event.error()));
    }
    events.insert_or_assign(std::move(id), StoredEvent{std::move(*event), text(2)});
  }
  if (rc != SQLITE_DONE) return base::Fail(error("reading the event store"));
  return events;
}

base::Status EventsDatabase::Insert(const std::string& id, const vendor::Status& event) {
  const std::string json = EncodeStatus(event);
  sqlite3_bind_text(insert_->handle, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_->handle, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
  return run(insert_->handle);
}

base::Status EventsDatabase::SetPendingClose(const std::string& id,
                                             const std::optional<std::string>& closeTime) {
  sqlite3_bind_text(setPending_->handle, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (closeTime) {
    sqlite3_bind_text(setPending_->handle, 2, closeTime->data(),
                      static_cast<int>(closeTime->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(setPending_->handle, 2);
  }
  return run(setPending_->handle);
}

base::Status EventsDatabase::Delete(const std::string& id) {
  sqlite3_bind_text(delete_->handle, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  return run(delete_->handle);
}

std::string EncodeStatus(const vendor::Status& status) {
  nlohmann::json envd = nlohmann::json::array();
  for (const auto& e : status.Envd) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& d : e.Data) {
      data.push_back({{"id", d.Id}, {"preval", d.Preval}, {"val", d.Val}, {"postval", d.Postval}});
    }
    envd.push_back({{"id", e.Id}, {"data", std::move(data)}});
  }
  const nlohmann::json j = {{"id", status.Id},   {"lv", status.Lv},        {"tp", status.Tp},
                            {"veh", status.Veh}, {"st", status.St},        {"fTs", status.Fts},
                            {"nb", status.Nb},   {"envd", std::move(envd)}};
  // The XML reader hands over UTF-8; "replace" only keeps a stray invalid
  // byte from failing the whole record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<vendor::Status> DecodeStatus(std::string_view json) {
  const nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr,
                                                 /*allow_exceptions=*/false);
  if (!j.is_object()) return base::Fail("not a stored event");
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  vendor::Status s;
  s.Id = text(j, "id");
  s.Lv = text(j, "lv");
  s.Tp = text(j, "tp");
  s.Veh = text(j, "veh");
  s.St = text(j, "st");
  s.Fts = text(j, "fTs");
  s.Nb = text(j, "nb");
  if (auto envd = j.find("envd"); envd != j.end() && envd->is_array()) {
    for (const auto& e : *envd) {
      vendor::Envd out;
      out.Id = text(e, "id");
      if (auto data = e.find("data"); data != e.end() && data->is_array()) {
        for (const auto& d : *data) {
          out.Data.push_back(
              {text(d, "id"), text(d, "preval"), text(d, "val"), text(d, "postval")});
        }
      }
      s.Envd.push_back(std::move(out));
    }
  }
  return s;
}

}  // namespace eventstore
