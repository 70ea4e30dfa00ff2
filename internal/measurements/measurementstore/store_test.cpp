#include "internal/measurements/measurementstore/store.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/vendor/log_capture_for_test.h"
#include "internal/vendor/signal_decoder.h"

namespace measurementstore {
namespace {

using namespace std::chrono_literals;
using vendor::MeasureValues;
using Clock = std::chrono::steady_clock;

MeasureValues frame(std::vector<std::tuple<std::string, std::string, base::Value>> list) {
  return MeasureValues::FromList(list);
}

// A store whose clock the test moves.
struct ClockedStore {
  explicit ClockedStore(size_t n) : store(n, [this] { return now; }) {}
  Clock::time_point now = Clock::time_point() + 1000h;
  Store store;
};

TEST(Store, FreshStoreIsStaleAndEmpty) {
  auto store = NewStore(3);
  for (auto cutOff : {Clock::time_point::min() + 1ns, Clock::time_point(), Clock::now()}) {
    EXPECT_FALSE(store->HasRecentData(cutOff));
  }
  auto r = store->GetMeasurementByName("speed");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "measurement 'speed' not found");
}

TEST(Store, NoConnectionsIsAlwaysRecent) {
  EXPECT_EQ(NewStore(-1)->ChannelCount(), 0u);
  auto store = NewStore(0);
  EXPECT_TRUE(store->HasRecentData(Clock::now() + 1h));
  EXPECT_FALSE(store->GetMeasurementByName("x").has_value());
  store->UpdateMeasurements(0, frame({{"x", "BYTE", uint8_t{1}}}));  // ignored, no crash
  EXPECT_FALSE(store->GetMeasurementByName("x").has_value());
}

TEST(Store, StaleConnectionIsNamedInTheDebugLine) {
  vendor::testing::LogCapture log;
  ClockedStore s(3);
  s.store.UpdateMeasurements(0, frame({}));
  s.store.UpdateMeasurements(1, frame({}));
  s.now += 1s;
  EXPECT_FALSE(s.store.HasRecentData(s.now - 4s));
  auto lines = log.Find("debug", "No recent data for connection, last updated 0001-01-01 00:00:00 +0000 UTC");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("connid", -1), 2);

  s.store.UpdateMeasurements(2, frame({}));
  EXPECT_TRUE(s.store.HasRecentData(s.now - 4s));
  // Exactly at the cut-off counts as recent; one tick later does not.
  EXPECT_TRUE(s.store.HasRecentData(s.now - 1s));
  EXPECT_FALSE(s.store.HasRecentData(s.now - 1s + 1ns));
}

TEST(Store, UpdateReplacesTheConnectionsValues) {
  auto store = NewStore(2);
  store->UpdateMeasurements(0, frame({{"a", "BYTE", uint8_t{1}}, {"b", "BOOL", true}}));
  store->UpdateMeasurements(1, frame({{"b", "BOOL", false}, {"c", "WORD", uint16_t{3}}}));
  auto b = store->GetMeasurementByName("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Value, base::Value(true));  // the lowest connection wins
  EXPECT_EQ(b->TypeName, "BOOL");

  // Connection 0's next frame lacks "a" and "b": both are gone from it; "b"
  // is still found on connection 1.
  store->UpdateMeasurements(0, frame({{"d", "INT", int16_t{-4}}}));
  EXPECT_FALSE(store->GetMeasurementByName("a").has_value());
  EXPECT_EQ(store->GetMeasurementByName("b")->Value, base::Value(false));
  EXPECT_EQ(store->GetMeasurementByName("d")->Value, base::Value(int16_t{-4}));
}

TEST(Store, LaterDuplicateOfAFrameWins) {
  auto store = NewStore(1);
  store->UpdateMeasurements(0, frame({{"x", "BYTE", uint8_t{1}}, {"x", "BYTE", uint8_t{2}}}));
  EXPECT_EQ(store->GetMeasurementByName("x")->Value, base::Value(uint8_t{2}));
}

TEST(Store, DecodedFramesAndLookupsOutliveTheDecoder) {
  auto store = NewStore(1);
  vendor::Signal s;
  s.Name = "Frame_Version_Header_0";
  s.IECType = "USINT";
  s.BitCount = 8;
  auto values = vendor::NewSignalDecoder({s}, 1, "7")->Decode(0, std::vector<uint8_t>{7}, 1);
  ASSERT_TRUE(values.has_value());
  store->UpdateMeasurements(0, std::move(*values));
  auto found = store->GetMeasurementByName("Frame_Version_Header_0");
  ASSERT_TRUE(found.has_value());
  store->UpdateMeasurements(0, frame({}));  // drops the last frame of that decoder
  EXPECT_EQ(found->Name, "Frame_Version_Header_0");
  EXPECT_EQ(found->TypeName, "USINT");
  EXPECT_EQ(found->Value, base::Value(uint8_t{7}));
}

TEST(Store, ReadersRunBesideTheWriter) {
  auto store = NewStore(2);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto v = store->GetMeasurementByName("v")) {
          EXPECT_EQ(v->Name, "v");
          EXPECT_TRUE(v->Value.is<uint64_t>());
        }
        store->HasRecentData(Clock::now() - 1s);
      }
    });
  }
  for (uint64_t i = 0; i < 2000; ++i) store->UpdateMeasurements(i % 2, frame({{"v", "X", i}}));
  stop = true;
  readers.clear();
  EXPECT_TRUE(store->HasRecentData(Clock::now() - 1h));
}

}  // namespace
}  // namespace measurementstore
