/*
 * Checks the Store against frames written by hand and frames from a real decoder. Lookups,
 * freshness and payload lists are all driven through the same path: UpdateMeasurements puts a
 * frame in, then a reading call is compared with what that frame held. The list tests use the
 * lookup by name as their reference, so both ways of reading must agree after each update. Two
 * tests run reader threads beside a writer and check what every single read returns. Where time
 * matters the store gets a hand-moved clock; elsewhere the real one is enough.
 */
#include "internal/measurements/measurementstore/store.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/vendor/signal_decoder.h"
#include "libs/base/testing/test_clock.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"

namespace measurementstore {
namespace {

using namespace std::chrono_literals;
using vendor::MeasureValues;
using Clock = base::Clock::SteadyTime::clock;

// Each tuple is name, type name, value. The test chooses the type name freely ("X" is used below),
// so it need not fit the value.
MeasureValues frame(const std::vector<std::tuple<std::string, std::string, base::Value>>& list) {
  return MeasureValues::FromList(list);
}

// A store whose clock the test moves.
struct ClockedStore {
  explicit ClockedStore(size_t n) : store(n, clock) {}
  Clock::time_point now() const { return clock.SteadyNow(); }
  // Declared before the store because members are built in this order and destroyed in reverse:
  // the store keeps a reference to the clock, which must outlive it.
  base::testing::TestClock clock;
  Store store;
};

TEST(Store, FreshStoreIsStaleAndEmpty) {
  auto store = NewStore(3);
  // A connection that was never updated carries the stamp min(), and a stamp equal to the cut-off
  // counts as recent. So min() + 1ns is the earliest cut-off that such a connection fails.
  for (auto cutOff :
       {Clock::time_point::min() + 1ns, Clock::time_point(), base::RealClock().SteadyNow()}) {
    EXPECT_FALSE(store->HasRecentData(cutOff));
  }
  auto r = store->GetMeasurementByName("speed");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "measurement 'speed' not found");
}

TEST(Store, NoConnectionsIsAlwaysRecent) {
  EXPECT_EQ(NewStore(-1)->ChannelCount(), 0u);
  auto store = NewStore(0);
  // No stamp could reach a cut-off one hour ahead. The answer is true only because there is no
  // connection that could fail the check.
  EXPECT_TRUE(store->HasRecentData(base::RealClock().SteadyNow() + 1h));
  EXPECT_FALSE(store->GetMeasurementByName("x").has_value());
  store->UpdateMeasurements(0, frame({{"x", "BYTE", uint8_t{1}}}));  // ignored, no crash
  EXPECT_FALSE(store->GetMeasurementByName("x").has_value());
}

TEST(Store, StaleConnectionIsNamedInTheDebugLine) {
  logging::testing::LogCapture log;
  ClockedStore s(3);
  // A frame without values still stamps its connection: freshness depends on the update, not on
  // what it contained.
  s.store.UpdateMeasurements(0, frame({}));
  s.store.UpdateMeasurements(1, frame({}));
  s.clock.Advance(1s);
  // Connections 0 and 1 were stamped one second ago and pass a cut-off four seconds back, so
  // connection 2 is the only one that can make this false.
  EXPECT_FALSE(s.store.HasRecentData(s.now() - 4s));
  auto lines = log.Find(
      "debug", "No recent data for connection, last updated 0001-01-01 00:00:00 +0000 UTC");
  ASSERT_EQ(lines.size(), 1u);
  // The fallback -1 is no valid id, so a line without the field fails here too.
  EXPECT_EQ(lines[0].value("connid", -1), 2);

  s.store.UpdateMeasurements(2, frame({}));
  EXPECT_TRUE(s.store.HasRecentData(s.now() - 4s));
  // Exactly at the cut-off counts as recent; one tick later does not.
  EXPECT_TRUE(s.store.HasRecentData(s.now() - 1s));
  // Connections 0 and 1 were stamped at T and the clock now stands at T + 1s. The cut-off T still
  // accepts them, T + 1ns does not, although connection 2 was stamped at T + 1s.
  EXPECT_FALSE(s.store.HasRecentData(s.now() - 1s + 1ns));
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
  // The test's only handle to the decoder is a temporary that ends with this statement. From here
  // on the frame itself has to keep the signal names and type names alive.
  auto values = vendor::NewSignalDecoder({s}, 1, "7")->Decode(0, std::vector<uint8_t>{7}, 1);
  ASSERT_TRUE(values.has_value());
  store->UpdateMeasurements(0, std::move(*values));
  auto found = store->GetMeasurementByName("Frame_Version_Header_0");
  ASSERT_TRUE(found.has_value());
  store->UpdateMeasurements(0, frame({}));  // drops the last frame of that decoder
  // The frame that `found` came from has been replaced by now, so its name and type must not
  // depend on the store still holding that frame.
  EXPECT_EQ(found->Name, "Frame_Version_Header_0");
  EXPECT_EQ(found->TypeName, "USINT");
  EXPECT_EQ(found->Value, base::Value(uint8_t{7}));
}

TEST(Store, ReadersRunBesideTheWriter) {
  auto store = NewStore(2);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  readers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Not found is a normal answer until the first update has happened; only a value that was
        // found is checked for being whole.
        if (auto v = store->GetMeasurementByName("v")) {
          EXPECT_EQ(v->Name, "v");
          EXPECT_TRUE(v->Value.is<uint64_t>());
        }
        store->HasRecentData(base::RealClock().SteadyNow() - 1s);
      }
    });
  }
  // Even i go to connection 0 and odd i to connection 1, 1000 updates each, so readers meet
  // replacements on both connections they search.
  for (uint64_t i = 0; i < 2000; ++i) store->UpdateMeasurements(i % 2, frame({{"v", "X", i}}));
  stop = true;
  // Destroying a jthread joins it. The readers watch `stop` and not their own stop token, so the
  // flag has to be set first or this join would never return.
  readers.clear();
  EXPECT_TRUE(store->HasRecentData(base::RealClock().SteadyNow() - 1h));
}

using enumeration_files::EnumerationList;
using enumeration_files::EnumerationPtr;
using enumeration_files::EnumerationV1;
using enumeration_files::Field;

// Subfields are given for a "booleans" group, whose members are packed into one payload entry.
Field field(std::string name, std::string type, std::vector<Field> subfields = {}) {
  Field f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.Fields = std::move(subfields);
  return f;
}

// Each call makes a new object that is not touched afterwards, as the store requires of a file
// once it has been given.
EnumerationPtr file(std::vector<Field> fields) {
  auto e = std::make_shared<EnumerationV1>();
  e->Version = "1.0.0";
  e->Fields = std::move(fields);
  return e;
}

// The list as the per-name lookup builds it: the reference for the store's
// own MakeEnumerationList.
EnumerationList perNameList(const Store& store, const EnumerationV1& e) {
  // A name without a value becomes an empty value and not an error, which is the contract of the
  // store's own method. Each name is a separate lookup, so the result is one snapshot only while
  // nobody updates the store.
  return enumeration_files::MakeEnumerationList(
      e, [&](const std::string& name) -> base::Result<base::Value> {
        auto m = store.GetMeasurementByName(name);
        if (!m) return base::Value();
        return m->Value;
      });
}

void expectSameList(const EnumerationList& got, const EnumerationList& want,
                    const std::string& step) {
  // The sizes must match before entries are indexed. A failed ASSERT leaves only this helper, so
  // the calling test goes on with its next step.
  ASSERT_EQ(got.Values.size(), want.Values.size()) << step;
  for (size_t i = 0; i < want.Values.size(); ++i) {
    EXPECT_EQ(got.Values[i].kind(), want.Values[i].kind()) << step << " entry " << i;
    EXPECT_EQ(got.Values[i], want.Values[i]) << step << " entry " << i;
  }
  ASSERT_EQ(got.Err.has_value(), want.Err.has_value()) << step;
  if (want.Err) {
    EXPECT_EQ(got.Err->Text(), want.Err->Text()) << step;
  }
}

// Frames of one connection with signals x and y (USINT) from one decoder, so
// that every frame shares the decoder's signal table.
struct DecodedFrames {
  DecodedFrames() {
    vendor::Signal x;
    x.Name = "x";
    x.IECType = "USINT";
    x.BitCount = 8;
    // y copies the type and width of x and differs only in name and position, so x reads byte 0
    // and y reads byte 1: frame(7, 8) holds x = 7 and y = 8.
    vendor::Signal y = x;
    y.Name = "y";
    y.ByteOffset = 1;
    decoder = vendor::NewSignalDecoder({x, y}, 1, "1");
  }
  vendor::MeasureValues frame(uint8_t x, uint8_t y) const {
    std::vector<uint8_t> bytes{x, y};
    return *decoder->Decode(0, bytes, bytes.size());
  }
  std::shared_ptr<const vendor::SignalDecoder> decoder;
};

// Store::MakeEnumerationList gives what the per-name lookup gives, through
// a sequence of updates that move names between connections, change tables
// and frame contents, and switch files.
TEST(StoreEnumerationList, AgreesWithThePerNameLookup) {
  // One store lives through all steps, so each step starts from the frames and the remembered
  // positions that the earlier ones left. Their order matters: a repeated file, a changed table
  // and a switched file each test another way in which remembered positions could be out of date.
  auto store = NewStore(3);
  const EnumerationPtr main =
      file({field("a", "ubyte"), field("b", "boolean"), field("c", "ushort"), field("dup", "ubyte"),
            field("missing", "double"),
            field("", "booleans", {field("b", "boolean"), field("e", "boolean")}),
            field("a", "ubyte"), field("x", "ubyte"), field("z", "Double")});
  const EnumerationPtr other = file({field("c", "ushort"), field("a", "ubyte")});
  DecodedFrames decoded;

  struct Step {
    std::string name;
    std::function<void()> update;
    EnumerationPtr file;
  };
  const std::vector<Step> steps = {
      {"empty store", [] {}, main},
      {"first frames",
       [&] {
         store->UpdateMeasurements(0, frame({{"a", "BYTE", uint8_t{1}},
                                             {"dup", "BYTE", uint8_t{1}},
                                             {"dup", "BYTE", uint8_t{2}}}));
         store->UpdateMeasurements(1, frame({{"a", "BYTE", uint8_t{9}},
                                             {"b", "BOOL", true},
                                             {"c", "WORD", uint16_t{3}},
                                             {"e", "BOOL", false}}));
       },
       main},
      {"same lists again", [] {}, main},
      {"a leaves connection 0",
       [&] {
         store->UpdateMeasurements(0, frame({{"dup", "BYTE", uint8_t{5}}}));
       },
       main},
      {"wrong kind for c",
       [&] {
         store->UpdateMeasurements(
             1, frame({{"a", "BYTE", uint8_t{9}}, {"b", "BOOL", true}, {"c", "BYTE", uint8_t{3}}}));
       },
       main},
      {"another file", [] {}, other},
      {"back to the first file", [] {}, main},
      {"decoded frame on connection 2", [&] { store->UpdateMeasurements(2, decoded.frame(7, 8)); },
       main},
      {"next decoded frame, same table",
       [&] { store->UpdateMeasurements(2, decoded.frame(11, 12)); }, main},
      {"x also on connection 0 now",
       [&] {
         store->UpdateMeasurements(0, frame({{"x", "BYTE", uint8_t{100}}}));
       },
       main},
  };
  for (const Step& step : steps) {
    step.update();
    // Nothing updates the store between the two calls, so both lists are built from the same
    // frames.
    expectSameList(store->MakeEnumerationList(step.file), perNameList(*store, *step.file),
                   step.name);
  }
  // Entry 7 is x: a, b, c, dup, missing, the booleans group and the second a take entries 0 to 6.
  // Connection 2 still holds x = 11, but connection 0 now has x = 100 and comes first.
  EXPECT_EQ(store->MakeEnumerationList(main).Values[7], base::Value(uint8_t{100}))
      << "the lowest connection wins";
}

TEST(StoreEnumerationList, ValuesAreReadAnewEveryTime) {
  auto store = NewStore(1);
  DecodedFrames decoded;
  const EnumerationPtr e = file({field("x", "ubyte"), field("y", "ubyte")});
  for (uint8_t i = 0; i < 5; ++i) {
    // All five frames share one signal table, so positions may be reused while values may not: a
    // list built from a remembered frame would still show 0 and 1 in the second round.
    store->UpdateMeasurements(0, decoded.frame(i, static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(store->MakeEnumerationList(e).Values, (base::List{uint8_t{i}, uint8_t(i + 1)}));
  }
}

TEST(StoreEnumerationList, NullFileAndNoConnections) {
  auto store = NewStore(2);
  EnumerationList none = store->MakeEnumerationList(nullptr);
  EXPECT_TRUE(none.Values.empty());
  EXPECT_FALSE(none.Err);
  auto empty = NewStore(0);
  EnumerationList list =
      empty->MakeEnumerationList(file({field("x", "ubyte"), field("y", "Bogus")}));
  // Each field keeps its place in the list even without a value or with an unknown type; the type
  // problem is reported beside the list, in Err.
  EXPECT_EQ(list.Values, (base::List{{}, {}}));
  ASSERT_TRUE(list.Err);
  EXPECT_EQ(list.Err->Text(), "unsupported field type Bogus");
}

// Lists are built while frames are replaced, some with new tables: every
// list's values come from one frame (x and y are always written together).
TEST(StoreEnumerationList, ListsAreSnapshotsBesideTheWriter) {
  auto store = NewStore(2);
  DecodedFrames decoded;
  const EnumerationPtr e = file({field("x", "ubyte"), field("y", "ubyte")});
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  readers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EnumerationList list = store->MakeEnumerationList(e);
        // Holds before the first update as well: the list then has two empty entries, which are
        // equal. A failed ASSERT ends only this reader's lambda.
        ASSERT_EQ(list.Values.size(), 2u);
        EXPECT_EQ(list.Values[0], list.Values[1]);
        EXPECT_FALSE(list.Err);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto v = static_cast<uint8_t>(i);
    // Every 50th update, 40 of the 2000, brings a frame with its own table, and the next one
    // returns to the decoder's table. Positions therefore have to be resolved again while readers
    // run. The byte wraps after 255, which does no harm since x and y get the same value.
    if (i % 50 == 0) {
      store->UpdateMeasurements(0, frame({{"x", "USINT", v}, {"y", "USINT", v}}));
    } else {
      store->UpdateMeasurements(0, decoded.frame(v, v));
    }
  }
  stop = true;
  readers.clear();
}

}  // namespace
}  // namespace measurementstore
