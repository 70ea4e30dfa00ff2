// The service binary with a broker: how fast it exits on SIGTERM while
// connected, and how it shows the broker connection (/infoz, /metrics, log)
// while the broker is reachable, lost, back again or never reachable.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "tests/support/broker_env.h"
#include "tests/support/service_process.h"
#include "tests/support/tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmxtest::ServiceProcess;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tmx_amqp_service_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "specs");
    fs::create_directories(dir_ / "spool");
    const char* enumeration =
        "version: 1.0.0\nheader:\n  identifier: x\n  rollingstock: ORVEL\n  version: \"1\"\n"
        "fields:\n  - {name: a, type: ushort}\n";
    std::ofstream(dir_ / "m.yaml") << enumeration;
    std::ofstream(dir_ / "c.yaml") << enumeration;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the service against `url` (and `env` beside the fixed
  // variables) and waits for its start line.
  std::unique_ptr<ServiceProcess> start(const std::string& url,
                                        const std::map<std::string, std::string>& env = {}) {
    // clang-format off
    const std::string yaml =
        "udp_port_base: " + std::to_string(base::testing::FreePort(SOCK_DGRAM)) + "\nmax_connection_id: 1\n"
        "amqp:\n  url: " + url + "\n"
        "specification_storage_location: " + (dir_ / "specs").string() + "\n"
        "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " + (dir_ / "spool").string() + "\n"
        "enumerations:\n  base_directory: " + dir_.string() + "\n  files:\n"
        "    - {name: m.yaml, tmx_type: measurements, frequency: 1s}\n"
        "    - {name: c.yaml, tmx_type: counters}\n"
        "logging:\n  stdout_level: info\n"
        "http_port: " + std::to_string(httpPort_) + "\n"
        "metrics:\n  prometheus:\n    enabled: true\n    port: " + std::to_string(metricsPort_) + "\n";
    // clang-format on
    std::ofstream(dir_ / "tmx_orvel.yml") << yaml;
    std::map<std::string, std::string> all{{"PATH", "/usr/bin:/bin"},
                                           {"TZ", "UTC"},
                                           {"TAVI_RSU_TYPE", "ORVEL"},
                                           {"TAVI_RSU_NR", "4711"}};
    all.insert(env.begin(), env.end());
    auto service = std::make_unique<ServiceProcess>(
        TMX_ORVEL_BINARY, std::vector<std::string>{"-config", (dir_ / "tmx_orvel.yml").string()},
        all);
    EXPECT_TRUE(service->WaitForOutput("msg=\"Started tmx_orvel:", 20s))
        << service->out() << service->err();
    return service;
  }

  // The "amqp" field of /infoz once `done` holds for it (or after 20 s).
  nlohmann::json amqpInfo(const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json info;
    base::testing::WaitUntil(
        [&] {
          const std::string body = tmxtest::HttpBody(tmxtest::HttpGet(httpPort_, "/infoz"));
          info = nlohmann::json::parse(body, nullptr, false);
          return !info.is_discarded() && info.contains("amqp") && done(info["amqp"]);
        },
        20s);
    return info.is_discarded() ? nlohmann::json() : info.value("amqp", nlohmann::json());
  }

  // The value of the series `name` (with its labels, if any) on /metrics;
  // -1 when absent. The metrics server listens from a task of its own: it
  // may take a moment.
  double metric(const std::string& name) {
    std::string text;
    base::testing::WaitUntil(
        [&] {
          return !(text = tmxtest::HttpBody(tmxtest::HttpGet(metricsPort_, "/metrics"))).empty();
        },
        10s);
    const std::string prefix = "\n" + name + " ";
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + prefix.size()));
  }

  fs::path dir_;
  int httpPort_ = base::testing::FreePort();
  int metricsPort_ = base::testing::FreePort();
};

auto connected(bool want) {
  return [want](const nlohmann::json& amqp) { return amqp.value("connected", !want) == want; };
}

TEST_F(ServiceTest, ExitsPromptlyOnSigtermWhileConnected) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  auto service = start(broker->url);
  ASSERT_EQ(amqpInfo(connected(true)).value("connected", false), true) << service->out();

  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out() << service->err();
  const auto took = service->exitedAt() - signalled;
  RecordProperty(
      "sigterm_to_exit_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 1s * base::testing::TimeScale())
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
      << service->out();
  EXPECT_NE(service->out().find("msg=\"Stopping tmx_orvel("), std::string::npos) << service->out();
  EXPECT_EQ(service->out().find("closing the AMQP connection failed"), std::string::npos)
      << service->out();
}

// Connected, then the broker goes away (connections dropped, new ones
// refused), then it is back.
TEST_F(ServiceTest, BrokerLostAndBackInInfozMetricsAndLog) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  auto proxy = tmxtest::TcpProxy::Start(std::stoi(broker->url.substr(broker->url.rfind(':') + 1)));
  ASSERT_TRUE(proxy.has_value());
  auto service = start(fmt::format("amqp://localhost:{}", (*proxy)->port()));

  auto up = amqpInfo(connected(true));
  ASSERT_EQ(up.value("connected", false), true) << up.dump();
  EXPECT_TRUE(up["last_error"].is_null()) << up.dump();
  // Readiness is set just after the start line: wait for it too.
  std::string body;
  base::testing::WaitUntil(
      [&] {
        body = tmxtest::HttpBody(tmxtest::HttpGet(httpPort_, "/infoz"));
        return body.find(R"("readiness_conditions":{"service":true})") != std::string::npos;
      },
      5s);
  EXPECT_EQ(
      body.rfind(
          R"({"service_name":"tmx_orvel","readiness_conditions":{"service":true},"version":")", 0),
      0u)
      << body;
  EXPECT_NE(body.find(R"("amqp":{"connected":true,"since":")"), std::string::npos) << body;
  EXPECT_EQ(metric("amqp_connection_up"), 1);
  EXPECT_EQ(metric("amqp_reconnections_total"), 0);

  (*proxy)->Refuse(true);
  (*proxy)->Drop();
  EXPECT_TRUE(service->WaitForOutput("level=warning msg=\"amqp connection lost\"", 5s))
      << service->out();
  auto down = amqpInfo(connected(false));
  EXPECT_EQ(down.value("connected", true), false) << down.dump();
  EXPECT_TRUE(down["last_error"].is_string()) << down.dump();
  EXPECT_TRUE(down["last_error_at"].is_string()) << down.dump();
  EXPECT_NE(down.value("since", ""), up.value("since", "")) << down.dump();
  EXPECT_EQ(metric("amqp_connection_up"), 0);
  EXPECT_EQ(tmxtest::HttpGet(httpPort_, "/readyz").rfind("HTTP/1.0 200", 0), 0u)
      << "readiness is unchanged";

  (*proxy)->Refuse(false);
  auto back = amqpInfo(connected(true));
  EXPECT_EQ(back.value("connected", false), true) << back.dump();
  EXPECT_TRUE(back["last_error"].is_null()) << "not current once connected: " << back.dump();
  EXPECT_TRUE(back["last_error_at"].is_null()) << back.dump();
  EXPECT_EQ(metric("amqp_connection_up"), 1);
  EXPECT_EQ(metric("amqp_reconnections_total"), 1);
  EXPECT_TRUE(service->WaitForOutput("msg=\"session re-established\"", 1s)) << service->out();

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
}

// A broker that takes the TCP connection and never answers: SIGTERM in the
// middle of a reconnection attempt ends it at once.
TEST_F(ServiceTest, ExitsPromptlyOnSigtermWhileAReconnectionHangs) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  auto proxy = tmxtest::TcpProxy::Start(std::stoi(broker->url.substr(broker->url.rfind(':') + 1)));
  ASSERT_TRUE(proxy.has_value());
  (*proxy)->Freeze(true);
  auto service = start(fmt::format("amqp://localhost:{}", (*proxy)->port()));
  // Once the first attempt has failed, the next starts 0.5 s later and
  // hangs: the signal comes in the pause or in that attempt.
  ASSERT_TRUE(service->WaitForOutput("failed to connect to AMQP endpoint", 60s)) << service->out();
  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out() << service->err();
  const auto took = service->exitedAt() - signalled;
  EXPECT_LT(took, 1s * base::testing::TimeScale())
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
      << service->out();
}

TEST_F(ServiceTest, UnreachableBrokerInInfozAndMetrics) {
  auto service = start(fmt::format("amqp://localhost:{}", base::testing::FreePort()));
  auto down = amqpInfo([](const nlohmann::json& amqp) { return amqp["last_error"].is_string(); });
  EXPECT_EQ(down.value("connected", true), false) << down.dump();
  EXPECT_NE(down.value("last_error", "").find("Connection refused"), std::string::npos)
      << down.dump();
  EXPECT_EQ(metric("amqp_connection_up"), 0);
  EXPECT_EQ(metric("amqp_reconnections_total"), 0);
  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_LT(service->exitedAt() - signalled, 1s * base::testing::TimeScale());
}

// A dead first broker and a second one from the environment, with
// credentials: /infoz, the gauge and the log name the one in use, password
// masked; the dead one is logged once.
TEST_F(ServiceTest, FailoverUrlsFromTheEnvironmentInInfozMetricsAndLog) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  const std::string port = broker->url.substr(broker->url.rfind(':') + 1);
  const std::string dead = fmt::format("amqp://127.0.0.1:{}", base::testing::FreePort());
  const std::string second =
      fmt::format("amqp://{}:{}@localhost:{}", broker->user, broker->password, port);
  const std::string masked = fmt::format("amqp://{}:xxxxx@localhost:{}", broker->user, port);
  auto service = start(dead, {{"TMX_ORVEL__AMQP__FAILOVER_URLS", second}});
  auto up = amqpInfo(connected(true));
  ASSERT_EQ(up.value("connected", false), true) << up.dump() << service->out();
  EXPECT_EQ(up.value("endpoint", ""), masked) << up.dump();
  EXPECT_EQ(metric(fmt::format("amqp_endpoint_in_use{{endpoint=\"{}\"}}", masked)), 1);
  EXPECT_EQ(metric(fmt::format("amqp_endpoint_in_use{{endpoint=\"{}\"}}", dead)), 0);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
  const std::string out = service->out();
  size_t failed = 0;
  for (size_t at = out.find("msg=\"amqp endpoint failed\""); at != std::string::npos;
       at = out.find("msg=\"amqp endpoint failed\"", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 1u) << out;
  EXPECT_NE(out.find("msg=\"session established\""), std::string::npos) << out;
  EXPECT_NE(out.find(masked), std::string::npos) << out;
  EXPECT_EQ(out.find(broker->password + "@"), std::string::npos) << "password in the log";
}

}  // namespace
