// The connection against a real Artemis when things go wrong on the way:
// several broker addresses of which the first is dead or goes away, a link
// that freezes while nothing is sent, and a broker that refuses one
// address's deliveries while another address keeps working on the same
// connection.
#include <gtest/gtest.h>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "tests/support/amqp_link_recorder.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/broker_test.h"
#include "tests/support/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using kxamqp::CallContext;
using kxamqp::Config;
using logging::testing::LogCapture;
using tmxtest::TestConnection;

const logging::testing::LogCaptureOptions kDebugText{.level = "debug", .format = "text"};

class ResilienceTest : public tmxtest::BrokerTest {
 protected:
  ResilienceTest() : BrokerTest(tmxtest::BrokerKind::kArtemis) {}
  void SetUp() override {
    BrokerTest::SetUp();
    address_ = fmt::format("tmx.resilience.{}", tmxtest::UniqueId());
  }
  std::unique_ptr<tmxtest::TcpProxy> proxy() {
    auto p = tmxtest::TcpProxy::Start(port());
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }
  static std::string viaProxy(const tmxtest::TcpProxy& p) {
    return fmt::format("amqp://localhost:{}", p.port());
  }
  base::Status send(TestConnection& conn) {
    return conn->SendWithOpts(CallContext::Background().WithTimeout(5s), "n", address_,
                              tmxtest::SimpleMessage(address_), nullptr);
  }
  std::string address_;
};

// A dead first address: the first attempt goes on to the next one, which
// /infoz and the log name (its password masked); the dead one is logged
// once.
TEST_F(ResilienceTest, ADeadFirstUrlFallsThroughToTheNext) {
  LogCapture logs(kDebugText);
  Config config;
  config.Url = fmt::format("amqp://127.0.0.1:{}", base::testing::FreePort());
  const std::string withUser =
      fmt::format("amqp://{}:{}@localhost:{}", broker_.user, broker_.password, port());
  config.FailoverUrls = {withUser};
  ASSERT_TRUE(config.Validate().has_value());
  TestConnection conn(config);
  ASSERT_TRUE(conn->IsOperational().has_value()) << logs.All();
  EXPECT_TRUE(send(conn).has_value());
  const kxamqp::ConnectionState state = conn->State();
  EXPECT_EQ(state.endpoint, kxamqp::MaskPassword(withUser));
  EXPECT_NE(kxamqp::ToJSON(state).dump().find(kxamqp::MaskPassword(withUser)), std::string::npos);
  EXPECT_EQ(logs.CountMatching("amqp endpoint failed"), 1u) << logs.All();
  EXPECT_EQ(logs.CountMatching("session established"), 1u);
  EXPECT_NE(logs.Matching("session established")[0].find(kxamqp::MaskPassword(withUser)),
            std::string::npos);
  EXPECT_EQ(logs.All().find(broker_.password + "@"), std::string::npos) << "password in the log";
}

// The broker in use goes away (its connections dropped and refused, or
// frozen without a word): the connection carries on through the next
// address, and round-robin back once that one goes too.
TEST_F(ResilienceTest, ABrokerThatGoesAwayHandsOverToTheNextInTurn) {
  LogCapture logs(kDebugText);
  auto first = proxy();
  auto second = proxy();
  ASSERT_TRUE(first && second);
  Config config;
  config.Url = viaProxy(*first);
  config.FailoverUrls = {viaProxy(*second)};
  config.IdleTimeout = 1s;  // a frozen broker is noticed without a send
  config.MaxReconnectDelay = 2s;
  TestConnection conn(config);
  ASSERT_TRUE(send(conn).has_value());
  EXPECT_EQ(conn->State().endpoint, viaProxy(*first));

  struct Step {
    const char* name;
    tmxtest::TcpProxy* away;
    tmxtest::TcpProxy* back;
    bool freeze;  // frozen instead of dropped and refused
    std::string want;
  };
  const Step steps[] = {
      {"first dropped", first.get(), nullptr, false, viaProxy(*second)},
      {"second frozen, first back", second.get(), first.get(), true, viaProxy(*first)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.back) s.back->Refuse(false);
    if (s.freeze) {
      s.away->Freeze(true);
    } else {
      s.away->Refuse(true);
      s.away->Drop();
    }
    const auto start = std::chrono::steady_clock::now();
    base::Status last = base::Fail("not sent");
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] { return conn->State().endpoint == s.want && (last = send(conn)).has_value(); }, 30s))
        << conn->State().endpoint << " " << (last ? "" : last.error().Text()) << "\n"
        << logs.All();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: sending again through %s after %.2f s\n", s.name, s.want.c_str(), took);
  }
  EXPECT_GE(logs.CountMatching("amqp endpoint in use"), 2u) << logs.All();
}

// Heartbeats: with nothing to send, a link that stops carrying frames is
// declared broken within twice the idle time-out; a quiet link that works
// stays up.
TEST_F(ResilienceTest, AFrozenLinkWithNothingToSendIsNoticedByTheIdleTimeOut) {
  auto p = proxy();
  ASSERT_TRUE(p);
  Config config;
  config.Url = viaProxy(*p);
  config.IdleTimeout = 1s;
  TestConnection conn(config);
  ASSERT_TRUE(send(conn).has_value());
  // Quiet but alive: the broker's empty frames keep it up.
  EXPECT_FALSE(base::testing::WaitUntil([&] { return !conn->IsOperational().has_value(); }, 4s))
      << "a quiet link that works was declared broken";
  p->Freeze(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !conn->IsOperational().has_value(); }, 30s))
      << "the frozen link was never noticed";
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("frozen link declared broken after %.2f s (idle time-out 1 s)\n", took);
  // Twice the time-out, plus the 0.5 s look of the reconnection task, with
  // room for a loaded machine.
  EXPECT_LT(took, (2.0 + 0.5) * base::testing::TimeScale() + 3.0);
  const auto state = conn->State();
  ASSERT_TRUE(state.lastError.has_value());
  EXPECT_NE(state.lastError->find("idle"), std::string::npos) << *state.lastError;
}

// A peer that refuses the deliveries of some addresses (rejected with a
// condition, released, modified) while another address takes them on the
// same connection. (Artemis refuses links, not deliveries, to addresses it
// will not take, and took every delivery to a full address of policy FAIL
// in a trial, so the peer is the test's own.)
TEST(RefusedDeliveries, EachFailsAloneAndTheConnectionStays) {
  LogCapture logs(kDebugText);
  auto peer = tmxtest::AmqpLinkRecorder::Start();
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  Config config;
  config.Url = fmt::format("amqp://localhost:{}", (*peer)->port());
  TestConnection conn(config);
  ASSERT_TRUE(conn->IsOperational().has_value());
  const auto since = conn->State().since;
  auto sendTo = [&](const std::string& address) {
    return conn->SendWithOpts(CallContext::Background().WithTimeout(10s), address, address,
                              tmxtest::SimpleMessage(address), nullptr);
  };
  struct Case {
    std::string address;
    std::string want;  // the error's text after "send "
    std::string outcome;
  };
  const Case cases[] = {
      {"reject.a",
       "message rejected by the broker: amqp:precondition-failed: not taken at this address",
       "rejected"},
      {"release.a", "message released by the broker", "released"},
      {"modify.a", "message modified by the broker", "modified"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.address);
      auto refused = sendTo(c.address);
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().Is(kxamqp::ErrDeliveryRefused)) << refused.error().Text();
      EXPECT_TRUE(refused.error().Is(kxamqp::ErrSend));
      EXPECT_FALSE(refused.error().Is(kxamqp::ErrAMQPError)) << refused.error().Text();
      EXPECT_FALSE(refused.error().Is(kxamqp::ErrOutcomeUnknown));
      EXPECT_EQ(refused.error().Text(), "failed to send amqp message on address: send " + c.want);
      EXPECT_TRUE(conn->IsOperational().has_value());
      // Another address on the same connection keeps working.
      auto other = sendTo("tmx.fine");
      EXPECT_TRUE(other.has_value()) << other.error().Text();
    }
  }
  EXPECT_EQ(conn->State().since, since) << "the connection went down";
  EXPECT_EQ(logs.CountMatching("amqp connection lost"), 0u) << logs.All();
  for (const auto& c : cases) {
    size_t logged = 0;
    for (const auto& line : logs.Matching("amqp delivery refused")) {
      if (line.find("outcome=" + c.outcome) == std::string::npos) continue;
      ++logged;
      EXPECT_NE(line.find("address=" + c.address), std::string::npos) << line;
    }
    EXPECT_EQ(logged, 2u) << c.outcome << "\n" << logs.All();
  }
  int fine = 0;
  for (const auto& link : (*peer)->Links()) {
    if (link.targetAddress == "tmx.fine") fine += link.messages;
  }
  EXPECT_EQ(fine, 6);
}

}  // namespace
