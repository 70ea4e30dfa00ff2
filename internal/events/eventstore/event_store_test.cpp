/*
 * Checks the store without a database: ids as exact text, independent copies, refused calls,
 * pending closes and racing deletes. Each test builds its own store through NewInMemoryStore, so
 * no state passes between them. Event supplies a small status whose Fts a test can vary to tell
 * two events with the same id apart.
 */
#include "internal/events/eventstore/event_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace eventstore {
namespace {

vendor::Status Event(const std::string& id, const std::string& fts = "2024-03-07T08:15:30") {
  vendor::Status s;
  s.Id = id;
  s.Fts = fts;
  s.Lv = "1";
  return s;
}

TEST(InMemoryEventStore, StoresRetrievesListsAndDeletes) {
  auto store = NewInMemoryStore();
  EXPECT_TRUE(store->ListEventIds().empty());
  EXPECT_FALSE(store->ContainsEvent("17"));
  EXPECT_FALSE(store->RetrieveEventById("17"));

  ASSERT_TRUE(store->StoreEvent("17", Event("17")));
  ASSERT_TRUE(store->StoreEvent("0017", Event("0017")));  // ids are exact texts
  EXPECT_TRUE(store->ContainsEvent("17"));
  auto ids = store->ListEventIds();
  // Listing has no fixed order, so the ids are sorted first; as text "0017" comes before "17"
  // because '0' sorts before '1'.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0017", "17"}));

  auto copy = store->RetrieveEventById("17");
  ASSERT_TRUE(copy);
  copy->Lv = "changed";
  EXPECT_EQ(store->RetrieveEventById("17")->Lv, "1") << "a retrieved copy is independent";

  ASSERT_TRUE(store->DeleteEventById("17"));
  ASSERT_TRUE(store->DeleteEventById("0017"));
  EXPECT_TRUE(store->ListEventIds().empty());
}

TEST(InMemoryEventStore, ErrorsLeaveTheStoreUnchanged) {
  auto store = NewInMemoryStore();
  ASSERT_TRUE(store->StoreEvent("5", Event("5", "first")));
  // The calls run while the array is initialised, in the order written, so the checks after the
  // loop see their combined effect.
  struct Case {
    base::Status status;
    const char* want;
  } cases[] = {
      {store->StoreEvent("5", Event("5", "second")), "duplicate keys not permitted"},
      {store->StoreEvent("", Event("")), "id must contain a valid identifier"},
      {store->DeleteEventById(""), "invalid id parameter"},
      {store->DeleteEventById("6"), "key doesn't exist"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.want;
    EXPECT_EQ(c.status.error().Text(), c.want);
  }
  // "second" here would mean that the refused duplicate had overwritten the stored event.
  EXPECT_EQ(store->RetrieveEventById("5")->Fts, "first");
  EXPECT_EQ(store->ListEventIds().size(), 1u);
  EXPECT_FALSE(store->ContainsEvent(""));
  EXPECT_FALSE(store->RetrieveEventById(""));
}

TEST(InMemoryEventStore, PendingCloseIsKeptUntilTheEventGoes) {
  auto store = NewInMemoryStore();
  ASSERT_TRUE(store->StoreEvent("5", Event("5")));
  EXPECT_FALSE(store->PendingClose("5"));
  ASSERT_TRUE(store->MarkClosePending("5", "2024-03-07T09:00:00Z"));
  EXPECT_EQ(store->PendingClose("5"), "2024-03-07T09:00:00Z");
  EXPECT_TRUE(store->ContainsEvent("5")) << "a pending close keeps the event";
  EXPECT_EQ(store->RetrieveEventById("5")->Fts, "2024-03-07T08:15:30");

  auto missing = store->MarkClosePending("6", "2024-03-07T09:00:00Z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "key doesn't exist");
  EXPECT_FALSE(store->PendingClose("6"));

  // The pending close lives in the same map entry as the event, so deleting drops both.
  ASSERT_TRUE(store->DeleteEventById("5"));
  ASSERT_TRUE(store->StoreEvent("5", Event("5")));
  EXPECT_FALSE(store->PendingClose("5")) << "stored anew, the event is open";
}

TEST(InMemoryEventStore, ConcurrentDeletesOfOneIdSucceedOnce) {
  auto store = NewInMemoryStore();
  for (int round = 0; round < 200; ++round) {
    // From the second round on this also needs the last delete to have removed x, or the store
    // would refuse a duplicate.
    ASSERT_TRUE(store->StoreEvent("x", Event("x")));
    std::atomic<int> ok{0};
    {
      // The jthreads join at the closing brace, so ok is final when it is read; it is atomic
      // because both deletes may return together.
      std::jthread a([&] { ok += store->DeleteEventById("x").has_value(); });
      std::jthread b([&] { ok += store->DeleteEventById("x").has_value(); });
      std::jthread reader([&] {
        for (const auto& id : store->ListEventIds()) store->RetrieveEventById(id);
      });
    }
    ASSERT_EQ(ok.load(), 1);
  }
}

}  // namespace
}  // namespace eventstore
