/*
 * Reads and writes one SQLite table of events. Open sets up the connection and the table and
 * prepares the change statements, which Insert, SetPendingClose and Delete then bind and pass to
 * run. LoadAll reads the table back into a map with a statement of its own. An event enters its
 * column through EncodeStatus and returns through DecodeStatus, so the two must agree on the JSON
 * keys. The change statements are shared between calls, so calls must not overlap.
 */
#include "internal/events/eventstore/events_database.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace eventstore {

namespace {

// IF NOT EXISTS lets the same text run at each open, but it leaves an existing table as it is: a
// column added here would not reach files already created.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS open_events ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " event TEXT NOT NULL,"
    " pending_close TEXT)";

}  // namespace

base::Result<std::unique_ptr<EventsDatabase>> EventsDatabase::Open(const std::string& path) {
  auto opened = sqlite::Database::Open(path);
  if (!opened) return base::Fail(base::Wrap("cannot open the event store", opened.error()));
  std::unique_ptr<EventsDatabase> self(new EventsDatabase(std::move(*opened)));
  sqlite::Database& db = *self->db_;
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(fmt::format("cannot open the event store {}", path), e));
  };
  // WAL keeps a reader and the writer apart and makes each commit one
  // append; FULL syncs the log at every commit, so a change survives a power
  // cut once the call returned.
  sqlite3_busy_timeout(db.handle(), 5000);
  auto mode = db.Prepare("PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  auto row = mode->Step();
  if (!row) return fail(row.error());
  const std::string journal = *row ? mode->Text(0) : "unknown";
  mode->Reset();
  // SQLite reports the mode in effect as a row, and a switch it could not make may show there as
  // another name rather than as an error.
  if (journal != "wal") {
    return base::Fail(fmt::format("cannot open the event store {}: journal mode {} instead of wal",
                                  path, journal));
  }
  // The log is folded into the file every 64 pages and cut back to 256 KiB
  // after that, so that the store takes little room beside the outbox.
  for (const char* sql : {"PRAGMA synchronous=FULL", "PRAGMA wal_autocheckpoint=64",
                          "PRAGMA journal_size_limit=262144", kSchema}) {
    if (auto s = db.Exec(sql); !s) return fail(s.error());
  }
  struct {
    sqlite::Statement& statement;
    const char* sql;
  } prepared[] = {
      {self->insert_, "INSERT INTO open_events (id, event, pending_close) VALUES (?1, ?2, NULL)"},
      {self->setPending_, "UPDATE open_events SET pending_close = ?2 WHERE id = ?1"},
      {self->delete_, "DELETE FROM open_events WHERE id = ?1"},
  };
  // Preparing comes after the schema because SQLite resolves table names when it compiles a
  // statement, and a new file has no open_events before that.
  for (auto& p : prepared) {
    auto statement = db.Prepare(p.sql);
    if (!statement) return fail(statement.error());
    p.statement = std::move(*statement);
  }
  return self;
}

EventsDatabase::EventsDatabase(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

// The statements go before the connection, as SQLite completes a close only once they are
// finalized.
EventsDatabase::~EventsDatabase() {
  insert_ = {};
  setPending_ = {};
  delete_ = {};
  db_.reset();
}

// In WAL mode NORMAL skips the sync per commit but keeps it at a checkpoint, so a commit that
// brings the log to 64 pages may still wait for the disk. The setting belongs to the connection,
// and the next Open starts at FULL again.
base::Status EventsDatabase::DeferSync() { return db_->Exec("PRAGMA synchronous=NORMAL"); }

int EventsDatabase::TEST_SyncMode() {
  auto mode = db_->QueryInt("PRAGMA synchronous");
  return mode ? static_cast<int>(*mode) : -1;
}

base::Status EventsDatabase::run(sqlite::Statement& statement) {
  if (auto s = statement.Run(); !s) return base::Fail(base::Wrap("event store", s.error()));
  return {};
}

base::Result<std::unordered_map<std::string, StoredEvent>> EventsDatabase::LoadAll() {
  auto select = db_->Prepare("SELECT id, event, pending_close FROM open_events");
  if (!select) return base::Fail(base::Wrap("reading the event store", select.error()));
  std::unordered_map<std::string, StoredEvent> events;
  for (;;) {
    auto row = select->Step();
    if (!row) return base::Fail(base::Wrap("reading the event store", row.error()));
    if (!*row) break;
    std::string id = select->Text(0);
    auto event = DecodeStatus(select->Text(1));
    // One undecodable row fails the whole load, so an open event is not dropped silently.
    if (!event) {
      return base::Fail(
          base::Wrap(fmt::format("reading the event store: event {}", id), event.error()));
    }
    std::optional<std::string> pending;
    // NULL stays nullopt, because an empty string would read as a pending close.
    if (!select->IsNull(2)) pending = select->Text(2);
    events.insert_or_assign(std::move(id), StoredEvent{std::move(*event), std::move(pending)});
  }
  return events;
}

base::Status EventsDatabase::Insert(const std::string& id, const vendor::Status& event) {
  return run(insert_.Bind(1, id).Bind(2, EncodeStatus(event)));
}

// An id without a row is no error to SQLite: the update matches nothing and succeeds, which is why
// EventStore checks its map first.
base::Status EventsDatabase::SetPendingClose(const std::string& id,
                                             const std::optional<std::string>& closeTime) {
  setPending_.Bind(1, id);
  if (closeTime) {
    setPending_.Bind(2, *closeTime);
  } else {
    // SQLite keeps bindings across a reset, so NULL is bound explicitly lest an earlier call's
    // time be written.
    setPending_.BindNull(2);
  }
  return run(setPending_);
}

base::Status EventsDatabase::Delete(const std::string& id) { return run(delete_.Bind(1, id)); }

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

// Strict about the outer shape and lenient inside: text that does not parse gives a discarded
// value, which is no object and fails, while a missing or non-string field becomes empty text. For
// example {"id":"5","lv":2} decodes to Id "5" and an empty Lv.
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
      // In this JSON library find on a value that is not an object returns end(), so an element
      // such as 5 yields an entry with an empty Id and no data, not an error.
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
