// The connection without a broker: an unreachable endpoint, the reconnection
// schedule, closing, and the option steps of NewAMQPConnection. The broker
// cases are in tests/amqp.
#include "libs/kxamqp/amqp_connection.h"

#include <gtest/gtest.h>

#include <vector>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/logging/testing/log_capture.h"

namespace kxamqp {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback port on which nothing listens.
int closedPort() { return base::testing::FreePort(); }

using logging::testing::LogCapture;
// Records at debug level in the text layout.
const logging::testing::LogCaptureOptions kDebugText{.level = "debug", .format = "text"};

Message testMessage() {
  return *NewMessageBuilder().WithTo("q").WithSubject("q").WithPayload("x").Build();
}

TEST(AMQPConnection, UnreachableBrokerNeverFailsStartAndSendsFailAtOnce) {
  LogCapture logs(kDebugText);
  base::StopScope scope;
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", closedPort());
  auto conn = NewAMQPConnection(scope, config);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(logs.Matching("failed to connect to AMQP endpoint").size(), 1u) << logs.All();

  auto start = Clock::now();
  auto sent = (*conn)->SendWithOpts(CallContext::Background(), "n", "q", testMessage(), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().SameAs(ErrNoConnection)) << sent.error().Text();
  EXPECT_EQ((*conn)->IsOperational().error().Text(), "no connection established with AMQP server");

  start = Clock::now();
  EXPECT_TRUE((*conn)->Close().has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  sent = (*conn)->Send(CallContext::Background(), "n", "q", testMessage());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().SameAs(ErrDestroyed));

  // The reconnection task sees the destroyed flag at its next look.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return logs.CountMatching("closing amqp reconnection loop - instance destroyed") > 0; },
      std::chrono::milliseconds(700)));
  EXPECT_EQ(logs.Matching("closing amqp reconnection loop - instance destroyed").size(), 1u)
      << logs.All();
  scope.Stop();
  scope.Wait();
}

TEST(AMQPConnection, ReconnectionPausesGrowThenRepeat) {
  LogCapture logs(kDebugText);
  base::StopScope scope;
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", closedPort());
  auto start = Clock::now();
  auto conn = NewAMQPConnection(scope, config);
  ASSERT_TRUE(conn.has_value());
  // Attempts at about 0.5, 1.5, 3.5, 8.5 and 13.5 s.
  base::testing::WaitUntil([&] { return logs.CountMatching("reconnecting to amqp server") >= 5; },
                           std::chrono::seconds(20));
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(logs.Matching("closing amqp reconnection loop").size(), 1u);
  auto attempts = logs.TimedMatching("reconnecting to amqp server");
  ASSERT_GE(attempts.size(), 5u) << logs.All();
  const double want[] = {0.5, 1.0, 2.0, 5.0, 5.0};
  auto previous = start;
  for (size_t i = 0; i < 5; ++i) {
    double gap = std::chrono::duration<double>(attempts[i].at - previous).count();
    EXPECT_NEAR(gap, want[i], 0.3) << "attempt " << i;
    previous = attempts[i].at;
  }
  auto retrying = logs.TimedMatching("retrying in");
  ASSERT_GE(retrying.size(), 4u);
  EXPECT_NE(retrying[0].text.find("retrying in 1000ms"), std::string::npos) << retrying[0].text;
  EXPECT_NE(retrying[2].text.find("retrying in 5000ms"), std::string::npos) << retrying[2].text;
  EXPECT_NE(retrying[3].text.find("retrying in 5000ms"), std::string::npos) << retrying[3].text;
  EXPECT_TRUE((*conn)->Close().has_value());
}

TEST(AMQPConnection, AzureCredentialsTravelInTheEndpointAndAreMaskedInLogs) {
  LogCapture logs(kDebugText);
  base::StopScope scope;
  Config config;
  int port = closedPort();
  config.Url = fmt::format("amqp://127.0.0.1:{}", port);
  config.Authentication = "AZURESB";
  config.Credential = "policy";
  config.Secret = "s3cr3t-key";
  auto conn = NewAMQPConnection(scope, config);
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
  EXPECT_EQ(dynamic_cast<AMQPConnection*>(conn->get())->endpoint(), "amqp://policy:@127.0.0.1:1/");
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
    AMQPConnection conn(config, config.Url, {});
    EXPECT_EQ(conn.sendTimeout(), c.want);
  }
}

TEST(AMQPConnection, StopBeforeFirstAttemptEndsQuickly) {
  base::StopScope scope;
  scope.Stop();
  Config config;
  config.Url = "amqp://192.0.2.1:5672";  // a documentation address: never answers
  auto start = Clock::now();
  auto conn = NewAMQPConnection(scope, config);
  ASSERT_TRUE(conn.has_value());
  scope.Wait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE((*conn)->Close().has_value());
}

}  // namespace
}  // namespace kxamqp
