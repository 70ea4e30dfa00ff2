// A damaged store never keeps the service from starting: set aside with
// its bytes, a new store used; a store in use is refused by name; a record
// that does not read back is dropped and counted.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/metrics/testing/counting_recorder.h"
#include "libs/outbox/store.h"
#include "libs/outbox/store_check.h"
#include "libs/outbox/testing/outbox_testing.h"

namespace outbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestMessage;

// Reads in binary so that the comparison is byte for byte; a file that cannot be opened reads as
// empty.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a directory of its own and a clock set to a fixed time, which makes the name of a
// store set aside predictable. Stores are opened inside the tests, so they close before the
// directory goes.
class DamagedStoreTest : public ::testing::Test {
 protected:
  // Opens the same directory at every call, so a test can close a store, damage its file and open
  // it again.
  base::Result<std::unique_ptr<Store>> open() {
    return Store::Open({.directory = dir_.path().string(), .clock = &clock_});
  }
  fs::path file() const { return dir_.path() / kDatabaseFile; }

  // A store of `count` messages, closed.
  void fill(int count) {
    // The local store closes on return, which leaves the file free for the caller to damage.
    // Messages carry the sequences 1 to `count`.
    auto store = open();
    ASSERT_TRUE(store);
    for (int i = 1; i <= count; ++i) ASSERT_TRUE((*store)->Append(TestMessage("a", i, 10'000)));
  }

  // Shared by the whole test program, so its counts may already be above 0; tests compare them
  // before and after.
  metrics::testing::CountingRecorder& recorder_ = metrics::testing::CountingRecorder::Installed();
  TempDir dir_;
  // 2026-12-18T10:45:00Z
  base::testing::TestClock clock_{base::Clock::SystemTime(std::chrono::seconds(1797590700))};
};

TEST_F(DamagedStoreTest, ADamagedStoreIsSetAsideWithItsBytesAndANewOneIsUsed) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"garbage with a log",
       [this] {
         // Not a database from its first byte on; the "-wal" file beside it has to be moved along
         // with it.
         std::ofstream(file(), std::ios::binary) << std::string(8192, 'x');
         std::ofstream(file().string() + "-wal", std::ios::binary) << "not a log";
       }},
      {"truncated",
       [this] {
         fill(60);
         // The start of the file stays as it was, so the damage shows only in what is missing
         // after it.
         fs::resize_file(file(), fs::file_size(file()) / 2);
       }},
      {"a page overwritten",
       [this] {
         fill(60);
         // Opened for reading and writing because writing alone would truncate the file. The write
         // covers bytes 12288 to 16383 and leaves the beginning intact.
         std::fstream f(file(), std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(std::streamoff{4096} * 3);
         f << std::string(4096, '\x5a');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty directory. The clock stands still, so the file set aside by
    // the previous case would otherwise have the same name as this one's.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    c.damage();
    // Taken before the check and the open, so a change made by either of them would show in the
    // comparison below.
    const std::string bytes = contents(file());
    // Looked up instead of assumed: the log must be found beside the set-aside file exactly when
    // there was one before.
    const bool hadLog = fs::exists(file().string() + "-wal");
    EXPECT_EQ(CheckStore(dir_.path().string()).state, StoreCheck::State::kDamaged)
        << CheckStore(dir_.path().string()).Text();

    const uint64_t damagedBefore = recorder_.OutboxStoresDamaged();
    auto store = open();
    ASSERT_TRUE(store) << store.error().Text();
    EXPECT_TRUE((*store)->Empty());
    ASSERT_TRUE((*store)->Append(TestMessage("a", 1)));
    EXPECT_EQ(recorder_.OutboxStoresDamaged(), damagedBefore + 1);
    // The suffix is the test clock's time in UTC, 2026-12-18 10:45:00.
    const fs::path aside = dir_.path() / "outbox.db.damaged-20261218T104500Z";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(contents(aside), bytes) << "every byte kept";
    EXPECT_EQ(fs::exists(aside.string() + "-wal"), hadLog);
    // Closes the store first, since one still open is reported as in use and not as healthy.
    store->reset();
    EXPECT_EQ(CheckStore(dir_.path().string()).state, StoreCheck::State::kHealthy);
  }
}

// Walks one directory through its states: none before the first open, in use while `first` holds
// it, healthy once that is closed.
TEST_F(DamagedStoreTest, TheCheckTellsEachStateAndASecondInstanceIsRefusedByName) {
  EXPECT_EQ(CheckStore(dir_.path().string()).state, StoreCheck::State::kNone);
  EXPECT_FALSE(fs::exists(file())) << "the check makes nothing";
  auto first = open();
  ASSERT_TRUE(first);
  const StoreCheck held = CheckStore(dir_.path().string());
  EXPECT_EQ(held.state, StoreCheck::State::kInUse);
  EXPECT_NE(held.Text().find(file().string()), std::string::npos) << held.Text();
  auto second = open();
  ASSERT_FALSE(second);
  // The refusal has to name the directory, so that an operator can tell which store is held.
  EXPECT_NE(second.error().Text().find(dir_.path().string()), std::string::npos)
      << second.error().Text();
  EXPECT_TRUE(fs::exists(file())) << "a store in use is not set aside";
  first->reset();
  EXPECT_EQ(CheckStore(dir_.path().string()).state, StoreCheck::State::kHealthy);
}

// Records damaged inside a sound file (bytes cut, a bit flipped, a link
// option out of range): each is dropped and counted "damaged" at the read,
// never a crash, and the others are read as they were.
TEST_F(DamagedStoreTest, ARecordThatDoesNotReadBackIsDroppedAndCounted) {
  fill(5);
  {
    // Edits the rows through SQLite itself, so the file stays a sound database and only the
    // records are wrong. The block closes this connection before the store is opened again.
    auto db = sqlite::Database::Open(file().string());
    ASSERT_TRUE(db);
    // One kind of damage for each of rows 2 to 5: a body cut to its first 40 bytes, a durability
    // of 99, an extra section bit (1024) and an unknown kind. Row 1 is left alone as the one to
    // survive.
    ASSERT_TRUE(
        (*db)->Exec("UPDATE messages SET body = substr(body, 1, 40) WHERE id = 2;"
                    "UPDATE messages SET source_durability = 99 WHERE id = 3;"
                    "UPDATE messages SET sections = sections | 1024 WHERE id = 4;"
                    "UPDATE messages SET kind = 'noise' WHERE id = 5;"));
  }
  // Taken before the open, so drops made while opening or while reading both count.
  const uint64_t before = recorder_.OutboxDropped("damaged", "measurements");
  auto store = open();
  ASSERT_TRUE(store);
  // The limit of 10 is above the five rows stored, so every damaged one is met in this read.
  auto kept = (*store)->Oldest(10);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(testing::SequenceOf(kept->front().message), 1);
  EXPECT_EQ((*store)->Stats().droppedDamaged, 4u);
  // Dropped records leave the message count too: 5 stored less 4 dropped is 1.
  EXPECT_EQ((*store)->Stats().messages, 1u);
  // All four are counted under "measurements", including row 5, whose stored kind no longer says
  // so.
  EXPECT_EQ(recorder_.OutboxDropped("damaged", "measurements"), before + 4);
}

}  // namespace
}  // namespace outbox
