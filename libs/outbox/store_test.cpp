/*
 * Runs the store against real files in a temporary directory, with a clock the tests move by hand
 * so that ages and expiry come out exact. A test appends built messages, reads them back through
 * Oldest and compares fields, encoded bytes and counters. A restart is played by destroying one
 * store and opening another on the same directory, which shows what is rebuilt from the file.
 * Where the interface cannot show a result, a test measures the bytes on disk or changes the
 * database through a connection of its own.
 */
#include "libs/outbox/store.h"

#include <chrono>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/outbox/testing/outbox_testing.h"

namespace outbox {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestMessage;

constexpr int64_t kMiB = int64_t{1024} * 1024;

class StoreTest : public ::testing::Test {
 protected:
  // Each call uses the fixture's one directory and clock, so opening again after a store is gone
  // finds its messages. A failed open is reported here and gives null, which a test has to check
  // before it uses the store.
  std::unique_ptr<Store> open(int64_t maxBytes = 16 * kMiB, base::Duration maxAge = 3h) {
    auto store = Store::Open({.directory = dir_.path().string(),
                              .maxBytes = maxBytes,
                              .maxAge = maxAge,
                              .clock = &clock_});
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Text());
    return store ? std::move(*store) : nullptr;
  }

  TempDir dir_;
  base::testing::TestClock clock_;
};

std::vector<char> encoded(const Outgoing& m) { return m.message.amqp.encode(); }

TEST_F(StoreTest, KeepsEveryPartOfAMessageInOrderAcrossAReopen) {
  std::vector<Outgoing> sent = {TestMessage("a", 1), TestMessage("b", 2, 3000),
                                TestMessage("a", 3, 0)};
  // Empty capabilities, kNone and a missing header are values that a read could easily replace
  // with a default; the third message has an empty text as well.
  sent[1].link.Capabilities = {};
  sent[1].link.SourceDurability = kxamqp::Durability::kNone;
  sent[2].message.hasHeader = false;
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (const auto& m : sent) ASSERT_TRUE(store->Append(m));
  }
  auto store = open();
  ASSERT_TRUE(store);
  auto kept = store->Oldest(10);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Outgoing& got = (*kept)[i].message;
    EXPECT_EQ(got.address, sent[i].address);
    EXPECT_EQ(got.link.Name, sent[i].link.Name);
    EXPECT_EQ(got.link.Capabilities, sent[i].link.Capabilities);
    EXPECT_EQ(got.link.SourceDurability, sent[i].link.SourceDurability);
    EXPECT_EQ(got.link.TargetDurability, sent[i].link.TargetDurability);
    EXPECT_EQ(got.message.hasHeader, sent[i].message.hasHeader);
    EXPECT_EQ(got.message.hasCreationTime, sent[i].message.hasCreationTime);
    EXPECT_EQ(encoded(got), encoded(sent[i])) << "the message as it was built";
    EXPECT_EQ(proton::get<int64_t>(got.message.amqp.properties().get("sequence")), i + 1);
    EXPECT_EQ(got.message.amqp.creation_time(), sent[i].message.amqp.creation_time());
    if (i > 0) {
      EXPECT_GT((*kept)[i].id, (*kept)[i - 1].id);
    }
  }
  const StoreStats stats = store->Stats();
  EXPECT_EQ(stats.messages, 3u);
  EXPECT_TRUE(store->Holds("a"));
  EXPECT_TRUE(store->Holds("b"));
  EXPECT_FALSE(store->Holds("c"));

  // Removing, also across a reopen, keeps the counts right.
  ASSERT_TRUE(store->Remove(std::vector<int64_t>{(*kept)[1].id, (*kept)[1].id + 1000}));
  // The second id matches no row, so only one message is counted off.
  EXPECT_FALSE(store->Holds("b"));
  // Closed first, since `store = open()` alone would open the new store while the old one still
  // has the directory.
  store.reset();
  store = open();
  EXPECT_EQ(store->Stats().messages, 2u);
  EXPECT_FALSE(store->Holds("b"));
  EXPECT_EQ(store->Stats().bytes, encoded(sent[0]).size() + encoded(sent[2]).size());
}

// A budget of 1 MiB filled three times over: the directory never holds more
// than the budget plus 1 MiB, the newest messages are kept, the oldest
// dropped and counted, and everything kept can still be read.
TEST_F(StoreTest, StaysWithinItsBudgetAndDropsTheOldestWhenFull) {
  auto store = open(1 * kMiB);
  ASSERT_TRUE(store);
  uint64_t largest = 0;
  constexpr int kMessages = 300;  // about 3 MiB
  for (int i = 1; i <= kMessages; ++i) {
    // Both addresses are of the same kind, so age alone decides what is dropped.
    ASSERT_TRUE(store->Append(TestMessage(i % 3 == 0 ? "x" : "y", i, 10'000))) << i;
    largest = std::max(largest, testing::DiskBytes(dir_.path()));
    ASSERT_LE(largest, 2 * kMiB) << "after message " << i;
  }
  const StoreStats stats = store->Stats();
  EXPECT_GT(stats.droppedFull, 0u);
  EXPECT_EQ(stats.messages + stats.droppedFull, static_cast<uint64_t>(kMessages));
  EXPECT_GT(stats.messages, 50u) << "most of the budget holds messages";
  auto kept = store->Oldest(kMessages);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), stats.messages);
  auto bounded = store->Oldest(kMessages, 25'000);
  ASSERT_TRUE(bounded);
  // Oldest adds up encoded sizes and stops once the bound is reached: at a little over 10'000
  // bytes each, two messages stay below 25'000, and the third passes it but is still returned.
  EXPECT_EQ(bounded->size(), 3u) << "a turn's bytes are bounded";
  EXPECT_EQ(bounded->front().id, kept->front().id);
  // The newest, without a gap.
  for (size_t i = 0; i < kept->size(); ++i) {
    const auto seq =
        proton::get<int64_t>((*kept)[i].message.message.amqp.properties().get("sequence"));
    // With 80 messages kept, for example, the first would carry 300 - 80 + 1 = 221 and the last
    // 300.
    EXPECT_EQ(seq, kMessages - static_cast<int64_t>(kept->size()) + 1 + static_cast<int64_t>(i));
  }
  // Drained, the file gives its space back.
  std::vector<int64_t> ids;
  for (const auto& m : *kept) ids.push_back(m.id);
  ASSERT_TRUE(store->Remove(ids));
  // Removing the last message vacuums the file and truncates the log, so the size is right with
  // the store still open.
  EXPECT_LT(testing::DiskBytes(dir_.path()), 128 * 1024);
}

TEST_F(StoreTest, ABudgetLoweredSinceTheLastRunIsKeptAtOpen) {
  {
    auto store = open(4 * kMiB);
    // About 3 MB of text fits into 4 MiB, so the excess is left for the open with the lower
    // budget.
    for (int i = 1; i <= 300; ++i) ASSERT_TRUE(store->Append(TestMessage("x", i, 10'000)));
  }
  auto store = open(1 * kMiB);
  ASSERT_TRUE(store);
  EXPECT_GT(store->Stats().droppedFull, 0u);
  EXPECT_LE(testing::DiskBytes(dir_.path()), 2 * kMiB);
  ASSERT_TRUE(store->Append(TestMessage("x", 301, 10'000)));
}

TEST_F(StoreTest, DropsWhatIsOlderThanMaxAge) {
  auto store = open(16 * kMiB, 3h);
  // The message's own ttl is 72 hours, so maxAge decides: message 1 expires at 3 h, and messages 2
  // and 3, stored at 2 h, at 5 h.
  ASSERT_TRUE(store->Append(TestMessage("a", 1)));
  clock_.Advance(2h);
  ASSERT_TRUE(store->Append(TestMessage("b", 2)));
  ASSERT_TRUE(store->Append(TestMessage("a", 3)));

  auto dropped = store->DropExpired();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 0u) << "nothing is three hours old yet";

  clock_.Advance(1h + 1ms);
  dropped = store->DropExpired();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 1u);
  EXPECT_EQ(store->Stats().droppedExpired, 1u);
  EXPECT_EQ(store->Stats().oldest, clock_.SystemNow() - 1h - 1ms);
  auto kept = store->Oldest(10);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->front().message.address, "b");
  EXPECT_TRUE(store->Holds("a")) << "message 3 still waits";

  clock_.Advance(2h);
  EXPECT_EQ(*store->DropExpired(), 2u);
  EXPECT_TRUE(store->Empty());
  EXPECT_FALSE(store->Stats().oldest);
}

// Read back for a send as stored: the bytes as they were encoded, amqp
// left empty; a record whose bytes no longer parse is dropped either way.
TEST_F(StoreTest, ReadsBackTheStoredBytesAndDropsABrokenRecord) {
  const std::vector<Outgoing> sent = {TestMessage("a", 1), TestMessage("a", 2),
                                      TestMessage("a", 3)};
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (const auto& m : sent) ASSERT_TRUE(store->Append(m));
  }
  {
    // Message 2's bytes cut short behind the store's back.
    auto db = sqlite::Database::Open((dir_.path() / kDatabaseFile).string());
    ASSERT_TRUE(db);
    // Ids count from 1 in a new database, so id 2 is sent[1]; its first 40 bytes are kept.
    ASSERT_TRUE((*db)->Exec("UPDATE messages SET body = substr(body, 1, 40) WHERE id = 2"));
  }
  for (const Decode decode : {Decode::kCheckOnly, Decode::kFull}) {
    SCOPED_TRACE(decode == Decode::kFull ? "full" : "check only");
    auto store = open();
    ASSERT_TRUE(store);
    auto kept = store->Oldest(10, SIZE_MAX, decode);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u) << "the broken record is dropped";
    EXPECT_EQ(store->Stats().messages, 2u);
    for (size_t i = 0; i < kept->size(); ++i) {
      const kxamqp::Message& got = (*kept)[i].message.message;
      // Results 0 and 1 stand for sent[0] and sent[2], as sent[1] is gone.
      EXPECT_EQ(got.encoded, encoded(sent[i * 2]));
      if (decode == Decode::kFull) {
        EXPECT_EQ(got.amqp.encode(), encoded(sent[i * 2]));
      } else {
        EXPECT_TRUE(got.amqp.body().empty()) << "not decoded";
      }
    }
  }
}

TEST_F(StoreTest, RefusesWhatItCannotKeep) {
  auto store = open(1 * kMiB);
  // More than a quarter of the budget.
  auto big = store->Append(TestMessage("a", 1, 300'000));
  // The text alone is above 262'144 bytes, a quarter of 1 MiB, and Append checks the size before
  // it begins a transaction.
  ASSERT_FALSE(big);
  EXPECT_TRUE(store->Empty());

  // A second process (or store) on the same directory.
  auto second = Store::Open(
      {.directory = dir_.path().string(), .maxBytes = kMiB, .maxAge = 3h, .clock = &clock_});
  ASSERT_TRUE(store->Append(TestMessage("a", 2)));
  // The second Open may fail or succeed; either is accepted as long as the second store cannot
  // write.
  if (second) {
    EXPECT_FALSE((*second)->Append(TestMessage("a", 3))) << "the first store holds the lock";
  }

  // A directory that cannot be made.
  const auto file = dir_.path() / "a-file";
  { std::ofstream(file) << "x"; }
  // A regular file stands where a parent directory is needed, so this fails whatever the rights of
  // the user running the test.
  EXPECT_FALSE(Store::Open(
      {.directory = (file / "outbox").string(), .maxBytes = kMiB, .maxAge = 3h, .clock = &clock_}));
}

}  // namespace
}  // namespace outbox
