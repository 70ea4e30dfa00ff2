// Connection-level cases against RabbitMQ's AMQP 1.0 plugin: SASL, TLS, a
// refused link (RabbitMQ ends the whole session), and a broker killed or
// stopped and started again. RabbitMQ does not take the service's own
// addresses; its queues are addressed as /queue/<name>.
#include <signal.h>

#include <gtest/gtest.h>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"

namespace {

using namespace std::chrono_literals;
using kxamqp::CallContext;
using kxamqp::Config;
using tmxtest::TestConnection;

class RabbitMQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = tmxtest::RabbitMQ();
    if (!b) GTEST_SKIP() << tmxtest::kNoRabbitMQ;
    broker_ = *b;
    tmxtest::TrustTestCa();
  }
  Config plain(const std::string& url) const {
    Config c;
    c.Url = url;
    c.Authentication = "SASL";
    c.Credential = broker_.user;
    c.Secret = broker_.password;
    return c;
  }
  static base::Status send(TestConnection& conn, const std::string& queue) {
    std::string address = "/queue/" + queue;
    return conn->SendWithOpts(CallContext::Background(), "n", address,
                              tmxtest::SimpleMessage(address), nullptr);
  }
  tmxtest::Broker broker_;
};

TEST_F(RabbitMQTest, SaslMechanisms) {
  struct Case {
    std::string name;
    std::string auth;
    std::string credential;
    std::string secret;
    bool connects;
  };
  const Case cases[] = {
      {"plain", "SASL", broker_.user, broker_.password, true},
      {"plain wrong password", "SASL", broker_.user, "wrong", false},
      {"anonymous", "SASL", "", "", true},
      {"nothing configured", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Url = broker_.url;
    config.Authentication = c.auth;
    config.Credential = c.credential;
    config.Secret = c.secret;
    TestConnection conn(config);
    auto sent = send(conn, "tmx-sasl-" + tmxtest::UniqueId());
    if (c.connects) {
      EXPECT_TRUE(sent.has_value()) << sent.error().Text();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_TRUE(sent.error().SameAs(kxamqp::ErrNoConnection)) << sent.error().Text();
    }
  }
}

TEST_F(RabbitMQTest, TlsAndTheMessageArrives) {
  std::string queue = "tmx-tls-" + tmxtest::UniqueId();
  TestConnection conn(plain(broker_.amqpsUrl));
  auto sent = send(conn, queue);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker_.url,
                                             .address = "/queue/" + queue,
                                             .user = broker_.user,
                                             .password = broker_.password});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  auto m = (*rx)->Receive(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, base::Value(base::List{"x"}));
}

TEST_F(RabbitMQTest, RefusedLinkEndsTheSessionAndTheConnectionRecovers) {
  TestConnection conn(plain(broker_.url));
  ASSERT_TRUE(conn->IsOperational().has_value());
  std::string address = "pubsub/tavi/toshore/4711/tmx/events.v1";
  auto sent = conn->SendWithOpts(CallContext::Background(), "events", address,
                                 tmxtest::SimpleMessage(address), nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(kxamqp::ErrAMQPError)) << sent.error().Text();
  EXPECT_TRUE(
      sent.error().Text().starts_with("failed to send amqp message on address: getOrCreateSender"));
  EXPECT_NE(sent.error().Text().find("Attach rejected"), std::string::npos) << sent.error().Text();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return conn->IsOperational().has_value(); }, 3s));
  EXPECT_TRUE(send(conn, "tmx-after-refusal-" + tmxtest::UniqueId()).has_value());
}

// A broker of the test's own: killed, started, stopped in order, started.
TEST_F(RabbitMQTest, ReconnectsAfterKillAndAfterOrderlyStop) {
  const int ports = base::testing::FreePortRange(6);
  ASSERT_GT(ports, 0);
  tmxtest::OwnBroker own("rabbitmq", ports);
  ASSERT_TRUE(own.Start()) << "see the start.log of the own broker";
  Config config;
  config.Url = own.broker().url;
  config.Authentication = "SASL";
  config.Credential = own.broker().user;
  config.Secret = own.broker().password;
  TestConnection conn(config);
  std::string queue = "tmx-restart-" + tmxtest::UniqueId();
  ASSERT_TRUE(send(conn, queue).has_value());
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    own.Kill(signal);
    auto failed = send(conn, queue);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(conn->IsOperational().has_value());
    ASSERT_TRUE(own.Start());
    EXPECT_TRUE(base::testing::WaitUntil([&] { return conn->IsOperational().has_value(); }, 20s));
    EXPECT_TRUE(send(conn, queue).has_value());
  }
}

}  // namespace
