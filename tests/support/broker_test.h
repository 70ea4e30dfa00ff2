// BrokerTest: the set-up of a test against one of the shared test brokers
// (scripts/brokers.sh): it skips the test when the broker's variables are
// absent, makes the process trust the test CA, and gives the broker's
// details and the connection configurations the tests start from.
//
//   class ArtemisTest : public tmxtest::BrokerTest {
//    protected:
//     ArtemisTest() : BrokerTest(tmxtest::BrokerKind::kArtemis) {}
//   };
//
// A table run against both brokers takes the kind as its parameter
// (tmxtest::kBrokerKinds). Used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "libs/kxamqp/config.h"
#include "tests/support/broker_env.h"

namespace tmxtest {

class BrokerTest : public ::testing::Test {
 protected:
  explicit BrokerTest(BrokerKind kind) : kind_(kind) {}

  void SetUp() override {
    auto b = SharedBroker(kind_);
    if (!b) GTEST_SKIP() << NoBrokerText(kind_);
    broker_ = *b;
    TrustTestCa();
  }

  // The port of the broker's plain AMQP URL.
  int port() const { return std::stoi(broker_.url.substr(broker_.url.rfind(':') + 1)); }
  // `url` (the broker's plain one when empty) without credentials.
  kxamqp::Config anonymous(const std::string& url = "") const {
    kxamqp::Config config;
    config.Url = url.empty() ? broker_.url : url;
    return config;
  }
  // `url` (the broker's plain one when empty) with the broker's user over SASL PLAIN.
  kxamqp::Config withUser(const std::string& url = "") const {
    kxamqp::Config config = anonymous(url);
    config.Authentication = "SASL";
    config.Credential = broker_.user;
    config.Secret = broker_.password;
    return config;
  }

  const BrokerKind kind_;
  Broker broker_;
};

}  // namespace tmxtest
