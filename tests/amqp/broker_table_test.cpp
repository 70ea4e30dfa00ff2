// The connection cases that hold for every broker, run against Artemis and
// RabbitMQ alike: SASL mechanisms and credentials, and a broker of the
// test's own killed, or stopped in order, and started again.
#include <signal.h>

#include <gtest/gtest.h>

#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/broker_test.h"

namespace {

using namespace std::chrono_literals;
using kxamqp::CallContext;
using kxamqp::Config;
using tmxtest::BrokerKind;
using tmxtest::TestConnection;

class BrokerTableTest : public tmxtest::BrokerTest,
                        public ::testing::WithParamInterface<BrokerKind> {
 protected:
  BrokerTableTest() : BrokerTest(GetParam()) {}
  // A new address that the broker takes: RabbitMQ takes its queues as
  // /queue/<name> only.
  std::string newAddress(const std::string& what) const {
    const std::string name = fmt::format("tmx-{}-{}", what, tmxtest::UniqueId());
    return kind_ == BrokerKind::kRabbitMQ ? "/queue/" + name : name;
  }
  static base::Status send(TestConnection& conn, const std::string& address) {
    return conn->SendWithOpts(CallContext::Background(), "n", address,
                              tmxtest::SimpleMessage(address), nullptr);
  }
};

TEST_P(BrokerTableTest, SaslMechanisms) {
  struct Case {
    std::string name;
    std::string url;
    std::string auth;
    std::string credential;
    std::string secret;
    bool connects;
  };
  auto withUser = [&](const std::string& user, const std::string& password) {
    return fmt::format("amqp://{}:{}@localhost:{}", user, password, port());
  };
  const Case cases[] = {
      {"plain", broker_.url, "SASL", broker_.user, broker_.password, true},
      {"plain wrong password", broker_.url, "SASL", broker_.user, "wrong", false},
      {"anonymous by empty credential", broker_.url, "SASL", "", "", true},
      {"anonymous by the word", broker_.url, "SASL", "anonymous", "", true},
      {"capitalised word is a user name", broker_.url, "SASL", "Anonymous", "", false},
      {"nothing configured", broker_.url, "", "", "", true},
      {"ANONYMOUS configures nothing", broker_.url, "ANONYMOUS", "", "", true},
      {"credentials in the url", withUser(broker_.user, broker_.password), "", "", "", true},
      {"wrong credentials in the url", withUser(broker_.user, "nope"), "", "", "", false},
      {"azure credentials", broker_.url, "AZURESB", broker_.user, broker_.password, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Url = c.url;
    config.Authentication = c.auth;
    config.Credential = c.credential;
    config.Secret = c.secret;
    TestConnection conn(config);
    ASSERT_TRUE(conn.ok());
    auto sent = send(conn, newAddress("sasl"));
    if (c.connects) {
      EXPECT_TRUE(sent.has_value()) << sent.error().Text();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_TRUE(sent.error().SameAs(kxamqp::ErrNoConnection)) << sent.error().Text();
    }
  }
}

// A broker of the test's own: killed, started, stopped in order, started.
// The connection fails its sends while the broker is away and carries on
// once it is back.
TEST_P(BrokerTableTest, ReconnectsAfterKillAndAfterOrderlyStop) {
  tmxtest::OwnBroker own(tmxtest::BrokerScriptName(kind_));
  ASSERT_TRUE(own.Start()) << "the start log is printed above";
  Config config;
  config.Url = own.broker().url;
  config.Authentication = "SASL";
  config.Credential = own.broker().user;
  config.Secret = own.broker().password;
  TestConnection conn(config);
  const std::string address = newAddress("restart");
  ASSERT_TRUE(send(conn, address).has_value());
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    own.Kill(signal);
    auto failed = send(conn, address);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Is(kxamqp::ErrAMQPError) ||
                failed.error().SameAs(kxamqp::ErrNoConnection))
        << failed.error().Text();
    auto again = send(conn, address);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().SameAs(kxamqp::ErrNoConnection)) << again.error().Text();
    EXPECT_FALSE(conn->IsOperational().has_value());
    ASSERT_TRUE(own.Start());
    // Attempts every 5 s at most once the pauses have grown.
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] { return conn->IsOperational().has_value(); },
        std::chrono::duration_cast<std::chrono::seconds>(20s * base::testing::TimeScale())));
    EXPECT_TRUE(send(conn, address).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, BrokerTableTest, ::testing::ValuesIn(tmxtest::kBrokerKinds),
                         [](const auto& info) { return tmxtest::BrokerName(info.param); });

}  // namespace
