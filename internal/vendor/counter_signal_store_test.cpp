/*
 * Checks the store through its public calls: whole-map replacement, the single log line for a
 * readiness change, version mismatch logging, and lookups during updates. Apart from the last, the
 * tests run on one thread and capture the log, because readiness changes and mismatches are
 * reported there.
 */
#include "internal/vendor/counter_signal_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "libs/logging/testing/log_capture.h"

namespace vendor {
namespace {

using logging::testing::LogCapture;

// Keeps order and repeated ids, which the duplicate test relies on.
SignalList list(const std::vector<std::pair<std::string, std::string>>& entries) {
  SignalList l;
  for (auto& [id, name] : entries) l.Signals.push_back({id, name});
  return l;
}

constexpr const char* kReadyLine = "counters signals configuration changed state to: true";

TEST(CounterSignalStore, StartsEmptyAndNotReady) {
  LogCapture log;
  auto store = NewCounterSignalStore({});
  EXPECT_FALSE(store->IsReady());
  EXPECT_EQ(store->Get("1"), "");
  // Not ready matches the initial state, so IsReady sees no change and logs nothing.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CounterSignalStore, UpdatesReplaceTheWholeMap) {
  LogCapture log;
  auto store = NewCounterSignalStore({});
  store->UpdateSignals(list({{"1", "A"}, {"2", "B"}, {"2", "C"}}), "1");
  EXPECT_EQ(store->Get("1"), "A");
  EXPECT_EQ(store->Get("2"), "C");  // the later name of a repeated id stays

  store->UpdateSignals(list({{"3", "D"}}), "2");
  EXPECT_EQ(store->Get("1"), "");
  EXPECT_EQ(store->Get("3"), "D");

  // An empty list keeps the map, and is not version-checked.
  store->UpdateSignals(SignalList{}, "3");
  EXPECT_EQ(store->Get("3"), "D");
}

TEST(CounterSignalStore, ReadinessChangeIsLoggedOnce) {
  LogCapture log;
  auto store = NewCounterSignalStore({});
  EXPECT_FALSE(store->IsReady());
  store->UpdateSignals(list({{"1", "A"}}), "1");
  EXPECT_TRUE(store->IsReady());
  EXPECT_TRUE(store->IsReady());
  store->UpdateSignals(SignalList{}, "1");
  EXPECT_TRUE(store->IsReady());
  // The only change is from false to true at the first call after the update; the empty list does
  // not undo it.
  EXPECT_EQ(log.Count("info", kReadyLine), 1u);
}

TEST(CounterSignalStore, VersionMismatchesAreLoggedPerFileAndUpdate) {
  LogCapture log;
  // One file that matches and three ways to fail: no value, a value that is not text, and
  // different text.
  auto store = NewCounterSignalStore({
      {"matching", base::Value("2.1")},
      {"missing", base::Value()},
      {"number", base::Value(int64_t{2})},
      {"other", base::Value("2.0")},
  });
  store->UpdateSignals(list({{"1", "A"}}), "2.1");
  store->UpdateSignals(list({{"2", "B"}}), "2.1");
  EXPECT_EQ(store->Get("2"), "B");  // the update goes ahead
  auto mismatch = [&](const std::string& file, const std::string& value) {
    return log.Count("error", "counters enumeration file " + file +
                                  " specfication upload mismatch: '" + value + "' != '2.1'");
  };
  EXPECT_EQ(mismatch("matching", "2.1"), 0u);
  // Two updates give two lines per mismatching file, as mismatches are not remembered. An absent
  // value is printed as <nil>.
  EXPECT_EQ(mismatch("missing", "<nil>"), 2u);
  EXPECT_EQ(mismatch("number", "2"), 2u);
  EXPECT_EQ(mismatch("other", "2.0"), 2u);
}

TEST(CounterSignalStore, ReadersRunBesideUpdates) {
  auto store = NewCounterSignalStore({});
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  readers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string name = store->Get("1");
        // Empty is allowed because a reader may run before the first update.
        EXPECT_TRUE(name.empty() || name.starts_with("n")) << name;
        store->IsReady();
      }
    });
  }
  for (int i = 0; i < 500; ++i) store->UpdateSignals(list({{"1", fmt::format("n{}", i)}}), "v");
  stop = true;
  // Destroying the threads joins them, so the flag must be set first or the loops would never end.
  readers.clear();
  // The loop runs from 0 to 499, so the last name stays.
  EXPECT_EQ(store->Get("1"), "n499");
}

}  // namespace
}  // namespace vendor
