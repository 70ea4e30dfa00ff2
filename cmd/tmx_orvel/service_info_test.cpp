/*
 * Asks a real router for /infoz to check the uptime under a test clock, and compares the broker
 * state's JSON as whole strings, which also pins the order of the keys.
 */
#include "cmd/tmx_orvel/service_info.h"

#include <gtest/gtest.h>

#include "libs/base/testing/test_clock.h"

namespace tmx_orvel {
namespace {

using namespace std::chrono_literals;

// Calls the router directly with a hand-made request, so no server or socket is needed.
async::Response Info(kx_health::Router& router) {
  async::Request req;
  req.method = "GET";
  req.path = req.target = "/infoz";
  async::Response res;
  router.ServeHTTP(req, res);
  return res;
}

TEST(ServiceInfoTest, VersionAndUptime) {
  base::testing::TestClock clock;
  auto router = kx_health::NewRouter("tmx_orvel");
  ASSERT_TRUE(router);
  AddServiceInfo(**router,
                 {.version = "0.4.0+git1.gabc", .clock = &clock, .started = clock.SteadyNow()});
  // The extra 900 ms show that the uptime is cut to whole seconds and not rounded to 91.
  clock.Advance(90s + 900ms);
  auto info = nlohmann::json::parse(Info(**router).body);
  EXPECT_EQ(info["version"], "0.4.0+git1.gabc");
  EXPECT_EQ(info["uptime_seconds"], 90);
}

// The last error is the cause of an outage, with its time; once connected
// again it is no longer shown.
TEST(ServiceInfoTest, LastErrorOnlyWhileDown) {
  // 1702944000 is midnight UTC on 2023-12-19, so the 2500 ms added below must print as
  // 00:00:02.500Z.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1702944000));
  kxamqp::ConnectionState down;
  down.since = t0;
  down.lastError = "connect 127.0.0.1:1: Connection refused";
  down.lastErrorAt = t0 + 2500ms;
  down.endpoint = "amqp://127.0.0.1:1";
  EXPECT_EQ(AmqpInfo(down).dump(),
            R"({"connected":false,"since":"2023-12-19T00:00:00.000Z",)"
            R"("last_error":"connect 127.0.0.1:1: Connection refused",)"
            R"("last_error_at":"2023-12-19T00:00:02.500Z","endpoint":"amqp://127.0.0.1:1"})");
  kxamqp::ConnectionState unknownTime = down;
  unknownTime.lastErrorAt.reset();
  EXPECT_EQ(AmqpInfo(unknownTime)["last_error_at"], nullptr) << "time not known";
  kxamqp::ConnectionState waiting = down;
  waiting.waitingAddresses = {{"q", "amqp:not-found"}};
  EXPECT_EQ(AmqpInfo(waiting)["waiting_addresses"]["q"], "amqp:not-found");

  // The copy keeps the old error and its time, so the nulls expected below must come from
  // `connected` alone.
  kxamqp::ConnectionState up = down;
  up.connected = true;
  // emplace returns the stored value, so `since` and `lastSuccess` both become t0 + 10 s.
  up.since = up.lastSuccess.emplace(t0 + 10s);
  EXPECT_EQ(AmqpInfo(up).dump(),
            R"({"connected":true,"since":"2023-12-19T00:00:10.000Z","last_error":null,)"
            R"("last_error_at":null,"endpoint":"amqp://127.0.0.1:1"})");
}

}  // namespace
}  // namespace tmx_orvel
