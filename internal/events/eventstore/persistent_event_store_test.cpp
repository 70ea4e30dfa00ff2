#include "internal/events/eventstore/persistent_event_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/sqlite/testing/fault_vfs.h"

namespace eventstore {
namespace {

namespace fs = std::filesystem;

vendor::Status Event(const std::string& id, size_t envdValues = 1) {
  vendor::Status s;
  s.Id = id;
  s.Lv = "2";
  s.Tp = "A";
  s.Veh = "1";
  s.St = "1";
  s.Fts = "2024-03-07T08:15:30.042Z";
  s.Nb = "7";
  vendor::Envd envd;
  envd.Id = "env-" + id;
  for (size_t i = 0; i < envdValues; ++i) {
    envd.Data.push_back({std::to_string(i), "<pre \"q\">", "Überhitzung " + id, "°C\n"});
  }
  s.Envd.push_back(envd);
  return s;
}

class PersistentEventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "event_store_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = (root_ / "outbox").string();  // created by the store
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<EventStore> open() {
    auto store = OpenPersistentEventStore(dir_);
    EXPECT_TRUE(store) << (store ? "" : store.error().Text());
    return store ? *store : nullptr;
  }
  static std::vector<std::string> sortedIds(const EventStore& store) {
    auto ids = store.ListEventIds();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(PersistentEventStoreTest, OpenEventsAndPendingClosesSurviveAReopen) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->ListEventIds().empty());
    ASSERT_TRUE(store->StoreEvent("17", Event("17")));
    ASSERT_TRUE(store->StoreEvent("0017", Event("0017", 3)));
    ASSERT_TRUE(store->StoreEvent("9", Event("9")));
    ASSERT_TRUE(store->MarkClosePending("0017", "2024-03-07T09:00:00Z"));
    ASSERT_TRUE(store->DeleteEventById("9"));
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "events.db-wal")) << "the file is in WAL mode";
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(sortedIds(*store), (std::vector<std::string>{"0017", "17"}));
  EXPECT_EQ(store->RetrieveEventById("0017"), Event("0017", 3)) << "every field, EnvD included";
  EXPECT_EQ(store->RetrieveEventById("17"), Event("17"));
  EXPECT_EQ(store->PendingClose("0017"), "2024-03-07T09:00:00Z");
  EXPECT_FALSE(store->PendingClose("17"));
  EXPECT_FALSE(store->ContainsEvent("9"));

  // Closed and opened anew: the new open has no pending close, after a
  // reopen too.
  ASSERT_TRUE(store->DeleteEventById("0017"));
  ASSERT_TRUE(store->StoreEvent("0017", Event("0017")));
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->PendingClose("0017"));
  EXPECT_EQ(store->RetrieveEventById("0017"), Event("0017"));
}

// A stop defers the sync of the changes that follow to the close: the
// file no longer flushes each commit, a change made after it still
// survives a process that ends without closing, and the next open syncs
// every commit again.
TEST_F(PersistentEventStoreTest, ADeferredSyncKeepsTheChangesOfAProcessThatDies) {
  { ASSERT_TRUE(open()); }  // the directory and file exist
  const std::string path = (fs::path(dir_) / kEventStoreFileName).string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = EventsDatabase::Open(path);
    if (!db || (*db)->TEST_SyncMode() != 2) ::_exit(2);
    if (!(*db)->DeferSync() || (*db)->TEST_SyncMode() != 1) ::_exit(3);
    if (!(*db)->Insert("after-the-stop", Event("after-the-stop"))) ::_exit(4);
    ::_exit(0);  // no close, no checkpoint
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: not FULL at open, 3: not deferred, 4: insert failed";

  auto db = EventsDatabase::Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->TEST_SyncMode(), 2);
  auto events = (*db)->LoadAll();
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_TRUE(events->contains("after-the-stop"));
  EXPECT_EQ(events->at("after-the-stop").event, Event("after-the-stop"));
}

// The store's room on disk follows the open events, not the number of
// changes: its log does not grow with every open and close.
TEST_F(PersistentEventStoreTest, ManyChangesLeaveASmallLog) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store->StoreEvent(std::to_string(i), Event(std::to_string(i), 60)));
    ASSERT_TRUE(store->DeleteEventById(std::to_string(i)));
  }
  EXPECT_LE(fs::file_size(fs::path(dir_) / "events.db-wal"), 512u * 1024u);
}

TEST_F(PersistentEventStoreTest, ErrorsLeaveTheStoreAndItsFileUnchanged) {
  auto store = open();
  ASSERT_TRUE(store);
  vendor::Status first = Event("5");
  ASSERT_TRUE(store->StoreEvent("5", first));
  vendor::Status second = Event("5");
  second.Fts = "later";
  struct Case {
    base::Status status;
    const char* want;
  } cases[] = {
      {store->StoreEvent("5", second), "duplicate keys not permitted"},
      {store->StoreEvent("", Event("")), "id must contain a valid identifier"},
      {store->DeleteEventById(""), "invalid id parameter"},
      {store->DeleteEventById("6"), "key doesn't exist"},
      {store->MarkClosePending("6", "2024-03-07T09:00:00Z"), "key doesn't exist"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.want;
    EXPECT_EQ(c.status.error().Text(), c.want);
  }
  EXPECT_FALSE(store->ContainsEvent(""));
  EXPECT_FALSE(store->RetrieveEventById(""));
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->ListEventIds(), std::vector<std::string>{"5"});
  EXPECT_EQ(store->RetrieveEventById("5"), first);
}

// A full disk or a failing device at each change (new event, pending
// close, delete): the change fails, the store and its file stay as they
// were, and the next change once the disk writes again succeeds.
TEST_F(PersistentEventStoreTest, AStorageErrorFailsTheChangeAndKeepsTheStoreAsItWas) {
  sqlite::testing::FaultVfs::Installed();  // under every database from here on
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& c : {Case{"full disk", SQLITE_FULL}, Case{"i/o error", SQLITE_IOERR_WRITE}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->StoreEvent("1", Event("1")));
    {
      sqlite::testing::ScopedFault fault(c.code, dir_);
      EXPECT_FALSE(store->StoreEvent("2", Event("2")));
      EXPECT_FALSE(store->MarkClosePending("1", "2024-03-07T09:00:00Z"));
      EXPECT_FALSE(store->DeleteEventById("1"));
    }
    EXPECT_EQ(store->ListEventIds(), std::vector<std::string>{"1"});
    EXPECT_FALSE(store->PendingClose("1"));
    ASSERT_TRUE(store->StoreEvent("3", Event("3")));
    store.reset();
    store = open();
    ASSERT_TRUE(store);
    auto ids = store->ListEventIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
    EXPECT_FALSE(store->PendingClose("1"));
  }
}

TEST_F(PersistentEventStoreTest, TheStoreIsKeptOnDiskOnlyWithADirectory) {
  auto memory = OpenEventStore("");
  ASSERT_TRUE(memory);
  ASSERT_TRUE((*memory)->StoreEvent("1", Event("1")));
  EXPECT_FALSE(fs::exists(dir_));
  auto disk = OpenEventStore(dir_);
  ASSERT_TRUE(disk) << disk.error().Text();
  ASSERT_TRUE((*disk)->StoreEvent("1", Event("1")));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "events.db"));
}

TEST_F(PersistentEventStoreTest, APlaceThatCannotHoldTheStoreFailsTheOpen) {
  // A file that is not a store, and a directory path that is a file.
  fs::create_directories(dir_);
  std::ofstream(fs::path(dir_) / "events.db") << std::string(8192, 'x');
  const std::string notADirectory = (root_ / "plain-file").string();
  std::ofstream(notADirectory) << "x";
  struct Case {
    std::string directory;
    std::string named;  // what the error names
  } cases[] = {{dir_, "events.db"}, {notADirectory, notADirectory}};
  for (const auto& c : cases) {
    auto store = OpenPersistentEventStore(c.directory);
    ASSERT_FALSE(store) << c.directory;
    EXPECT_NE(store.error().Text().find(c.named), std::string::npos) << store.error().Text();
  }
}

TEST_F(PersistentEventStoreTest, ConcurrentDeletesOfOneIdSucceedOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(store->StoreEvent("x", Event("x")));
    std::atomic<int> ok{0};
    {
      std::jthread a([&] { ok += store->DeleteEventById("x").has_value(); });
      std::jthread b([&] { ok += store->DeleteEventById("x").has_value(); });
      std::jthread reader([&] {
        for (const auto& id : store->ListEventIds()) (void)store->PendingClose(id);
      });
    }
    ASSERT_EQ(ok.load(), 1);
  }
  store.reset();
  EXPECT_TRUE(open()->ListEventIds().empty());
}

// A process killed while it writes leaves every change it made whole or
// absent: a child stores large events (each several database pages), marks
// the previous one's close pending and deletes the one before, reporting
// each step once it returned, until the parent kills it with SIGKILL.
TEST_F(PersistentEventStoreTest, AKillMidWriteLeavesNoTornRecord) {
  { ASSERT_TRUE(open()); }  // the file exists before the child starts
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto store = OpenPersistentEventStore(dir_);
    if (!store) ::_exit(2);
    for (int i = 0;; ++i) {
      const std::string id = std::to_string(i);
      bool ok = (*store)->StoreEvent(id, Event(id, 400)).has_value();
      if (i >= 1) {
        ok = ok && (*store)->MarkClosePending(std::to_string(i - 1), "closed-" + id).has_value();
      }
      if (i >= 2) ok = ok && (*store)->DeleteEventById(std::to_string(i - 2)).has_value();
      if (!ok) ::_exit(3);
      if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(report[1]);
  int done = -1;
  for (int got; done < 30 && ::read(report[0], &got, sizeof got) == sizeof got;) done = got;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Whatever the child reported after the kill was decided still counts.
  for (int got; ::read(report[0], &got, sizeof got) == sizeof got;) done = got;
  ::close(report[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  ASSERT_GE(done, 30);

  auto store = open();
  ASSERT_TRUE(store);
  const auto ids = store->ListEventIds();
  // Steps up to `done` are on disk; the step after may or may not be.
  EXPECT_GE(ids.size(), 1u);
  EXPECT_LE(ids.size(), 3u);
  for (const auto& id : ids) {
    const int i = std::stoi(id);
    EXPECT_GE(i, done - 1) << "a deleted event came back";
    EXPECT_LE(i, done + 1);
    EXPECT_EQ(store->RetrieveEventById(id), Event(id, 400)) << "event " << id << " is torn";
    if (auto pending = store->PendingClose(id)) {
      EXPECT_EQ(*pending, "closed-" + std::to_string(i + 1));
    } else {
      EXPECT_GE(i, done) << "the pending close of " << id << " was lost";
    }
  }
  EXPECT_TRUE(store->ContainsEvent(std::to_string(done)));
}

}  // namespace
}  // namespace eventstore
