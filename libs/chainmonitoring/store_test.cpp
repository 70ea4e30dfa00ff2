/*
 * Checks how a Store files metrics by check, type, title and subtitle, and what callers get when a
 * name is rejected. Tests obtain metrics with Rate and Gauge, record through the returned pointers
 * and, where values or order matter, compare the store as text from linesOf, so identity, value
 * and order are checked together. Each StoreTest builds its own Store. The process-wide test works
 * on the shared storeInstance() and therefore resets it before and after.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/chainmonitoring/store.h"
#include "libs/logging/testing/log_capture.h"

namespace chainmonitoring {
namespace {

using ::testing::ElementsAre;

// "check line" for every metric with a value, in visiting order.
std::vector<std::string> linesOf(const Store& store) {
  std::vector<std::string> lines;
  auto ok = store.ForEachMetric([&](const std::string& check, const Identifiable& metric) {
    // The visitor receives an Identifiable, so the cast crosses over to the Marshaler side of the
    // same object. The reference form throws std::bad_cast for a metric that is no Marshaler, so
    // such a metric cannot drop out of the result unnoticed.
    for (const auto& line : dynamic_cast<const Marshaler&>(metric).MarshalLines()) {
      lines.push_back(std::string(check).append(" ").append(line));
    }
    return base::Status{};
  });
  EXPECT_TRUE(ok);
  return lines;
}

TEST(StoreTest, SameRateTwiceIsOneMetric) {
  Store store;
  auto a = store.Rate("svc", "ToTAVI_AMQP", "counters_sent_ok");
  auto b = store.Rate("svc", "ToTAVI_AMQP", "counters_sent_ok");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Recording through both pointers must give one line with the value 2; two separate metrics
  // would give two lines with the value 1.
  a->Increment();
  b->Increment();
  EXPECT_THAT(linesOf(store), ElementsAre("svc multi,rate ToTAVI_AMQP,counters_sent_ok 2"));
  // Another check is another metric.
  EXPECT_NE(store.Rate("other", "ToTAVI_AMQP", "counters_sent_ok"), a);
}

TEST(StoreTest, IdentityIncludesTheType) {
  Store store;
  auto rate = store.Rate("svc", "FromRS_RCU", "x");
  auto gauge = store.Gauge("svc", "FromRS_RCU", "x");
  ASSERT_NE(rate, nullptr);
  ASSERT_NE(gauge, nullptr);
  rate->IncrementBy(3);
  gauge->SetValue(1.5);
  EXPECT_EQ(store.Gauge("svc", "FromRS_RCU", "x"), gauge);
  EXPECT_EQ(store.Rate("svc", "FromRS_RCU", "x"), rate);
  EXPECT_THAT(linesOf(store),
              ElementsAre("svc multi,rate FromRS_RCU,x 3", "svc multi,gauge FromRS_RCU,x 1.5"));
  // A title without subtitle is not the same identity as title + subtitle.
  EXPECT_NE(store.Rate("svc", "FromRS_RCU", ""), rate);
}

TEST(StoreTest, OrderedByTitleFieldWhateverTheCreationOrder) {
  Store store;
  for (const char* title : {"B_a", "A_x", "A", "a_lower", "A_x_longer"}) {
    store.Rate("svc", title, "s")->Increment();
  }
  // Without a subtitle the sorted field is just "A_x", a prefix of "A_x,s", so its line comes
  // right before that one and shows the type "rate" instead of "multi,rate".
  store.Rate("svc", "A_x", "")->Increment();
  EXPECT_THAT(linesOf(store),
              // Byte order: "," (0x2c) sorts before "_" (0x5f).
              ElementsAre("svc multi,rate A,s 1", "svc rate A_x 1", "svc multi,rate A_x,s 1",
                          "svc multi,rate A_x_longer,s 1", "svc multi,rate B_a,s 1",
                          "svc multi,rate a_lower,s 1"));
}

TEST(StoreTest, InvalidNamesGiveNoMetricAndALogRecord) {
  logging::testing::LogCapture logs;
  Store store;
  // Here only the subtitle is invalid, below only the title: either one is enough to get a null
  // pointer.
  EXPECT_EQ(store.Rate("svc", "ToTAVI_AMQP", "sent ok"), nullptr);
  EXPECT_EQ(store.Gauge("svc", "From RS", ""), nullptr);
  auto rateLogs = logs.With("Cannot add Chain Monitoring rate metric", "error");
  ASSERT_EQ(rateLogs.size(), 1u);
  EXPECT_EQ(rateLogs[0]["error"],
            "invalid title, contains spaces or special characters: title 'ToTAVI_AMQP', "
            "subtitle 'sent ok'");
  EXPECT_EQ(logs.With("Cannot add Chain monitoring gauge metric", "error").size(), 1u);
  // The store is not poisoned: nothing was filed, valid metrics still work.
  EXPECT_TRUE(linesOf(store).empty());
  store.Rate("svc", "ToTAVI_AMQP", "sent_ok")->Increment();
  EXPECT_THAT(linesOf(store), ElementsAre("svc multi,rate ToTAVI_AMQP,sent_ok 1"));
  EXPECT_EQ(logs.With("Added Chain Monitoring rate metric ToTAVI_AMQP,sent_ok", "debug").size(),
            1u);
}

TEST(StoreTest, ForEachJoinsVisitorErrorsAndVisitsEveryMetric) {
  Store store;
  store.Rate("a", "x", "");
  store.Rate("b", "y", "");
  store.Gauge("b", "z", "");
  int visits = 0;
  auto result = store.ForEachMetric([&](const std::string& check, const Identifiable& metric) {
    ++visits;
    // The explicit base::Status gives both returns of the lambda the same type, which return type
    // deduction requires.
    if (check == "b") return base::Status(base::Fail("bad " + metric.GetTitle()));
    return base::Status{};
  });
  // Two of the three visits fail, so a count of 3 shows that an error does not end the walk.
  EXPECT_EQ(visits, 3);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), ::testing::HasSubstr("bad y"));
  EXPECT_THAT(result.error().Text(), ::testing::HasSubstr("bad z"));
  // This visitor fails whenever it runs, so an ok result shows that rates and gauges are not
  // visited as stats.
  EXPECT_TRUE(store.ForEachStat([](const std::string&, const Identifiable&) {
    return base::Status(base::Fail("never called"));
  }));
  store.Reset();
  EXPECT_TRUE(linesOf(store).empty());
}

TEST(StoreTest, ConcurrentFindOrCreateAndRecording) {
  Store store;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  workers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The remainder makes all four threads compete for the same seven rates, T0 to T6, while
        // each thread has a gauge of its own.
        store.Rate("svc", fmt::format("T{}", i % 7), "s")->Increment();
        store.Gauge("svc", "G", std::to_string(t))->SetValue(i);
      }
    });
  }
  std::jthread reader([&] {
    while (!stop) linesOf(store);
  });
  // Destroying a std::jthread joins it, so all recording is finished here. The reader runs until
  // then and is stopped only afterwards, so that walks overlap with creation and recording.
  workers.clear();
  stop = true;
  reader.join();
  uint64_t total = 0;
  for (int i = 0; i < 7; ++i) total += store.Rate("svc", fmt::format("T{}", i), "s")->GetValue();
  // 4 threads times 500 increments; a lost update or a rate created twice would give less.
  EXPECT_EQ(total, 2000u);
}

TEST(ProcessWideStoreTest, FindOrCreateUsesThePlaceholderCheckBeforeConfiguration) {
  storeInstance().Reset();
  auto rate = Rate("FromRS_ORVEL", "event_message_received");
  ASSERT_NE(rate, nullptr);
  rate->Increment();
  EXPECT_EQ(RateWithCheck("{{.Service}}", "FromRS_ORVEL", "event_message_received"), rate);
  auto gauge = Gauge("FromRS_RCU", "trainmode_x");
  EXPECT_EQ(GaugeWithCheck("{{.Service}}", "FromRS_RCU", "trainmode_x"), gauge);
  storeInstance().Reset();
}

}  // namespace
}  // namespace chainmonitoring
