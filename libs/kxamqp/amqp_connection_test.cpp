// The connection without a broker: an unreachable endpoint, the reconnection
// schedule, closing, and the option steps of NewAMQPConnection. The broker
// cases are in tests/amqp.
#include "libs/kxamqp/amqp_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <vector>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/metrics/testing/counting_recorder.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;

// A loopback port on which nothing listens.
int closedPort() { return base::testing::FreePort(); }

using logging::testing::LogCapture;
// Records at debug level in the text layout.
const logging::testing::LogCaptureOptions kDebugText{.level = "debug", .format = "text"};

Message testMessage() {
  return *NewMessageBuilder().WithTo("q").WithSubject("q").WithPayload("x").Build();
}

TEST(AMQPConnection, UnreachableBrokerNeverFailsStartAndSendsFailAtOnce) {
  auto& recorded = metrics::testing::CountingRecorder::Installed();
  LogCapture logs(kDebugText);
  base::testing::TestClock clock;  // no retry unless the test moves it
  base::StopScope scope;
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", closedPort());
  auto conn = NewAMQPConnection(scope, config, {.clock = &clock});
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(logs.Matching("failed to connect to AMQP endpoint").size(), 1u) << logs.All();
  EXPECT_EQ(recorded.ConnectionAttempts(config.Url, "refused"), 1u) << "counted by its result";

  // On the test clock, which no one moves, a send that waited for its
  // deadline would never return: it fails without waiting.
  auto sent = (*conn)->SendWithOpts(CallContext::On(clock).WithTimeout(1s), "n", "q", testMessage(),
                                    nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().SameAs(ErrNoConnection)) << sent.error().Text();
  EXPECT_EQ((*conn)->IsOperational().error().Text(), "no connection established with AMQP server");

  EXPECT_TRUE((*conn)->Close().has_value());
  sent = (*conn)->Send(CallContext::Background(), "n", "q", testMessage());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().SameAs(ErrDestroyed));

  // The reconnection task sees the destroyed flag at its next look.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return logs.CountMatching("closing amqp reconnection loop - instance destroyed") > 0; },
      30s));
  EXPECT_EQ(logs.Matching("closing amqp reconnection loop - instance destroyed").size(), 1u)
      << logs.All();
  scope.Stop();
  scope.Wait();
}

// The pause (ms) of each "retrying in" line so far.
std::vector<int64_t> loggedPauses(const LogCapture& logs) {
  std::vector<int64_t> out;
  for (const auto& line : logs.Matching("retrying in ")) {
    const auto at = line.find("retrying in ") + 12;
    out.push_back(std::stoll(line.substr(at)));
  }
  return out;
}

// Against an address that refuses every connection, each pause is drawn in
// [0, min(cap, 0.5 s * 2^n)] and taken on the connection's clock: the next
// attempt comes exactly when the test clock has moved on by the pause.
TEST(AMQPConnection, ReconnectionPausesGrowWithJitterOnTheClock) {
  LogCapture logs(kDebugText);
  base::testing::TestClock clock;
  base::StopScope scope;
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", closedPort());
  config.MaxReconnectDelay = std::chrono::seconds(4);
  auto conn = NewAMQPConnection(scope, config, {.clock = &clock, .seed = 99});
  ASSERT_TRUE(conn.has_value());
  const std::vector<base::Duration> ceilings = {500ms, 1s, 2s, 4s, 4s, 4s, 4s, 4s};
  std::vector<int64_t> taken;
  for (size_t attempt = 0; attempt < ceilings.size(); ++attempt) {
    // The task has logged its pause and sleeps on the clock.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return loggedPauses(logs).size() == attempt + 1 && clock.Sleepers() == 1; }, 30s))
        << logs.All();
    const int64_t pause = loggedPauses(logs).back();
    EXPECT_GE(pause, 0);
    EXPECT_LE(std::chrono::milliseconds(pause), ceilings[attempt]) << "pause " << attempt;
    taken.push_back(pause);
    const auto before = logs.CountMatching("reconnecting to amqp server");
    if (pause > 0) {
      clock.Advance(std::chrono::milliseconds(pause - 1));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      EXPECT_EQ(logs.CountMatching("reconnecting to amqp server"), before)
          << "attempt " << attempt << " came before its pause of " << pause << " ms";
    }
    clock.Advance(1ms);
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return logs.CountMatching("reconnecting to amqp server") > before; }, 30s));
  }
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(logs.Matching("closing amqp reconnection loop").size(), 1u);
  // Not all the same: drawn, not fixed.
  std::vector<int64_t> later(taken.begin() + 3, taken.end());
  EXPECT_NE(std::adjacent_find(later.begin(), later.end(), std::not_equal_to<>()), later.end())
      << "pauses at the cap should differ";
  EXPECT_TRUE((*conn)->Close().has_value());
}

// A host name lookup that hangs holds neither the stop nor the attempt:
// the first attempt ends at its deadline on the connection's clock, and a
// stop ends the next one, whose deadline the clock never reaches.
TEST(AMQPConnection, AHangingLookupEndsAtTheDeadlineAndAtTheStop) {
  LogCapture logs(kDebugText);
  base::Mutex mu;
  base::StopCondVar cv;
  std::atomic<int> lookups{0};
  // Hangs until its stop, as the system lookup does against a name server
  // that does not answer.
  LookupFn hanging = [&](const std::string&, const std::string&,
                         const std::stop_token& stop) -> base::Result<ResolvedAddresses> {
    ++lookups;
    base::MutexLock lock(mu);
    (void)cv.Wait(lock, stop, [] { return false; });
    return base::Fail(ErrCanceled);
  };
  base::testing::TestClock clock;
  base::StopScope scope;
  Config config;
  config.Url = "amqp://broker.invalid:5672";
  auto made = std::async(std::launch::async, [&] {
    return NewAMQPConnection(scope, config, {.clock = &clock, .lookup = hanging});
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return lookups.load() == 1; }, 30s));
  clock.Advance(5s);
  auto conn = made.get();
  ASSERT_TRUE(conn.has_value());
  auto failed = logs.Matching("failed to connect to AMQP endpoint");
  ASSERT_EQ(failed.size(), 1u) << logs.All();
  EXPECT_NE(failed[0].find("context deadline exceeded"), std::string::npos) << failed[0];

  // The next attempt waits for the lookup still hanging; the stop ends it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return logs.CountMatching("reconnecting to amqp server") == 1; }, 30s));
  scope.Stop();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return logs.CountMatching("closing amqp reconnection loop") == 1; }, 30s))
      << logs.All();
  scope.Wait();  // the lookup in progress ends with the scope
  EXPECT_EQ(lookups.load(), 1) << "one lookup at a time; the second never started";
  EXPECT_TRUE((*conn)->Close().has_value());
}

TEST(AMQPConnection, AzureCredentialsTravelInTheEndpointAndAreMaskedInLogs) {
  LogCapture logs(kDebugText);
  base::testing::TestClock clock;  // no retry unless the test moves it
  base::StopScope scope;
  Config config;
  int port = closedPort();
  config.Url = fmt::format("amqp://127.0.0.1:{}", port);
  config.Authentication = "AZURESB";
  config.Credential = "policy";
  config.Secret = "s3cr3t-key";
  auto conn = NewAMQPConnection(scope, config, {.clock = &clock});
  ASSERT_TRUE(conn.has_value());
  auto* impl = dynamic_cast<AMQPConnection*>(conn->get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->endpoint(), fmt::format("amqp://policy:s3cr3t-key@127.0.0.1:{}", port));
  auto failed = logs.TimedMatching("failed to connect to AMQP endpoint");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].text.find("policy:xxxxx@127.0.0.1"), std::string::npos) << failed[0].text;
  EXPECT_EQ(logs.All().find("s3cr3t-key"), std::string::npos) << logs.All();
  EXPECT_TRUE((*conn)->Close().has_value());
}

TEST(AMQPConnection, AzureWithEmptySecretStillHasPasswordPart) {
  base::StopScope scope;
  Config config;
  config.Url = "amqp://127.0.0.1:1/";
  config.Authentication = "AZURESB";
  config.Credential = "policy";
  auto conn = NewAMQPConnection(scope, config);
  ASSERT_TRUE(conn.has_value());
  auto* amqp = dynamic_cast<AMQPConnection*>(conn->get());
  ASSERT_NE(amqp, nullptr);
  EXPECT_EQ(amqp->endpoint(), "amqp://policy:@127.0.0.1:1/");
  (void)(*conn)->Close();
}

TEST(AMQPConnection, DebugTlsOnPlainUrlDoesNothing) {
  LogCapture logs(kDebugText);
  base::StopScope scope;
  Config config;
  config.Url = "amqp://127.0.0.1:1";
  config.DebugTLS = true;
  auto conn = NewAMQPConnection(scope, config);
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(logs.Matching("keylogging").empty());
  (void)(*conn)->Close();
}

TEST(AMQPConnection, SendTimeoutDefaults) {
  struct Case {
    base::Duration configured;
    base::Duration want;
  };
  const Case cases[] = {
      {base::Duration::zero(), std::chrono::seconds(5)},
      {-std::chrono::seconds(1), std::chrono::seconds(5)},
      {std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
  };
  for (const auto& c : cases) {
    Config config;
    config.Url = "amqp://127.0.0.1:1";
    config.SendTimeout = c.configured;
    AMQPConnection conn(config, {BrokerEndpoint{config.Url, config.Url, {}}});
    EXPECT_EQ(conn.sendTimeout(), c.want);
  }
}

// On the test clock, which no one moves, only the stop can end the first
// attempt: that NewAMQPConnection returns shows it did.
TEST(AMQPConnection, StopBeforeFirstAttemptEndsIt) {
  base::testing::TestClock clock;
  base::StopScope scope;
  scope.Stop();
  Config config;
  config.Url = "amqp://192.0.2.1:5672";  // a documentation address: never answers
  auto conn = NewAMQPConnection(scope, config, {.clock = &clock});
  ASSERT_TRUE(conn.has_value());
  scope.Wait();
  EXPECT_TRUE((*conn)->Close().has_value());
}

}  // namespace
}  // namespace kxamqp
