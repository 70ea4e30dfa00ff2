// Retention by kind: what a full store gives up first, how long each kind
// is kept, and the store's own clock that a step of the wall clock does
// not move.
#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"
#include "libs/metrics/testing/counting_recorder.h"
#include "libs/outbox/kind.h"
#include "libs/outbox/record.h"
#include "libs/outbox/store.h"
#include "libs/outbox/testing/outbox_testing.h"

namespace outbox {
namespace {

using namespace std::chrono_literals;
using testing::KindMessage;
using testing::TempDir;

constexpr int64_t kMiB = int64_t{1024} * 1024;

uint64_t count(const StoreStats& stats, Kind kind) { return stats.perKind[KindIndex(kind)]; }

class RetentionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open(int64_t maxBytes, std::optional<base::Duration> maxAge,
                              base::Clock* clock = nullptr) {
    auto store = Store::Open({.directory = dir_.path().string(),
                              .maxBytes = maxBytes,
                              .maxAge = maxAge,
                              .clock = clock ? clock : &clock_});
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Text());
    return store ? std::move(*store) : nullptr;
  }

  metrics::testing::CountingRecorder& recorder_ = metrics::testing::CountingRecorder::Installed();
  TempDir dir_;
  base::testing::TestClock clock_;
};

TEST(KindTest, FollowsTheMessageTypeAndTheLink) {
  for (Kind kind : kDropOrder) {
    SCOPED_TRACE(KindName(kind));
    const Outgoing message = KindMessage(kind, 1);
    EXPECT_EQ(KindOf(message), kind);
    EXPECT_EQ(ParseKind(KindName(kind)), kind);
    EXPECT_EQ(TtlOf(message, kind), DefaultTtl(kind)) << "no ttl of its own";
    EXPECT_EQ(TtlOf(KindMessage(kind, 1, 64, 30min), kind), 30min) << "its own ttl";
  }
  EXPECT_EQ(DefaultTtl(Kind::kMeasurements), 72h);
  EXPECT_EQ(DefaultTtl(Kind::kCounters), 3h);
  EXPECT_EQ(DefaultTtl(Kind::kEvents), std::chrono::days(7));
  EXPECT_EQ(DefaultTtl(Kind::kOpenEvents), 3h);
}

// A budget of 1 MiB filled with every kind, then with events only: at each
// append the drops follow the order measurements (oldest first), open
// events, counters, and events only once nothing else is left; each drop
// is counted by kind.
TEST_F(RetentionTest, AFullStoreDropsMeasurementsThenOpenEventsThenCountersThenEvents) {
  auto store = open(1 * kMiB, std::nullopt);
  ASSERT_TRUE(store);
  const uint64_t droppedBefore = recorder_.OutboxDropped("full", "measurements");
  int64_t sequence = 0;
  for (Kind kind : {Kind::kEvents, Kind::kCounters, Kind::kOpenEvents}) {
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(store->Append(KindMessage(kind, ++sequence, 10'000)));
  }
  constexpr int kMeasurements = 100;  // more than the rest of the budget
  for (int i = 0; i < kMeasurements; ++i) {
    ASSERT_TRUE(store->Append(KindMessage(Kind::kMeasurements, ++sequence, 10'000)));
  }
  StoreStats stats = store->Stats();
  EXPECT_EQ(count(stats, Kind::kEvents), 15u);
  EXPECT_EQ(count(stats, Kind::kCounters), 15u);
  EXPECT_EQ(count(stats, Kind::kOpenEvents), 15u);
  ASSERT_GT(stats.droppedFull, 0u);
  EXPECT_EQ(count(stats, Kind::kMeasurements) + stats.droppedFull, uint64_t{kMeasurements});
  EXPECT_EQ(recorder_.OutboxDropped("full", "measurements") - droppedBefore, stats.droppedFull);
  {
    // The newest measurements are kept, without a gap.
    auto kept = store->Oldest(1000);
    ASSERT_TRUE(kept);
    int64_t last = 0;
    for (const StoredMessage& m : *kept) {
      if (m.kind != Kind::kMeasurements) continue;
      const int64_t seq = testing::SequenceOf(m.message);
      if (last != 0) {
        EXPECT_EQ(seq, last + 1);
      }
      last = seq;
    }
    EXPECT_EQ(last, sequence);
  }

  // Events only from here: each kind goes only once those before it are
  // gone, and events only when nothing else is left.
  uint64_t eventsAppended = 15;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store->Append(KindMessage(Kind::kEvents, ++sequence, 10'000)));
    ++eventsAppended;
    stats = store->Stats();
    SCOPED_TRACE(i);
    if (count(stats, Kind::kOpenEvents) < 15) {
      ASSERT_EQ(count(stats, Kind::kMeasurements), 0u);
    }
    if (count(stats, Kind::kCounters) < 15) {
      ASSERT_EQ(count(stats, Kind::kOpenEvents), 0u);
    }
    if (count(stats, Kind::kEvents) < eventsAppended) {
      ASSERT_EQ(count(stats, Kind::kCounters), 0u);
    }
  }
  EXPECT_LT(count(stats, Kind::kEvents), eventsAppended) << "events went last";
  EXPECT_GT(recorder_.OutboxDropped("full", "events"), 0u);
  EXPECT_GT(recorder_.OutboxDropped("full", "counters"), 0u);
  EXPECT_GT(recorder_.OutboxDropped("full", "openevents"), 0u);
  // The events kept are the newest, in order.
  auto kept = store->Oldest(1000);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), count(stats, Kind::kEvents));
  EXPECT_EQ(testing::SequenceOf(kept->back().message), sequence);
  EXPECT_EQ(testing::SequenceOf(kept->front().message),
            sequence - static_cast<int64_t>(kept->size()) + 1);
}

// Each kind is kept its own ttl (or the one it carries), and no longer
// than max_age when that is set; across a reopen the store's clock goes on
// and this run's max_age applies to what an earlier run kept.
TEST_F(RetentionTest, EachKindIsKeptItsOwnTtlAndAtMostMaxAge) {
  struct Case {
    const char* name;
    std::optional<base::Duration> maxAge;
    Outgoing message;
    base::Duration kept;
  };
  const std::vector<Case> cases = {
      {"measurements", std::nullopt, KindMessage(Kind::kMeasurements, 1), 72h},
      {"counters", std::nullopt, KindMessage(Kind::kCounters, 1), 3h},
      {"events", std::nullopt, KindMessage(Kind::kEvents, 1), std::chrono::days(7)},
      {"open events", std::nullopt, KindMessage(Kind::kOpenEvents, 1), 3h},
      {"own ttl", std::nullopt, KindMessage(Kind::kEvents, 1, 64, 30min), 30min},
      {"max_age below the ttl", 24h, KindMessage(Kind::kEvents, 1), 24h},
      {"max_age above the ttl", 24h, KindMessage(Kind::kCounters, 1), 3h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::testing::TestClock clock;
    auto store = Store::Open({.directory = dir.path().string(),
                              .maxBytes = 16 * kMiB,
                              .maxAge = c.maxAge,
                              .clock = &clock});
    ASSERT_TRUE(store);
    const uint64_t before = recorder_.OutboxDropped("expired", KindName(KindOf(c.message)));
    ASSERT_TRUE((*store)->Append(c.message));
    clock.Advance(c.kept - 1ms);
    EXPECT_EQ(*(*store)->DropExpired(), 0u);
    clock.Advance(1ms);
    EXPECT_EQ(*(*store)->DropExpired(), 1u);
    EXPECT_TRUE((*store)->Empty());
    EXPECT_EQ(recorder_.OutboxDropped("expired", KindName(KindOf(c.message))), before + 1);
  }

  // An event kept 2 hours by one run, then a run with a max_age of 1 hour.
  {
    auto store = open(16 * kMiB, std::nullopt);
    ASSERT_TRUE(store->Append(KindMessage(Kind::kEvents, 1)));
    clock_.Advance(2h);
    EXPECT_EQ(*store->DropExpired(), 0u);
  }
  auto store = open(16 * kMiB, 1h);
  EXPECT_EQ(store->Stats().oldestAge, 2h) << "the store's clock goes on from where it was";
  EXPECT_EQ(*store->DropExpired(), 1u);
}

// The test clock with a wall clock that can be stepped on its own, as a
// train computer's is when GNSS sets it after a boot with a wrong time.
class SteppedClock final : public base::Clock {
 public:
  explicit SteppedClock(base::testing::TestClock& clock) : clock_(clock) {}
  SteadyTime SteadyNow() const override { return clock_.SteadyNow(); }
  SystemTime SystemNow() const override { return clock_.SystemNow() + step_; }
  bool SleepUntil(SteadyTime deadline, const std::stop_token& stop) const override {
    return clock_.SleepUntil(deadline, stop);
  }
  bool WaitUntil(base::MutexLock& lock, base::CondVar& cv, SteadyTime deadline,
                 const std::function<bool()>& done) const override {
    return clock_.WaitUntil(lock, cv, deadline, done);
  }
  void Step(base::Duration step) {
    step_ += std::chrono::duration_cast<SystemTime::duration>(step);
  }

 private:
  base::testing::TestClock& clock_;
  SystemTime::duration step_{0};
};

// A step of the wall clock either way drops nothing early, keeps nothing
// longer and leaves the oldest message's age as it is, also across a
// restart.
TEST_F(RetentionTest, AStepOfTheWallClockMovesNoAge) {
  SteppedClock clock(clock_);
  auto store = open(16 * kMiB, std::nullopt, &clock);
  ASSERT_TRUE(store->Append(KindMessage(Kind::kCounters, 1)));  // kept 3 hours
  clock_.Advance(1h);
  clock.Step(1h);
  EXPECT_EQ(*store->DropExpired(), 0u);
  EXPECT_EQ(store->Stats().oldestAge, 1h);
  clock.Step(-2h);
  EXPECT_EQ(*store->DropExpired(), 0u);
  EXPECT_EQ(store->Stats().oldestAge, 1h);

  store.reset();
  clock.Step(5h);
  store = open(16 * kMiB, std::nullopt, &clock);
  EXPECT_EQ(store->Stats().oldestAge, 1h) << "the store's clock goes on across the restart";
  clock_.Advance(2h - 1ms);
  EXPECT_EQ(*store->DropExpired(), 0u);
  EXPECT_EQ(store->Stats().oldestAge, 3h - 1ms);
  clock_.Advance(1ms);
  EXPECT_EQ(*store->DropExpired(), 1u);
}

// A store written by the first version (no kinds, ages by the wall clock)
// is read as it was: every message with its kind and its age.
TEST_F(RetentionTest, AStoreOfTheFirstVersionIsMigrated) {
  {
    auto db = sqlite::Database::Open((dir_.path() / kDatabaseFile).string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("CREATE TABLE messages(id INTEGER PRIMARY KEY, stored_at_ms INTEGER NOT NULL,"
                    " address TEXT NOT NULL, link_name TEXT NOT NULL, capabilities TEXT NOT NULL,"
                    " source_durability INTEGER NOT NULL, target_durability INTEGER NOT NULL,"
                    " sections INTEGER NOT NULL, body BLOB NOT NULL)"));
    auto insert = (*db)->Prepare(
        "INSERT INTO messages(stored_at_ms, address, link_name, capabilities, source_durability,"
        " target_durability, sections, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(insert);
    const auto wallMs = [&](base::Duration ago) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 (clock_.SystemNow() - ago).time_since_epoch())
          .count();
    };
    const std::pair<Kind, base::Duration> rows[] = {
        {Kind::kOpenEvents, 4h}, {Kind::kEvents, 2h}, {Kind::kCounters, 1h}};
    int64_t sequence = 0;
    for (const auto& [kind, age] : rows) {
      auto record = ToRecord(KindMessage(kind, ++sequence));
      ASSERT_TRUE(record);
      insert->Bind(1, wallMs(age))
          .Bind(2, record->address)
          .Bind(3, record->linkName)
          .Bind(4, record->capabilities)
          .Bind(5, record->sourceDurability)
          .Bind(6, record->targetDurability)
          .Bind(7, record->sections)
          .BindBlob(8, record->body);
      ASSERT_TRUE(insert->Run());
    }
  }
  auto store = open(16 * kMiB, std::nullopt);
  ASSERT_TRUE(store);
  StoreStats stats = store->Stats();
  EXPECT_EQ(stats.messages, 3u);
  EXPECT_EQ(count(stats, Kind::kOpenEvents), 1u);
  EXPECT_EQ(count(stats, Kind::kEvents), 1u);
  EXPECT_EQ(count(stats, Kind::kCounters), 1u);
  EXPECT_EQ(stats.oldestAge, 4h);
  // The open event is past its 3 hours; the counters message goes at 3 h.
  EXPECT_EQ(*store->DropExpired(), 1u);
  clock_.Advance(2h);
  EXPECT_EQ(*store->DropExpired(), 1u);
  auto kept = store->Oldest(10);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().kind, Kind::kEvents);
}

}  // namespace
}  // namespace outbox
