// The connection without a broker: an unreachable endpoint, the reconnection
// schedule, closing, and the option steps of NewAMQPConnection. The broker
// cases are in tests/amqp.
#include "libs/kxamqp/amqp_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "libs/kxamqp/message_builder.h"
#include "libs/logging/logging.h"

namespace kxamqp {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class LogCapture {
 public:
  LogCapture() {
    logging::Config config;
    config.StdoutLevel = "debug";
    logging::InitLogger(config);
    logging::SetStdoutSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({Clock::now(), std::string(line)});
      return true;
    });
  }
  ~LogCapture() {
    logging::SetStdoutSinkForTest(nullptr);
    logging::ResetForTest();
  }
  std::vector<std::pair<Clock::time_point, std::string>> Matching(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    for (const auto& l : lines_) {
      if (l.second.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l.second + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

Message testMessage() {
  return *NewMessageBuilder().WithTo("q").WithSubject("q").WithPayload("x").Build();
}

TEST(AMQPConnection, UnreachableBrokerNeverFailsStartAndSendsFailAtOnce) {
  LogCapture logs;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(logs.Matching("closing amqp reconnection loop - instance destroyed").size(), 1u) << logs.All();
  scope.Stop();
  scope.Wait();
}

TEST(AMQPConnection, ReconnectionPausesGrowThenRepeat) {
  LogCapture logs;
  base::StopScope scope;
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", closedPort());
  auto start = Clock::now();
  auto conn = NewAMQPConnection(scope, config);
  ASSERT_TRUE(conn.has_value());
  // Attempts at about 0.5, 1.5, 3.5, 8.5 and 13.5 s.
  while (logs.Matching("reconnecting to amqp server").size() < 5 && Clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(logs.Matching("closing amqp reconnection loop").size(), 1u);
  auto attempts = logs.Matching("reconnecting to amqp server");
  ASSERT_GE(attempts.size(), 5u) << logs.All();
  const double want[] = {0.5, 1.0, 2.0, 5.0, 5.0};
  auto previous = start;
  for (size_t i = 0; i < 5; ++i) {
    double gap = std::chrono::duration<double>(attempts[i].first - previous).count();
    EXPECT_NEAR(gap, want[i], 0.3) << "attempt " << i;
    previous = attempts[i].first;
  }
  auto retrying = logs.Matching("retrying in");
  ASSERT_GE(retrying.size(), 4u);
  EXPECT_NE(retrying[0].second.find("retrying in 1000ms"), std::string::npos) << retrying[0].second;
  EXPECT_NE(retrying[2].second.find("retrying in 5000ms"), std::string::npos) << retrying[2].second;
  EXPECT_NE(retrying[3].second.find("retrying in 5000ms"), std::string::npos) << retrying[3].second;
  EXPECT_TRUE((*conn)->Close().has_value());
}

TEST(AMQPConnection, AzureCredentialsTravelInTheEndpointAndAreMaskedInLogs) {
  LogCapture logs;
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
  auto failed = logs.Matching("failed to connect to AMQP endpoint");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].second.find("policy:xxxxx@127.0.0.1"), std::string::npos) << failed[0].second;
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
  LogCapture logs;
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
