// tmx_tap end to end: the built tmx_tap binary attaches to the service's
// addresses on the test Artemis, messages built by the service's own
// builders are sent there, and the tap prints them decoded; --check finds a
// gap; against a broker of the test's own that is killed and started again,
// the tap connects again and goes on. (The tap attaches first: on an address
// the broker creates on demand, what is sent before any receiver exists need
// not be kept.)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/mutex.h"
#include "libs/base/testing/free_port.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/sender_options.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What is left of a tap after it has ended, filled in by finishTap. `status` is the exit code of
// the shell command, so a tap stopped by its `timeout` shows 124; it stays -1 when the command did
// not exit by itself.
struct TapRun {
  int status = -1;
  std::vector<json> lines;
  std::vector<std::string> raw;  // as printed (--compact lines are no JSON)
  std::string err;
};

// How often `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on behind each hit, so hits do not overlap: "aa" occurs once in "aaa". `what`
  // must not be empty, or `at` would not move and the loop would not end.
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Runs the tap as a child process and talks to the broker beside it. A test starts the tap, waits
// on its standard error until the receivers are attached, sends messages, and then calls finishTap
// for the exit code and the output. Standard output comes through a pipe that a reader thread
// collects into `raw_`; standard error goes to a file that can be read at any time.
class TapArtemisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = tmxtest::Artemis();
    // The skip leaves SetUp here and the test body does not run, but TearDown still does, with no
    // pipe and no reader.
    if (!b) GTEST_SKIP() << tmxtest::kNoArtemis;
    broker_ = *b;
    // Part of the service addresses and of the error file's name, so a run does not get the
    // messages of another one.
    rsn_ = tmxtest::UniqueId();
    kxamqp::Config amqp;
    amqp.Url = broker_.url;
    connection_ = std::make_unique<tmxtest::TestConnection>(amqp);
    ASSERT_TRUE(connection_->ok());
    ASSERT_TRUE(
        base::testing::WaitUntil([&] { return (*connection_)->IsOperational().has_value(); }, 20s));
  }

  // Sends over the fixture's connection unless another one is given, as for a broker of the test's
  // own. A failed ASSERT leaves only this helper, not the test: the tap then lacks a message for
  // its --count and runs until its `timeout` ends it.
  void send(const std::string& link, const std::string& address, kxamqp::MessageBuilder builder,
            tmxtest::TestConnection* connection = nullptr) {
    if (connection == nullptr) connection = connection_.get();
    auto message = builder.Build();
    ASSERT_TRUE(message.has_value()) << message.error().Text();
    const auto opts = kxamqp::UnsettledSenderOptions(link);
    auto sent = (*connection)
                    ->SendWithOpts(kxamqp::CallContext::Background(), link, address,
                                   std::move(*message), &opts);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }

  // One measurements message with the example file's list, as the publisher builds it.
  void sendMeasurements(int64_t sequence) {
    std::ifstream in(TMX_SOURCE_DIR "/examples/enumerations/orvel_measurements.yaml");
    auto file = enumeration_files::Parse(in);
    ASSERT_TRUE(file.has_value());
    auto list = enumeration_files::MakeEnumerationList(
        *file, [](const std::string& name) -> base::Result<base::Value> {
          // Names not listed here get an empty value. CabActive is given as true, yet the test
          // expects null for it, because CabA and CabB are among the names left empty.
          if (name == "Speed") return base::Value(uint16_t{88});
          if (name == "TrainMode") return base::Value(uint8_t{2});
          if (name == "CabActive") return base::Value(true);
          return base::Value();
        });
    const auto now = std::chrono::system_clock::now();
    base::StringMap map = builders::NewEnumerationBuilder()
                              .WithEnumeration(file->Header.Identifier)
                              .WithCreatedTimestamp(now)
                              .WithMeasurements(list.Values)
                              .Build();
    const std::string address = builders::GetMeasurementsAddress(rsn_);
    // `sequence` is the number the tap's --check follows: 1 then 2 is in order, 1 then 3 is a gap.
    auto builder = builders::NewEnvelope(address, now, builders::kMeasurementsTTL, sequence, rsn_);
    builder.WithPayload(builders::NewMeasurementMessageBuilder().AddEnumeration(map).Build());
    send(std::string(builders::kMeasurementsLinkName), address, std::move(builder));
  }

  // Starts the tap on the service's addresses and waits until its three
  // receivers are attached.
  void startTap(const std::string& args) {
    launchTap(fmt::format("--url {} --rsu {} {}", broker_.url, rsn_, args), 60);
    // One "receiving from" line is expected for each of the measurements, counters and events
    // addresses. Sending before the third one is there could lose a message, and --count would not
    // be reached.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return occurrences(errText(), "receiving from") == 3; }, 20s));
  }

  // Starts the tap with these arguments, ended by `timeout` after `seconds`.
  void launchTap(const std::string& args, int seconds) {
    errPath_ = std::filesystem::temp_directory_path() / ("tmx_tap_err_" + rsn_);
    // The shell splits this line at spaces and nothing in it is quoted, so `args` can hold several
    // options but no path with a space in it.
    const std::string cmd =
        fmt::format("timeout {} {} {} 2>{}", seconds, TMX_TAP_BINARY, args, errPath_.string());
    pipe_ = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe_, nullptr);
    // Reads all the time, so that the tap does not block on a full pipe. The loop ends at end of
    // file, when the tap has closed its output; it takes no notice of a stop request. The lock is
    // held only for the append and not while fgets waits, so linesSoFar can look in between.
    reader_ = std::jthread([this] {
      char buf[65536];
      while (std::fgets(buf, sizeof buf, pipe_) != nullptr) {
        base::MutexLock lock(linesMu_);
        raw_.emplace_back(buf);
      }
    });
  }

  // What the tap has written to standard error so far.
  std::string errText() const {
    // Opened anew for each call, so a polling caller sees what was added since. A file that is not
    // there yet gives an empty string.
    std::ifstream err(errPath_);
    return std::string(std::istreambuf_iterator<char>(err), {});
  }

  size_t linesSoFar() {
    base::MutexLock lock(linesMu_);
    return raw_.size();
  }

  // Waits for the tap to end (it stops after --count messages).
  TapRun finishTap() {
    // The order matters: the join returns once the tap's output has ended, and only then may
    // pclose free the FILE the reader was using.
    reader_.join();
    TapRun run;
    const int status = ::pclose(pipe_);
    // Keeps TearDown from closing the pipe a second time.
    pipe_ = nullptr;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    base::MutexLock lock(linesMu_);
    run.raw = raw_;
    for (const std::string& line : raw_) {
      // Other lines, such as those of --compact, are found only in `raw`. A line that starts like
      // JSON but is broken makes parse throw and fails the test.
      if (line.starts_with("{")) run.lines.push_back(json::parse(line));
    }
    std::ifstream err(errPath_);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    std::filesystem::remove(errPath_);
    return run;
  }

  void TearDown() override {
    // Still joinable only when a test left before finishTap. The join then waits until the tap
    // ends by itself or its `timeout` passes.
    if (reader_.joinable()) reader_.join();
    if (pipe_ != nullptr) ::pclose(pipe_);
  }

  tmxtest::Broker broker_;
  std::string rsn_;
  std::unique_ptr<tmxtest::TestConnection> connection_;
  std::filesystem::path errPath_;
  FILE* pipe_ = nullptr;
  base::Mutex linesMu_;
  std::vector<std::string> raw_ GUARDED_BY(linesMu_);
  // Declared last and so destroyed first: its destructor joins the thread while the mutex and
  // `raw_` still exist.
  std::jthread reader_;
};

TEST_F(TapArtemisTest, EveryKindDecodedFromTheServiceAddresses) {
  startTap("--count 5 --check --enumerations " TMX_SOURCE_DIR "/examples/enumerations");
  sendMeasurements(1);
  sendMeasurements(2);
  const auto now = std::chrono::system_clock::now();
  const std::string events = builders::GetEventsAddress(rsn_);
  // The list holds bare values in order. The names expected below, SoftwareVersion and
  // ServiceMode, come from the enumeration files the tap was given.
  base::StringMap counters = builders::NewCounterMessageBuilder()
                                 .WithEnumeration("orvel-status-counters")
                                 .WithCreatedTimestamp(now)
                                 .WithCountersList({std::string("V1.2.3"), std::string("normal")})
                                 .Build();
  send(std::string(builders::kCountersLinkName), builders::GetCountersAddress(rsn_),
       builders::NewEnvelope(builders::GetCountersAddress(rsn_), now, builders::kCountersTTL, 1,
                             rsn_)
           .WithPayload(base::List{base::Value(counters)}));
  base::StringMap event = builders::NewEventMessageBuilder()
                              .WithEventCode("7")
                              .WithReportedBy("RCU")
                              .WithCategory("1")
                              .WithOpenedTimestamp(now)
                              .Build();
  send(std::string(builders::kEventsLinkName), events,
       builders::NewEnvelope(events, now, builders::kEventsTTL, 1, rsn_)
           .WithDurability(true)
           .WithProperty("tmx-message-type", "event")
           .WithPayload(event));
  base::StringMap open = builders::NewOpenEventMessageBuilder()
                             .WithCreatedTimestamp(now)
                             .WithReportedBy("RCU")
                             .AddOpenEvent("7", now)
                             .Build();
  // Goes to the same address with the same sequence 1 as the event before it. The expected "0
  // repeats" holds only if the check counts the two message types apart.
  send(std::string(builders::kEventsLinkName), events,
       builders::NewEnvelope(events, now, builders::kOpenEventsTTL, 1, rsn_)
           .WithDurability(true)
           .WithProperty("tmx-message-type", "openevents")
           .WithPayload(open));

  const TapRun run = finishTap();
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 5u) << run.err;
  // A multiset, because the order in which messages of different addresses arrive is not fixed,
  // and measurements come twice.
  std::multiset<std::string> types;
  std::vector<int64_t> measurementSequences;
  for (const json& line : run.lines) {
    types.insert(line["type"].get<std::string>());
    // The expected designation stops at the 16-bit maximum: an id of 1234 stays 1234, one of 70000
    // becomes 65535.
    EXPECT_EQ(line["designation"], std::stoi(rsn_) > 65535 ? 65535 : std::stoi(rsn_));
    EXPECT_FALSE(line.contains("_check")) << line.dump();
    if (line["type"] == "measurements") {
      measurementSequences.push_back(line["sequence"].get<int64_t>());
      const json& m = line["body"]["measurements"];
      EXPECT_EQ(m["Speed"], 88);
      EXPECT_EQ(m["TrainMode"], (json{{"value", 2}, {"name", "service"}}));
      EXPECT_EQ(m["CabActive"], nullptr) << "CabA and CabB have no value, so the byte is null";
    }
    if (line["type"] == "counters") {
      EXPECT_EQ(line["body"]["counters"],
                (json{{"SoftwareVersion", "V1.2.3"}, {"ServiceMode", "normal"}}));
    }
  }
  EXPECT_EQ(types, (std::multiset<std::string>{"measurements", "measurements", "counters", "event",
                                               "openevents"}));
  EXPECT_EQ(measurementSequences, (std::vector<int64_t>{1, 2}));
  EXPECT_NE(run.err.find("check: 5 messages, 0 gaps (0 missing), 0 repeats, 0 other findings"),
            std::string::npos)
      << run.err;
}

TEST_F(TapArtemisTest, CheckReportsAGapAndExitsOne) {
  startTap("--count 2 --check --enumerations " TMX_SOURCE_DIR "/examples/enumerations");
  sendMeasurements(1);
  // Sequence 2 is left out: one gap with one missing message, which makes the exit code 1.
  sendMeasurements(3);
  const TapRun run = finishTap();
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[1]["_check"], (json{"sequence gap: 3 after 1"}));
  EXPECT_NE(run.err.find("check: 2 messages, 1 gaps (1 missing)"), std::string::npos) << run.err;
}

// The broker goes away under the tap (killed) and comes back: the tap says
// so, connects again after its pause, attaches its receiver again and
// prints what is sent then; --compact gives one short line each.
TEST_F(TapArtemisTest, ConnectsAgainWhenTheBrokerComesBack) {
  const int ports = base::testing::FreePortRange(6);
  ASSERT_GT(ports, 0);
  tmxtest::OwnBroker own("artemis", ports);
  // Must come before the url is read, since a first start can move to other ports.
  ASSERT_TRUE(own.Start()) << "see the start.log of the own broker";
  const std::string address = fmt::format("tmx.tap.restart.{}", rsn_);
  // Generous: the broker's second start takes a while on a loaded machine.
  launchTap(fmt::format("--url {} --address {} --count 2 --compact", own.broker().url, address),
            400);
  ASSERT_TRUE(
      base::testing::WaitUntil([&] { return occurrences(errText(), "receiving from") == 1; }, 30s))
      << errText();

  // Opens a connection for one message and closes it on return, so none of the test's own to this
  // broker has to survive the kill.
  const auto sendOne = [&](int64_t sequence) {
    kxamqp::Config amqp;
    amqp.Url = own.broker().url;
    tmxtest::TestConnection conn(amqp);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(base::testing::WaitUntil([&] { return conn->IsOperational().has_value(); }, 60s));
    send("tap-restart", address,
         builders::NewEnvelope(address, std::chrono::system_clock::now(), builders::kCountersTTL,
                               sequence, rsn_)
             .WithPayload(base::StringMap{{"reported_by", std::string("RCU")}}),
         &conn);
  };
  sendOne(1);
  // The first message must be printed before the kill; if it were lost with the broker, the tap
  // would not get to its count of 2.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return linesSoFar() == 1; }, 30s));

  own.Kill(SIGKILL);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        return errText().find("connection lost; connecting again in 1 s") != std::string::npos;
      },
      60s))
      << errText();
  ASSERT_TRUE(own.Start()) << "see the start.log of the own broker";
  // The error file keeps the line of the first attachment, so the second one brings the count to
  // 2. Only then is it time to send again.
  ASSERT_TRUE(
      base::testing::WaitUntil([&] { return occurrences(errText(), "receiving from") == 2; }, 120s))
      << errText();
  sendOne(2);

  const TapRun run = finishTap();
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.raw.size(), 2u) << run.err;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(run.raw[i].starts_with(fmt::format("{} unknown #{} ", address, i + 1)))
        << run.raw[i];
    EXPECT_NE(run.raw[i].find(" reported_by=RCU"), std::string::npos) << run.raw[i];
  }
}

}  // namespace
