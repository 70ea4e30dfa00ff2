/*
 * Runs the handler with small hand-made frames and checks what it stores, counts and logs. Most
 * tests build a handler with make(), install a decoder and pass frames straight to handleMessage
 * on the test's own thread; one sends real datagrams through the listeners, and one swaps decoders
 * from a second thread. Store stamps come from a test clock and log lines from a LogCapture, which
 * has to exist before the step whose lines are counted.
 */
#include "internal/measurements/handler.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/measurements/testing/fixtures.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/outbox/dispatcher.h"

namespace measurements {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;
using testing::Decoder;
using testing::Frame0;
using testing::Frame1;
using testing::Frame2;

constexpr const char* kNotSaving0 = "Not saving new measurement data with update from connection 0";

// The clock and the connection are fixture members, so they outlive the handlers that the test
// bodies create. The handler keeps a reference to the clock.
class HandlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Handler> make(const std::string& yaml = testing::kEnumerationYaml) {
    auto h = NewHandler(3, {testing::Enumeration(yaml)}, 1s,
                        outbox::NewDirectDispatcher(connection_), {}, "4711", &clock_);
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    return std::move(*h);
  }
  static MeasurementMessage message(int64_t conn, std::vector<uint8_t> bytes) {
    // Taken before the move: the braces below are evaluated left to right, so a size read in the
    // third place would come from the emptied vector.
    auto n = static_cast<int64_t>(bytes.size());
    return {conn, std::move(bytes), n};
  }

  // The store's stamps and cut-offs come from this clock.
  base::testing::TestClock clock_;
  std::shared_ptr<kxamqp::testing::FakeConnection> connection_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
};

TEST_F(HandlerTest, NewHandlerRefusesBadArguments) {
  auto file = testing::Enumeration(testing::kEnumerationYaml);
  struct Case {
    const char* what;
    enumeration_files::EnumerationFileList files;
    base::Duration frequency;
    std::string error;
  };
  // The same file twice is refused too, since the entries are counted and not compared.
  const Case cases[] = {
      {"no file", {}, 1s, "expected a single enumFile"},
      {"two files", {file, file}, 1s, "expected a single enumFile"},
      {"zero frequency", {file}, 0s, "invalid measurements frequency 0s: must be above zero"},
      {"negative frequency", {file}, -2s, "invalid measurements frequency -2s: must be above zero"},
  };
  for (const auto& c : cases) {
    auto h = NewHandler(3, c.files, c.frequency, outbox::NewDirectDispatcher(connection_), {}, "1");
    ASSERT_FALSE(h.has_value()) << c.what;
    EXPECT_EQ(h.error().Text(), c.error) << c.what;
  }
  auto h = NewHandler(3, {file}, 1s, outbox::NewDirectDispatcher(connection_), {}, "4711");
  ASSERT_TRUE(h.has_value());
  // The 4711 in the path shows that the address was built before the number was moved into its own
  // member.
  EXPECT_EQ((*h)->address(), "pubsub/tavi/toshore/4711/tmx/measurements.v1");
  EXPECT_EQ((*h)->sequenceNumber(), 1);
  EXPECT_FALSE((*h)->IsDecoderReady());
}

TEST_F(HandlerTest, GoodFrameIsStoredWithItsTypedValues) {
  auto h = make();
  h->UpdateSignalDecoder(Decoder("7"));
  // Version 7 prints as "7", the text the decoder was made with, so the frame passes the version
  // check.
  Frame0 f{
      .version = 7, .speed = 1234, .cabActive = true, .doorLeft = false, .mode = 3, .temp = -1.5f};
  h->handleMessage(message(0, f.Bytes()));
  EXPECT_EQ(h->framesStored(), 1u);
  auto speed = h->store().GetMeasurementByName("Speed");
  ASSERT_TRUE(speed.has_value());
  // The expected values carry the signal's own type, here uint16_t, so the check covers the type
  // kept as well as the number.
  EXPECT_EQ(speed->Value, base::Value(uint16_t{1234}));
  EXPECT_EQ(speed->TypeName, "UINT");
  EXPECT_EQ(h->store().GetMeasurementByName("CabActive")->Value, base::Value(true));
  EXPECT_EQ(h->store().GetMeasurementByName("Mode")->Value, base::Value(uint8_t{3}));
  EXPECT_EQ(h->store().GetMeasurementByName("Temp")->Value, base::Value(-1.5f));
}

// Every way a frame can be refused: logged with its cause, nothing stored.
TEST_F(HandlerTest, RefusedFramesAreLoggedAndNotStored) {
  struct Case {
    const char* what;
    std::shared_ptr<const vendor::SignalDecoder> decoder;
    MeasurementMessage msg;
    std::string error;
  };
  // The cases follow the order of the checks in decodeFrame. A missing decoder ends it first, then
  // a wrong length: {7, 0, 1} fails with 3 bytes against 10 before its version is looked at. In
  // the "no version signal" case the frame is built with 7, but the decoder has no signal of that
  // name, so the message shows an empty version.
  const Case cases[] = {
      {"no decoder", nullptr, message(0, Frame0{}.Bytes()), "decoder not yet ready"},
      {"short frame", Decoder("7"), message(0, {7, 0, 1}),
       "failed to decode incoming message for connection 0: packet payload length mismatch, "
       "expected 10 got 3"},
      {"datagram cut to the buffer", Decoder("7"), message(2, std::vector<uint8_t>(2048, 0xAB)),
       "failed to decode incoming message for connection 2: packet payload length mismatch, "
       "expected 6 got 2048"},
      {"other version", Decoder("7"), message(1, Frame1(8, -5)),
       "UDP Codec version mismatch. receive.xml version used to build message was 8, but our "
       "decoder has 7"},
      {"version written differently", Decoder("7.0"), message(0, Frame0{.version = 7}.Bytes()),
       "UDP Codec version mismatch. receive.xml version used to build message was 7, but our "
       "decoder has 7.0"},
      {"no version signal", Decoder("7", /*withVersion1=*/false), message(1, Frame1(7, 1)),
       "UDP Codec version mismatch. receive.xml version used to build message was , but our "
       "decoder has 7"},
      {"connection without signals", Decoder("7", true, 5), message(4, {1, 2, 3}),
       "failed to decode incoming message for connection 4: packet payload length mismatch, "
       "expected 0 got 3"},
  };
  for (const auto& c : cases) {
    // A capture per case, so the count of one line below is not disturbed by earlier cases.
    LogCapture logs;
    // Five connections instead of the three of make(), so that id 4 of the last case is within the
    // handler's range.
    auto h = NewHandler(5, {testing::Enumeration(testing::kEnumerationYaml)}, 1s,
                        outbox::NewDirectDispatcher(connection_), {}, "1", &clock_);
    ASSERT_TRUE(h.has_value());
    (*h)->UpdateSignalDecoder(c.decoder);
    (*h)->handleMessage(c.msg);
    EXPECT_EQ((*h)->framesStored(), 0u) << c.what;
    EXPECT_EQ((*h)->framesDropped(), 1u) << c.what;
    // Searched by message text and not by level alone: the decoders "7" and "7.0" cannot both
    // match the one enumeration file, so installing a decoder can log an error line of its own.
    auto lines = logs.Find("error", "Not saving new measurement data with update from connection " +
                                        std::to_string(c.msg.ConnectionId));
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].value("error", ""), c.error) << c.what;
    EXPECT_FALSE((*h)->store().HasRecentData(clock_.SteadyNow() - 1h)) << c.what;
  }
}

TEST_F(HandlerTest, RandomBytesNeverCrashAndAreDropped) {
  auto h = make();
  h->UpdateSignalDecoder(Decoder("7"));
  // A fixed seed gives the same frames in every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition.
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Lengths run from 0 to 23, which includes the empty frame.
    std::vector<uint8_t> bytes(seed % 24);
    for (auto& b : bytes) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      b = static_cast<uint8_t>(seed >> 24);
    }
    h->handleMessage(message(static_cast<int64_t>(seed % 3), std::move(bytes)));
  }
  // Each frame has to end in exactly one of the two counters. How they split is left open, since
  // random bytes may happen to form an acceptable frame.
  EXPECT_EQ(h->framesStored() + h->framesDropped(), 2000u);
}

TEST_F(HandlerTest, ReadinessChangeIsLoggedOncePerChange) {
  LogCapture logs;
  auto h = make();
  h->UpdateSignalDecoder(Decoder("7"));
  // The first of these frames notices the decoder and logs "Ready"; the other two find no change.
  // Without a frame between two swaps the handler would not see the state in between.
  for (int i = 0; i < 3; ++i) h->handleMessage(message(0, Frame0{}.Bytes()));
  h->UpdateSignalDecoder(nullptr);
  for (int i = 0; i < 3; ++i) h->handleMessage(message(0, Frame0{}.Bytes()));
  h->UpdateSignalDecoder(Decoder("7"));
  h->handleMessage(message(0, Frame0{}.Bytes()));
  // Ready is logged at the first and the seventh frame, not Ready at the fourth. The frames stored
  // are 3 + 1, those dropped the 3 in the middle.
  EXPECT_EQ(logs.Count("warning", "Measurements decoder changed state to Ready"), 2u);
  EXPECT_EQ(logs.Count("warning", "Measurements decoder changed state to not Ready"), 1u);
  EXPECT_EQ(h->framesStored(), 4u);
  EXPECT_EQ(h->framesDropped(), 3u);
}

TEST_F(HandlerTest, VersionMismatchWithTheEnumerationFileIsOnlyLogged) {
  struct Case {
    const char* metadata;
    const char* decoderVersion;
    std::optional<std::string> logged;  // the error line, if any
  };
  // In the third case both versions print as 7 yet the line is expected, because the file's value
  // is a number. A missing entry prints as ''.
  const Case cases[] = {
      {"  specification_version: \"7\"\n", "7", std::nullopt},
      {"  specification_version: \"7\"\n", "8",
       "measurements enumeration file m specfication upload mismatch: '7' != '8'"},
      {"  specification_version: 7\n", "7",  // a number is never equal to the text
       "measurements enumeration file m specfication upload mismatch: '7' != '7'"},
      {"  other: x\n", "7",
       "measurements enumeration file m specfication upload mismatch: '' != '7'"},
  };
  for (const auto& c : cases) {
    std::string yaml = std::string(
                           "version: 1.0.0\nheader:\n  identifier: m\n  rollingstock: R\n  "
                           "version: \"1\"\nmetadata:\n") +
                       c.metadata + "fields:\n  - name: Speed\n    type: ushort\n";
    LogCapture logs;
    auto h = make(yaml);
    h->UpdateSignalDecoder(Decoder(c.decoderVersion));
    // Every error line is collected, so an unexpected extra one fails the case as well.
    std::vector<std::string> errors;
    for (const auto& l : logs.Records()) {
      if (l.value("level", "") == "error") errors.push_back(l.value("message", ""));
    }
    if (c.logged) {
      EXPECT_EQ(errors, std::vector<std::string>{*c.logged}) << c.metadata;
    } else {
      EXPECT_TRUE(errors.empty()) << c.metadata;
    }
    EXPECT_TRUE(h->IsDecoderReady());  // installed either way
  }
}

// Frames sent as datagrams are decoded on the intake's task and stored by
// connection; a bad one is dropped with its line, which names the connection
// in the field "connid"; the publishing task ends at its stop.
TEST_F(HandlerTest, IntakeStoresFramesFromEveryConnectionAndStops) {
  LogCapture logs;
  auto h = make();
  h->UpdateSignalDecoder(Decoder("7"));
  const int base = testing::FreeUdpPortBase(3);
  ASSERT_NE(base, 0);
  {
    // Two scopes, so that the receiving tasks can be stopped and waited for before the publishing
    // task. Both end inside this block while the handler, declared outside it, is still alive.
    base::StopScope mainScope, udpScope;
    auto listeners = SetupUDPListeners(udpScope, *h, 3, base);
    ASSERT_TRUE(listeners.has_value()) << listeners.error().Text();
    h->Start(mainScope);
    testing::UdpSender sender;
    ASSERT_TRUE(sender.Send(base, Frame0{.speed = 9}.Bytes()));
    ASSERT_TRUE(sender.Send(base + 1, Frame1(7, -300)));
    ASSERT_TRUE(sender.Send(base + 2, Frame2(7, 70000)));
    ASSERT_TRUE(sender.Send(base + 2, Frame2(9, 1)));  // wrong version: dropped
    // The datagrams are handled on other tasks, so the test waits until all four are counted,
    // three stored and one dropped, before it stops the intake.
    base::testing::WaitUntil([&] { return h->framesStored() + h->framesDropped() >= 4; }, 5s);
    udpScope.Stop();
    udpScope.Wait();
    mainScope.Stop();
    mainScope.Wait();
  }
  EXPECT_EQ(h->framesStored(), 3u);
  EXPECT_EQ(h->framesDropped(), 1u);
  EXPECT_EQ(h->store().GetMeasurementByName("Pressure")->Value, base::Value(int16_t{-300}));
  // The refused frame of version 9 carried 1; 70000 shows that it did not replace the stored
  // value.
  EXPECT_EQ(h->store().GetMeasurementByName("Counter")->Value, base::Value(uint32_t{70000}));
  // True only when each of the three connections has a stamp at or after the cut-off, so one frame
  // from each is needed.
  EXPECT_TRUE(h->store().HasRecentData(clock_.SteadyNow() - 1min));
  // The stamps are now two minutes old and the cut-off is one minute back, so they lie a minute
  // before it.
  clock_.Advance(2min);
  EXPECT_FALSE(h->store().HasRecentData(clock_.SteadyNow() - 1min)) << "stale a minute on";
  auto dropped =
      logs.Find("error", "Not saving new measurement data with update from connection 2");
  ASSERT_EQ(dropped.size(), 1u);
  // The default of -1 keeps a line without the field from passing as connection 2.
  EXPECT_EQ(dropped[0].value("connid", int64_t{-1}), 2);
  EXPECT_EQ(logs.Count("debug", "Shutting down messageScheduler"), 1u);
}

// Decoder swaps while frames are decoded on another thread (run under TSan).
TEST_F(HandlerTest, DecoderSwapsWhileDecoding) {
  auto h = make();
  h->UpdateSignalDecoder(Decoder("7"));
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Every third step, beginning with i = 0, removes the decoder: 100 of the 300. Frames decoded
    // meanwhile may be stored or dropped.
    for (int i = 0; i < 300; ++i) h->UpdateSignalDecoder(i % 3 == 0 ? nullptr : Decoder("7"));
    // Installed before `done` is set, so the frame sent after the join is sure to find a decoder.
    h->UpdateSignalDecoder(Decoder("7"));
    done = true;
  });
  int frames = 0;
  // The loop may run any number of times, even none if the swapper finishes first, so the frames
  // are counted here and not assumed.
  while (!done) {
    h->handleMessage(message(0, Frame0{.speed = 1}.Bytes()));
    ++frames;
  }
  swapper.join();
  h->handleMessage(message(0, Frame0{.speed = 2}.Bytes()));
  EXPECT_EQ(h->framesStored() + h->framesDropped(), static_cast<uint64_t>(frames + 1));
  // The loop's frames carried speed 1, so 2 can only come from the last frame.
  EXPECT_EQ(h->store().GetMeasurementByName("Speed")->Value, base::Value(uint16_t{2}));
}

}  // namespace
}  // namespace measurements
