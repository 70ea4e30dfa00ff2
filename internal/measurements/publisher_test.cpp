/*
 * Drives the publishing side of the handler against a fake connection and a clock that moves only
 * when a test says so. Frames go in through handleMessage, or straight into the store;
 * sendMeasurements turns them into a message, which the tests read back from the connection's
 * recorded attempts. Single attempts are tested by direct calls, the periodic task by moving the
 * clock from one awaited deadline to the next. The sequence number links many of the checks: it
 * shows which attempts used up a number and which did not.
 */
#include <proton/message.hpp>
#include <proton/scalar.hpp>

#include <gtest/gtest.h>

#include "internal/measurements/handler.h"
#include "internal/measurements/testing/fixtures.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/timestamp.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/kxamqp/value_conversion.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/metrics/record.h"
#include "libs/metrics/testing/counting_recorder.h"
#include "libs/outbox/dispatcher.h"
#include "libs/outbox/outbox.h"
#include "libs/outbox/testing/outbox_testing.h"

namespace measurements {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;
using testing::Decoder;
using testing::Frame0;
using testing::Frame1;
using testing::Frame2;

MeasurementMessage message(int64_t conn, std::vector<uint8_t> bytes) {
  // The length is read before `bytes` is moved from.
  auto n = static_cast<int64_t>(bytes.size());
  return {conn, std::move(bytes), n};
}

// The value of `key` in a decoded AMQP map.
base::Value mapValue(const base::Value& map, const std::string& key) {
  // An absent key gives an empty value, so comparing the result with a real expected value fails
  // instead of crashing.
  for (const auto& e : map.as<base::Map>()) {
    if (e.key == base::Value(key)) return e.value;
  }
  return base::Value();
}

// All handlers a test makes share one clock and one connection, so the number of attempts on the
// connection is the sum over them.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { handler_ = make(testing::kEnumerationYaml); }

  std::unique_ptr<Handler> make(const std::string& yaml,
                                std::map<std::string, std::string> trainModes = {}) {
    // Three connections and a period of 1 s, which puts the freshness limit at 4 s. The direct
    // dispatcher keeps nothing back: a send that fails is reported at once.
    auto h =
        NewHandler(3, {testing::Enumeration(yaml)}, 1s, outbox::NewDirectDispatcher(connection_),
                   std::move(trainModes), "4711", &clock_);
    EXPECT_TRUE(h.has_value());
    (*h)->UpdateSignalDecoder(Decoder("7"));
    return std::move(*h);
  }
  // Gives each of the three connections one good frame. All three are needed, as a single
  // connection without data stops the stream. The leading 7 in Frame1 and Frame2 is the version
  // that Decoder("7") expects.
  void feedAll(Handler& h) {
    h.handleMessage(message(
        0,
        Frame0{.speed = 88, .cabActive = true, .doorLeft = true, .mode = 2, .temp = 0.5f}.Bytes()));
    h.handleMessage(message(1, Frame1(7, -12)));
    h.handleMessage(message(2, Frame2(7, 123456)));
  }

  // Stamps, freshness and ticks all follow this clock; it moves only when a
  // test advances it.
  base::testing::TestClock clock_;
  std::shared_ptr<kxamqp::testing::FakeConnection> connection_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
  // Declared last and so destroyed first, while the clock it points to still exists.
  std::unique_ptr<Handler> handler_;
};

TEST_F(PublisherTest, MessageCarriesEnvelopePropertiesAndFieldsInFileOrder) {
  LogCapture logs;
  feedAll(*handler_);
  ASSERT_TRUE(handler_->sendMeasurements({}).has_value());
  ASSERT_EQ(connection_->attempts(), 1u);
  auto sent = connection_->Attempt(0);
  const std::string address = "pubsub/tavi/toshore/4711/tmx/measurements.v1";
  EXPECT_EQ(sent.name, "zel-tmx-orvel-measurements");
  EXPECT_EQ(sent.address, address);
  ASSERT_TRUE(sent.options.has_value());
  EXPECT_EQ(sent.options->Name, "zel-tmx-orvel-measurements");
  EXPECT_TRUE(sent.options->Capabilities.empty());
  EXPECT_EQ(sent.options->SourceDurability, kxamqp::Durability::kUnsettledState);
  EXPECT_EQ(sent.options->TargetDurability, kxamqp::Durability::kUnsettledState);

  const proton::message& m = sent.message.amqp;
  EXPECT_EQ(m.to(), address);
  EXPECT_EQ(m.subject(), address);
  // Three days: 3 * 24 * 3600 * 1000 ms.
  EXPECT_EQ(m.ttl().milliseconds(), 259200000);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_FALSE(m.durable());
  // The clock stands still during the send, so the message's time equals the clock's present time,
  // cut down to whole milliseconds.
  const int64_t createdMs = m.creation_time().milliseconds();
  EXPECT_EQ(createdMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                           clock_.SystemNow().time_since_epoch())
                           .count());

  auto props = m.properties();
  // The count is checked as well, so an additional property would be noticed.
  EXPECT_EQ(props.size(), 3u);
  EXPECT_EQ(props.get("x-generated-by").type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(props.get("x-generated-by")), "tmx_orvel");
  EXPECT_EQ(props.get("sequence").type(), proton::LONG);
  EXPECT_EQ(proton::get<int64_t>(props.get("sequence")), 1);
  EXPECT_EQ(props.get("designation").type(), proton::USHORT);
  // The rolling stock number is given to the handler as the text "4711" and leaves as a number.
  EXPECT_EQ(proton::get<uint16_t>(props.get("designation")), 4711);

  auto body = kxamqp::FromProtonValue(m.body());
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  ASSERT_TRUE(body->is<base::List>());
  ASSERT_EQ(body->as<base::List>().size(), 1u);
  const base::Value& map = body->as<base::List>()[0];
  EXPECT_EQ(map.as<base::Map>().size(), 3u);
  EXPECT_EQ(mapValue(map, "enumeration"), base::Value("test-measurements"));
  // "created" is the creation time as body timestamp text.
  EXPECT_EQ(mapValue(map, "created"),
            base::Value(base::FormatUTCMillis(
                std::chrono::system_clock::time_point(std::chrono::milliseconds(createdMs)))));
  // The values are those from feedAll; -12 and 123456 are the second arguments of Frame1 and
  // Frame2. The C++ types matter here, since each one must survive the trip through the AMQP body.
  const base::List want = {
      uint16_t{88},  0.5f, uint8_t{2}, int16_t{-12}, uint32_t{123456},
      base::Value(),  // Missing: not received, sent as null
      uint8_t{0xC0},  // CabActive (bit 7) and DoorLeft (bit 6)
      uint16_t{7},
  };
  EXPECT_EQ(mapValue(map, "measurements"), base::Value(want));

  // The first message carried 1, so the next one will carry 2.
  EXPECT_EQ(handler_->sequenceNumber(), 2);
  // The very first successful check is logged as resuming too, because the handler starts out in
  // the state without recent data.
  EXPECT_EQ(logs.Count("info", "Resuming measurement stream, valid data in store"), 1u);
  // Eight is the length of the list, including the null for the field that was not received.
  EXPECT_EQ(logs.Count("debug", "Sent 8 measurements for enumeration test-measurements"), 1u);
}

// A silent connection stops the stream (no message, no number used); its
// return resumes it with the next number.
TEST_F(PublisherTest, StaleConnectionStopsAndResumesWithoutGap) {
  LogCapture logs;
  EXPECT_EQ(handler_->sendMeasurements({}).error().Text(), "invalid data");  // nothing received yet
  feedAll(*handler_);
  ASSERT_TRUE(handler_->sendMeasurements({}).has_value());  // sequence 1

  // Connections 0 and 1 keep delivering; connection 2 goes silent.
  clock_.Advance(3s);
  handler_->handleMessage(message(0, Frame0{}.Bytes()));
  handler_->handleMessage(message(1, Frame1(7, 0)));
  ASSERT_TRUE(handler_->sendMeasurements({}).has_value());  // 3 s < 4 periods: sequence 2
  // Connection 2 was last heard 5 s ago now, beyond the limit of four periods. The other two get
  // new frames, so it alone stops the stream.
  clock_.Advance(2s);
  handler_->handleMessage(message(0, Frame0{}.Bytes()));
  handler_->handleMessage(message(1, Frame1(7, 0)));
  // Repeated on purpose: three failing ticks must give one warning, not three.
  for (int i = 0; i < 3; ++i) {
    auto s = handler_->sendMeasurements({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "invalid data");
    EXPECT_TRUE(s.error().Is(ErrNoValidData)) << "counted as a tick without valid data";
  }
  EXPECT_EQ(connection_->attempts(), 2u);
  // Numbers 1 and 2 went out; the failed ticks in between used none, so 3 is still the next.
  EXPECT_EQ(handler_->sequenceNumber(), 3);
  EXPECT_EQ(logs.Count("warning", "Stopping measurements stream due to no or outdated data"), 1u);

  // Bad frames do not count as fresh data either.
  handler_->handleMessage(message(2, Frame2(8, 1)));
  // The frame starts with 8 where the decoder expects 7. It is dropped without stamping connection
  // 2, which therefore stays stale.
  EXPECT_FALSE(handler_->sendMeasurements({}).has_value());

  handler_->handleMessage(message(2, Frame2(7, 5)));
  ASSERT_TRUE(handler_->sendMeasurements({}).has_value());
  ASSERT_EQ(connection_->attempts(), 3u);
  EXPECT_EQ(proton::get<int64_t>(connection_->Attempt(2).message.amqp.properties().get("sequence")),
            3);
  // Once for the start of the stream and once for its return after the silence.
  EXPECT_EQ(logs.Count("info", "Resuming measurement stream, valid data in store"), 2u);
}

TEST_F(PublisherTest, FreshnessCutOffIsFourPeriodsInclusive) {
  feedAll(*handler_);
  // The cut-off is now - 4 * 1 s, which is exactly the stamp of the frames, and an equal stamp is
  // recent. One more nanosecond puts the cut-off past it. The send in between does not renew the
  // stamps.
  clock_.Advance(4s);
  EXPECT_TRUE(handler_->sendMeasurements({}).has_value());
  clock_.Advance(1ns);
  EXPECT_FALSE(handler_->sendMeasurements({}).has_value());
}

TEST_F(PublisherTest, FailedSendUsesItsNumberAndFails) {
  LogCapture logs;
  feedAll(*handler_);
  connection_->FailWith(base::Error::New("no connection to the AMQP server"));
  for (int i = 0; i < 2; ++i) {
    auto s = handler_->sendMeasurements({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "no connection to the AMQP server");
    EXPECT_FALSE(s.error().Is(ErrNoValidData)) << "a failed send is not a tick without data";
  }
  connection_->FailWith(std::nullopt);
  EXPECT_TRUE(handler_->sendMeasurements({}).has_value());
  // The fake connection records failed sends too, so the numbers of the two lost messages can be
  // checked: 1 and 2 failed, 3 went through.
  ASSERT_EQ(connection_->attempts(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        proton::get<int64_t>(
            connection_->Attempt(static_cast<size_t>(i)).message.amqp.properties().get("sequence")),
        i + 1);
  }
  auto errors = logs.Find("error", "Failed to send message to AMQP queue");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].value("error", ""), "no connection to the AMQP server");
}

TEST_F(PublisherTest, ConversionErrorsSendTheRestOrNothing) {
  // Mode is a BYTE (uint8): as "ushort" it cannot be converted.
  const std::string someBad = R"(version: 1.0.0
header: {identifier: partial, rollingstock: R, version: "1"}
fields:
  - {name: Mode, type: ushort}
  - {name: Speed, type: ushort}
)";
  // Mode fails to convert and Missing is only null, so no value is left beside the error and the
  // whole attempt fails.
  const std::string allBad = R"(version: 1.0.0
header: {identifier: none, rollingstock: R, version: "1"}
fields:
  - {name: Mode, type: ushort}
  - {name: Missing, type: ushort}
)";
  const std::string noneKnown = R"(version: 1.0.0
header: {identifier: empty, rollingstock: R, version: "1"}
fields:
  - {name: Missing, type: ushort}
)";
  {
    LogCapture logs;
    auto h = make(someBad);
    feedAll(*h);
    EXPECT_TRUE(h->sendMeasurements({}).has_value());
    EXPECT_EQ(h->sequenceNumber(), 2);
    auto warn = logs.Find("warning",
                          "failed to convert some measurements to AMQP payload, sending the rest");
    ASSERT_EQ(warn.size(), 1u);
    // The warning has to name the field that failed, or nobody could tell which entry of the file
    // is wrong.
    EXPECT_NE(warn[0].value("error", "").find("Mode"), std::string::npos);
  }
  {
    auto h = make(allBad);
    feedAll(*h);
    auto s = h->sendMeasurements({});
    ASSERT_FALSE(s.has_value());
    // rfind with position 0 looks at the start of the text only, so this tests for the prefix; the
    // conversion error follows it.
    EXPECT_EQ(s.error().Text().rfind("failed to convert all measurements to AMQP payload: ", 0), 0u)
        << s.error().Text();
    // The attempt ended before anything was handed over, so number 1 is still free.
    EXPECT_EQ(h->sequenceNumber(), 1);
  }
  {
    auto h = make(noneKnown);  // no values and no error: a list of nulls is sent
    feedAll(*h);
    EXPECT_TRUE(h->sendMeasurements({}).has_value());
    EXPECT_EQ(h->sequenceNumber(), 2);
  }
  // The handlers share the connection: one attempt from the first block, none from the second, one
  // from the third.
  EXPECT_EQ(connection_->attempts(), 2u);
}

TEST_F(PublisherTest, TrainModeValues) {
  // A store fed by hand, so that every kind of value can be offered.
  auto h = make(testing::kEnumerationYaml);
  h->store().UpdateMeasurements(0, vendor::MeasureValues::FromList({
                                       {"On", "BOOL", true},
                                       {"Off", "BOOL", false},
                                       {"Level", "BYTE", uint8_t{200}},
                                       {"BadBool", "BOOL", uint8_t{1}},
                                       {"BadByte", "BYTE", uint16_t{1}},
                                       {"Word", "WORD", uint16_t{1}},
                                   }));
  // An empty `value` means that the call must fail with exactly the text in `error`.
  struct Case {
    const char* name;
    std::optional<double> value;
    std::string error;
  };
  const Case cases[] = {
      {"On", 1.0, ""},
      {"Off", 0.0, ""},
      {"Level", 200.0, ""},
      {"BadBool", std::nullopt, "train mode BOOL measurement 'BadBool' is not of type bool: uint8"},
      {"BadByte", std::nullopt,
       "train mode BYTE measurement 'BadByte' is not of type uint8: uint16"},
      {"Word", std::nullopt, "train mode measurement 'Word' value is unsupported type: WORD"},
      {"Absent", std::nullopt, "failed to get value for train mode measurement 'Absent'"},
  };
  for (const auto& c : cases) {
    auto v = h->getTrainModeValue(c.name);
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
      EXPECT_EQ(*v, *c.value) << c.name;
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      // The whole text is compared. For "Absent" that is the outer message alone; the store's own
      // "not found" text is not part of it.
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
}

TEST_F(PublisherTest, MissingTrainModeMeasurementIsLoggedAtDebugEveryRound) {
  LogCapture logs;
  auto h = make(testing::kEnumerationYaml, {{"CabActive", "cab_active"}, {"Nowhere", "nowhere"}});
  feedAll(*h);
  h->recordTrainModeMetrics();
  h->recordTrainModeMetrics();
  auto lines = logs.Find("debug", "failed to get train mode measurement - ignored");
  // One line for each of the two rounds, both about "Nowhere". CabActive can be read and adds
  // none, and the failure is not silenced after the first time.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("error", ""),
            "failed to get value for train mode measurement 'Nowhere'");
}

TEST(PublishingSchedule, TicksKeepToTheGridAndKeepOneMissedTick) {
  using std::chrono::milliseconds;
  const auto t0 = base::Clock::SteadyTime(std::chrono::seconds(100));
  const auto period = milliseconds(100);
  struct Case {
    milliseconds attemptEndsAfterTick;
    milliseconds wantNextAfterTick;
    bool wantPending;
  };
  const Case cases[] = {
      {milliseconds(10), milliseconds(100), false},  // quick attempt: next grid tick
      {milliseconds(100), milliseconds(200), true},  // ends exactly on the next tick
      {milliseconds(150), milliseconds(200), true},  // one tick missed: run at once
      {milliseconds(450), milliseconds(500), true},  // four missed: one kept, grid kept
  };
  for (const auto& c : cases) {
    // The tick being waited for is t0 + 100 ms. For an attempt that ends at 450 ms, 350 / 100
    // gives 3 whole periods, so the next is 100 + 4 * 100 = 500 ms and one of the missed ticks is
    // kept as pending.
    auto [next, pending] = nextTick(t0 + period, t0 + c.attemptEndsAfterTick, period);
    EXPECT_EQ(next, t0 + c.wantNextAfterTick) << c.attemptEndsAfterTick.count();
    EXPECT_EQ(pending, c.wantPending) << c.attemptEndsAfterTick.count();
  }
}

// The first tick comes one period after the start, every later one on the
// grid of the period; a tick missed while an attempt ran is kept once.
TEST_F(PublisherTest, SchedulerPublishesEveryPeriodUntilStopped) {
  LogCapture logs;
  auto h = NewHandler(3, {testing::Enumeration(testing::kEnumerationYaml)}, 20ms,
                      outbox::NewDirectDispatcher(connection_), {}, "1", &clock_);
  ASSERT_TRUE(h.has_value());
  (*h)->UpdateSignalDecoder(Decoder("7"));
  feedAll(**h);
  const auto t0 = clock_.SteadyNow();
  base::StopScope scope;
  (*h)->messageScheduler(scope.token(), scope.group());

  // Waiting comes before moving the clock: the task takes its start time from the clock, so an
  // earlier Advance could shift the whole grid.
  ASSERT_TRUE(clock_.WaitForDeadline(t0 + 20ms));
  clock_.Advance(19ms);
  ASSERT_TRUE(clock_.WaitForDeadline(t0 + 20ms));
  EXPECT_EQ(connection_->attempts(), 0u) << "nothing before the first period";
  clock_.Advance(1ms);
  // Once the task sleeps until the next deadline, the attempt before it has ended, so the number
  // of attempts can be read without a race.
  ASSERT_TRUE(clock_.WaitForDeadline(t0 + 40ms));
  EXPECT_EQ(connection_->attempts(), 1u);
  // Past two ticks at once: the one due runs and the missed one is kept,
  // then the grid goes on.
  clock_.Advance(45ms);
  ASSERT_TRUE(clock_.WaitForDeadline(t0 + 80ms));
  EXPECT_EQ(connection_->attempts(), 3u);
  scope.Stop();
  // The task has ended after this, so the attempts and log lines below can no longer change.
  scope.Wait();
  const size_t n = connection_->attempts();
  ASSERT_EQ(n, 3u);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(
        proton::get<int64_t>(connection_->Attempt(i).message.amqp.properties().get("sequence")),
        static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(logs.Count("debug", "Shutting down messageScheduler"), 1u);
}

// The measurements sent_ok and sent_nok counts of `address`.
std::pair<double, double> sentCounts(const std::string& address) {
  // The counters belong to the installed recorder and not to a handler, so a test needs an address
  // of its own to get counts that start at zero.
  const auto& recorder = metrics::testing::CountingRecorder::Installed();
  return {static_cast<double>(recorder.AMQPSends(address, "measurements", metrics::kSentOk)),
          static_cast<double>(recorder.AMQPSends(address, "measurements", metrics::kSentNok))};
}

// Every attempt is counted once, a failed send as "sent_nok".
TEST_F(PublisherTest, SchedulerCountsFailedSendsAsSentNok) {
  metrics::testing::CountingRecorder::Installed();
  constexpr auto kPeriod = 20ms;
  // The process id goes into the rolling stock number, and through it into the address under which
  // the sends are counted.
  auto h = NewHandler(3, {testing::Enumeration(testing::kEnumerationYaml)}, kPeriod,
                      outbox::NewDirectDispatcher(connection_), {},
                      fmt::format("nok{}", ::getpid()), &clock_);
  ASSERT_TRUE(h.has_value());
  (*h)->UpdateSignalDecoder(Decoder("7"));
  // `ticks` ticks of the publishing task; each has ended when the task
  // sleeps until the next.
  const auto run = [&](int ticks) {
    base::StopScope scope;
    // Fed again for each run. The first run moves the clock by 60 ms, so the second tick of the
    // next run would come 100 ms after the first feed, beyond the 80 ms limit, and would fail for
    // lack of data.
    feedAll(**h);
    const auto t0 = clock_.SteadyNow();
    (*h)->messageScheduler(scope.token(), scope.group());
    for (int i = 1; i <= ticks; ++i) {
      // The task must be asleep before the clock moves by exactly one period; otherwise a tick
      // could be missed and the number of attempts would vary.
      ASSERT_TRUE(clock_.WaitForDeadline(t0 + i * kPeriod));
      clock_.Advance(kPeriod);
    }
    // Waits for the sleep after the last tick, so that its metrics are recorded before the task is
    // stopped.
    ASSERT_TRUE(clock_.WaitForDeadline(t0 + (ticks + 1) * kPeriod));
    scope.Stop();
    scope.Wait();
  };
  connection_->FailWith(base::Error::New("no connection to the AMQP server"));
  run(3);
  ASSERT_EQ(connection_->attempts(), 3u);
  EXPECT_EQ(sentCounts((*h)->address()), std::make_pair(0.0, 3.0));
  connection_->FailWith(std::nullopt);
  run(2);
  ASSERT_EQ(connection_->attempts(), 5u);
  // The counts add up over both runs: the three failures remain and the two good sends join them.
  EXPECT_EQ(sentCounts((*h)->address()), std::make_pair(2.0, 3.0));
}

// With an outbox, a tick that cannot go out is kept (and still counts as a
// failed attempt); it leaves, as built and in order, once the link is back.
TEST_F(PublisherTest, TicksThatCannotGoOutAreKeptInTheOutbox) {
  // Declared before the outbox and the handler, so the directory goes away only after these local
  // handles to its user.
  outbox::testing::TempDir dir;
  auto box = outbox::NewOutbox({dir.path().string(), 16 << 20, std::chrono::hours(3)}, connection_);
  ASSERT_TRUE(box.has_value());
  auto h = NewHandler(3, {testing::Enumeration(testing::kEnumerationYaml)}, 1s, *box, {}, "4711",
                      &clock_);
  ASSERT_TRUE(h.has_value());
  (*h)->UpdateSignalDecoder(Decoder("7"));
  feedAll(**h);

  connection_->FailWith(base::Error::New("no connection established with AMQP server"));
  for (int i = 0; i < 2; ++i) {
    auto sent = (*h)->sendMeasurements({});
    ASSERT_FALSE(sent);
    // Being kept is still reported as an error, with a kind of its own, so a caller can tell it
    // from a message that was lost.
    EXPECT_TRUE(sent.error().Is(ErrKeptInOutbox));
  }
  EXPECT_EQ((*box)->Stats().messages, 2u);

  connection_->FailWith(std::nullopt);
  // Up again: the next tick queues behind the two kept ones.
  EXPECT_FALSE((*h)->sendMeasurements({}));
  auto drained = (*box)->drainOnce({});
  ASSERT_TRUE(drained);
  // The two messages from the time without a link and the one that queued behind them.
  EXPECT_EQ(*drained, 3u);
  // The outbox is empty again, so this message goes out directly and the attempt succeeds.
  ASSERT_TRUE((*h)->sendMeasurements({}));
  const auto sent = connection_->sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // Kept messages leave with the number they were built with. The order 1 to 4 shows that
    // nothing was renumbered, lost or overtaken.
    EXPECT_EQ(sent[i].sequence(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(sent[i].address, (*h)->address());
  }
}

}  // namespace
}  // namespace measurements
