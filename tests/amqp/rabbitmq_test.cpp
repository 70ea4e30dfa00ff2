// Connection-level cases against RabbitMQ's AMQP 1.0 plugin: TLS and a
// refused link (RabbitMQ ends the whole session). RabbitMQ does not take the
// service's own addresses; its queues are addressed as /queue/<name>. The
// cases that hold for every broker (SASL, a broker killed or stopped and
// started again) are in broker_table_test.cpp.
#include <gtest/gtest.h>

#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/broker_test.h"

namespace {

using namespace std::chrono_literals;
using kxamqp::CallContext;
using kxamqp::Config;
using tmxtest::TestConnection;

class RabbitMQTest : public tmxtest::BrokerTest {
 protected:
  RabbitMQTest() : BrokerTest(tmxtest::BrokerKind::kRabbitMQ) {}
  static base::Status send(TestConnection& conn, const std::string& queue) {
    std::string address = "/queue/" + queue;
    return conn->SendWithOpts(CallContext::Background(), "n", address,
                              tmxtest::SimpleMessage(address), nullptr);
  }
};

TEST_F(RabbitMQTest, TlsAndTheMessageArrives) {
  std::string queue = "tmx-tls-" + tmxtest::UniqueId();
  TestConnection conn(withUser(broker_.amqpsUrl));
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
  TestConnection conn(withUser(broker_.url));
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

}  // namespace
