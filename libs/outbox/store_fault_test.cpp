// The store on a disk that refuses writes (full, or failing), through the
// file layer under SQLite: every write path fails cleanly, the counts
// follow the file, the store tells that it cannot be written, and it
// writes again once the disk does.
#include <sqlite3.h>

#include <chrono>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/outbox/store.h"
#include "libs/outbox/testing/outbox_testing.h"
#include "libs/sqlite/testing/fault_vfs.h"

namespace outbox {
namespace {

using namespace std::chrono_literals;
using sqlite::testing::ScopedFault;
using testing::KindMessage;
using testing::TempDir;
using testing::TestMessage;

constexpr int64_t kMiB = int64_t{1024} * 1024;

struct Fault {
  const char* name;
  int code;
};
const Fault kFaults[] = {{"full disk", SQLITE_FULL}, {"i/o error", SQLITE_IOERR_WRITE}};
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class StoreFaultTest : public ::testing::TestWithParam<Fault> {
 protected:
  StoreFaultTest() { sqlite::testing::FaultVfs::Installed(); }

  std::unique_ptr<Store> open(int64_t maxBytes = 16 * kMiB,
                              std::optional<base::Duration> maxAge = std::nullopt) {
    auto store = Store::Open({.directory = dir_.path().string(),
                              .maxBytes = maxBytes,
                              .maxAge = maxAge,
                              .clock = &clock_});
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Text());
    if (!store) return nullptr;
    (*store)->WatchWritable([this](bool w) { writable_.push_back(w); });
    return std::move(*store);
  }

  // The store's counts are those of its file: what a read of every
  // message finds, address by address.
  static void expectCountsFollowTheFile(Store& store) {
    auto all = store.Oldest(100'000);
    ASSERT_TRUE(all) << all.error().Text();
    const StoreStats stats = store.Stats();
    EXPECT_EQ(stats.messages, all->size());
    uint64_t bytes = 0;
    KindCounts perKind{};
    for (const StoredMessage& m : *all) {
      bytes += m.message.message.encoded.size();
      ++perKind[KindIndex(m.kind)];
      EXPECT_TRUE(store.Holds(m.message.address));
    }
    EXPECT_EQ(stats.bytes, bytes);
    EXPECT_EQ(stats.perKind, perKind);
    if (!all->empty()) {
      EXPECT_EQ(stats.oldest, all->front().storedAt);
    } else {
      EXPECT_FALSE(stats.oldest);
    }
  }

  std::string dirPath() const { return dir_.path().string(); }

  TempDir dir_;
  base::testing::TestClock clock_;
  std::vector<bool> writable_;
};

TEST_P(StoreFaultTest, AnAppendThatCannotBeWrittenKeepsNothingAndTellsIt) {
  auto store = open();
  ASSERT_TRUE(store->Append(TestMessage("a", 1)));
  {
    ScopedFault fault(GetParam().code, dirPath());
    EXPECT_FALSE(store->Append(TestMessage("b", 2)));
    EXPECT_FALSE(store->Stats().writable);
  }
  EXPECT_EQ(writable_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(store->Holds("b"));
  expectCountsFollowTheFile(*store);
  ASSERT_TRUE(store->Append(TestMessage("c", 3)));
  EXPECT_TRUE(store->Stats().writable);
  EXPECT_EQ(writable_, (std::vector<bool>{true, false, true}));
  expectCountsFollowTheFile(*store);
}

// A full store drops to make room; a drop whose commit fails leaves the
// counts as the file has them (it dropped nothing).
TEST_P(StoreFaultTest, ADropForRoomThatFailsLeavesTheCountsRight) {
  auto store = open(1 * kMiB);
  int64_t sequence = 0;
  // Fill the budget without a drop yet.
  while (store->Stats().droppedFull == 0) {
    ASSERT_TRUE(store->Append(KindMessage(Kind::kMeasurements, ++sequence, 10'000)));
  }
  const StoreStats before = store->Stats();
  {
    ScopedFault fault(GetParam().code, dirPath());
    // Far larger than the room left: it needs a drop first, which fails.
    EXPECT_FALSE(store->Append(KindMessage(Kind::kEvents, ++sequence, 200'000)));
  }
  EXPECT_EQ(store->Stats().messages, before.messages);
  EXPECT_EQ(store->Stats().droppedFull, before.droppedFull) << "nothing was dropped";
  expectCountsFollowTheFile(*store);
  ASSERT_TRUE(store->Append(KindMessage(Kind::kEvents, ++sequence, 10'000)));
  expectCountsFollowTheFile(*store);
}

TEST_P(StoreFaultTest, AnExpiryDropThatFailsLeavesTheCountsRight) {
  auto store = open(16 * kMiB, 1h);
  ASSERT_TRUE(store->Append(TestMessage("a", 1)));
  clock_.Advance(30min);
  ASSERT_TRUE(store->Append(TestMessage("b", 2)));
  clock_.Advance(31min);
  {
    ScopedFault fault(GetParam().code, dirPath());
    EXPECT_FALSE(store->DropExpired());
  }
  EXPECT_EQ(store->Stats().messages, 2u);
  EXPECT_TRUE(store->Holds("a"));
  expectCountsFollowTheFile(*store);
  EXPECT_EQ(*store->DropExpired(), 1u);
  EXPECT_FALSE(store->Holds("a"));
  expectCountsFollowTheFile(*store);
}

TEST_P(StoreFaultTest, ARemovalThatFailsKeepsTheMessagesAndTheCounts) {
  auto store = open();
  for (int64_t i = 1; i <= 3; ++i) ASSERT_TRUE(store->Append(TestMessage("a", i)));
  auto kept = store->Oldest(10);
  ASSERT_TRUE(kept);
  std::vector<int64_t> ids;
  for (const auto& m : *kept) ids.push_back(m.id);
  {
    ScopedFault fault(GetParam().code, dirPath());
    EXPECT_FALSE(store->Remove(ids));
    EXPECT_FALSE(store->Stats().writable);
  }
  EXPECT_EQ(store->Stats().messages, 3u);
  expectCountsFollowTheFile(*store);
  ASSERT_TRUE(store->Remove(ids));
  EXPECT_TRUE(store->Empty());
  EXPECT_TRUE(store->Stats().writable);
  expectCountsFollowTheFile(*store);
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                           return info.param.code == SQLITE_FULL ? "FullDisk" : "IOError";
                         });

}  // namespace
}  // namespace outbox
