// The vendor API of the built service binary under the conditions it meets on
// the train: a broker that stops answering, a stop signal in the middle of
// traffic, uploads followed at once by data, hostile framing and a port that
// is taken. A real Artemis broker sits behind a TCP proxy that can freeze.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "libs/async/testing/raw_http_client.h"
#include "libs/base/stop_scope.h"
#include "libs/base/testing/free_port.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/service_process.h"
#include "tests/support/tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::testing::ParsedResponse;
using async::testing::RawClient;
using Clock = std::chrono::steady_clock;

fs::path examples() { return fs::path(TMX_SOURCE_DIR) / "examples"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// One request on a connection of its own; status 0 when there was no answer
// (refused, reset or `limit` passed).
ParsedResponse post(int port, const std::string& path, const std::string& body,
                    std::chrono::milliseconds limit = 30s, const std::string& method = "POST") {
  try {
    RawClient client(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (method == "POST") {
      req += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + body;
    if (!client.Send(req)) return {};
    return client.Read(limit).value_or(ParsedResponse{});
  } catch (const std::exception&) {
    return {};
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

constexpr const char* kCountersEnumeration =
    "    - {name: orvel_counters.yaml, tmx_type: counters}\n";
constexpr const char* kStatusEnumeration =
    "    - {name: orvel_counters_status.yaml, tmx_type: counters}\n";

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsn_ = tmxtest::UniqueId();
    dir_ = fs::temp_directory_path() / ("service_binary_test_" + rsn_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "specs");
    fs::create_directories(dir_ / "spool");
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"TAVI_RSU_TYPE", "ORVEL"},
            {"TAVI_RSU_NR", rsn_}};
    httpPort_ = base::testing::FreePort();
    metricsPort_ = base::testing::FreePort();
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(dir_);
  }

  bool needBroker() {
    auto b = tmxtest::Artemis();
    if (!b) return false;
    broker_ = *b;
    return true;
  }

  // Starts the binary with the broker at `amqpPort` and waits until it is
  // ready; `extra` is appended to the configuration.
  void start(int amqpPort, const std::string& counterFiles, const std::string& extra = "") {
    // clang-format off
    const std::string yaml =
        "logging:\n  stdout_level: info\n"
        "http_port: " + std::to_string(httpPort_) + "\n"
        "udp_port_base: " + std::to_string(base::testing::FreePort(SOCK_DGRAM)) + "\nmax_connection_id: 1\n"
        "amqp:\n  url: amqp://localhost:" + std::to_string(amqpPort) + "\n"
        "specification_storage_location: " + (dir_ / "specs").string() + "\n"
        "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " + (dir_ / "spool").string() + "\n"
        "metrics:\n  prometheus:\n    enabled: true\n    port: " + std::to_string(metricsPort_) + "\n"
        "enumerations:\n  base_directory: " + (examples() / "enumerations").string() + "\n  files:\n"
        "    - {name: orvel_measurements.yaml, tmx_type: measurements, frequency: 1s}\n" +
        counterFiles + extra;
    // clang-format on
    std::ofstream(dir_ / "tmx_orvel.yml") << yaml;
    service_ = std::make_unique<tmxtest::ServiceProcess>(
        TMX_ORVEL_BINARY, std::vector<std::string>{"-config", (dir_ / "tmx_orvel.yml").string()},
        env_);
    ASSERT_TRUE(service_->WaitForOutput("msg=\"Started tmx_orvel", 30s)) << service_->Output();
    base::testing::WaitUntil(
        [&] { return post(httpPort_, "/readyz", "", 1s, "GET").status == 200; }, 10s);
    ASSERT_EQ(post(httpPort_, "/readyz", "", 1s, "GET").status, 200) << service_->Output();
  }

  std::unique_ptr<tmxtest::AmqpTestReceiver> receiver() {
    auto rx = tmxtest::AmqpTestReceiver::Open(
        {.url = broker_.url, .address = builders::GetCountersAddress(rsn_)});
    EXPECT_TRUE(rx.has_value()) << rx.error().Text();
    return rx ? std::move(*rx) : nullptr;
  }

  std::string rsn_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  tmxtest::Broker broker_;
  int httpPort_ = 0;
  int metricsPort_ = 0;
  std::unique_ptr<tmxtest::ServiceProcess> service_;
};

// With the broker frozen and 50 vendors posting, the health endpoints and
// the metrics endpoint keep answering at once, the requests waiting on the
// broker stay bounded (the rest are refused with Retry-After), and the
// threads return to their idle number once the load is gone.
TEST_F(ServiceBinaryTest, HealthAnswersWhileTheBrokerIsFrozen) {
  if (!needBroker()) GTEST_SKIP() << "TMX_ARTEMIS_URL not set";
  auto proxy = tmxtest::TcpProxy::Start(portOf(broker_.url));
  ASSERT_TRUE(proxy.has_value());
  start((*proxy)->port(), kCountersEnumeration, "");
  const std::string counters = readFile(examples() / "documents" / "counters.xml");
  const std::string events = readFile(examples() / "documents" / "diagevents.xml");
  ASSERT_EQ(post(httpPort_, "/orvel/3/specification/counters",
                 readFile(examples() / "specifications" / "counters.xml"))
                .status,
            204);
  ASSERT_EQ(post(httpPort_, "/orvel/3/counters", counters).status, 204) << service_->Output();
  ASSERT_EQ(post(httpPort_, "/orvel/3/diagevents", events).status, 204) << service_->Output();
  const int idleThreads = service_->Threads();

  (*proxy)->Freeze(true);
  std::atomic<bool> loadOn{true};
  std::mutex mu;
  std::map<int, int> answers;  // status → count (0: no answer)
  std::map<std::string, std::vector<double>> latencies;
  std::map<std::string, int> timeouts;
  std::map<std::string, std::set<int>> statuses;
  int peakThreads = 0;
  {
    std::vector<std::jthread> posters;
    posters.reserve(50);
    for (int i = 0; i < 50; ++i) {
      posters.emplace_back([&, i] {
        while (loadOn) {
          auto rs = post(httpPort_, i % 2 ? "/orvel/3/counters" : "/orvel/3/diagevents",
                         i % 2 ? counters : events, 60s);
          {
            std::lock_guard lock(mu);
            ++answers[rs.status];
          }
          // A refused vendor waits as it is told to.
          if (rs.status == 503 && rs.Header("Retry-After")) base::SleepFor({}, 1s);
        }
      });
    }
    const auto freezeEnd = Clock::now() + 20s;
    base::SleepFor({}, 1s);  // the load takes hold
    while (Clock::now() < freezeEnd) {
      for (const auto& [port, path] :
           std::vector<std::pair<int, std::string>>{{httpPort_, "/livez"},
                                                    {httpPort_, "/readyz"},
                                                    {httpPort_, "/infoz"},
                                                    {metricsPort_, "/metrics"}}) {
        const auto start = Clock::now();
        auto rs = post(port, path, "", 2s, "GET");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (rs.status == 0) {
          ++timeouts[path];
        } else {
          statuses[path].insert(rs.status);
          latencies[path].push_back(ms);
        }
      }
      peakThreads = std::max(peakThreads, service_->Threads());
      base::SleepFor({}, 100ms);  // the sampling pace
    }
    (*proxy)->Freeze(false);
    loadOn = false;
  }  // the posters' last requests are answered once the broker is back

  int settledThreads = service_->Threads();
  base::testing::WaitUntil([&] { return (settledThreads = service_->Threads()) <= idleThreads; },
                           60s);
  std::cout << "threads idle " << idleThreads << ", peak " << peakThreads << ", after "
            << settledThreads << "\n";
  for (const auto& [status, count] : answers)
    std::cout << "posts answered " << status << ": " << count << "\n";
  for (const auto* path : {"/livez", "/readyz", "/infoz", "/metrics"}) {
    const auto& v = latencies[path];
    std::cout << path << " p50 " << percentile(v, 0.5) << " ms, p99 " << percentile(v, 0.99)
              << " ms, max " << percentile(v, 1.0) << " ms over " << v.size() << " probes, "
              << timeouts[path] << " timeouts\n";
    EXPECT_LE(percentile(v, 0.99), 50.0 * base::testing::TimeScale()) << path;
    EXPECT_EQ(timeouts[path], 0) << path;
  }
  EXPECT_EQ(statuses["/livez"], std::set<int>{200});
  EXPECT_EQ(statuses["/metrics"], std::set<int>{200});
  EXPECT_GT(answers[503], 0) << "more than the bound of requests waited";
  EXPECT_LE(settledThreads, idleThreads);
  EXPECT_EQ(post(httpPort_, "/orvel/3/counters", counters).status, 204) << service_->Output();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0);
}

// A request running when SIGTERM comes gets its true answer: over several
// stops under load no post is answered 500, and every post answered 204 was
// delivered (two messages each, one per counters file).
TEST_F(ServiceBinaryTest, StopUnderLoadGivesRunningRequestsTheirTrueAnswer) {
  if (!needBroker()) GTEST_SKIP() << "TMX_ARTEMIS_URL not set";
  auto rx = receiver();
  ASSERT_TRUE(rx);
  const std::string counters = readFile(examples() / "documents" / "counters.xml");
  std::map<int, int> answers;
  std::mutex mu;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    httpPort_ = base::testing::FreePort();
    metricsPort_ = base::testing::FreePort();
    start(portOf(broker_.url), std::string(kCountersEnumeration) + kStatusEnumeration);
    if (round == 0) {
      ASSERT_EQ(post(httpPort_, "/orvel/3/specification/counters",
                     readFile(examples() / "specifications" / "counters.xml"))
                    .status,
                204);
    }
    {
      std::atomic<bool> up{true};
      std::vector<std::jthread> posters;
      posters.reserve(10);
      for (int i = 0; i < 10; ++i) {
        posters.emplace_back([&] {
          while (up) {
            auto rs = post(httpPort_, "/orvel/3/counters", counters, 30s);
            if (rs.status == 0) {
              up = false;  // the service has stopped listening
              break;
            }
            std::lock_guard lock(mu);
            ++answers[rs.status];
            if (rs.status != 204) std::cout << rs.status << " " << rs.body << "\n";
          }
        });
      }
      base::SleepFor({}, 700ms);  // the load runs a while before the stop
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(30s), 0) << service_->Output();
    }
  }
  int delivered = 0;
  while (rx->Receive(3s)) ++delivered;
  for (const auto& [status, count] : answers)
    std::cout << "posts answered " << status << ": " << count << "\n";
  std::cout << "messages delivered: " << delivered << "\n";
  for (const auto& [status, count] : answers) {
    EXPECT_TRUE(status == 204 || status == 503) << count << " posts answered " << status;
  }
  ASSERT_GT(answers[204], 0);
  EXPECT_EQ(delivered, 2 * answers[204]);
}

// What the vendor sends right after an upload's answer is handled with what
// it uploaded: two counters specifications that map different ids to the
// same counter take turns, each followed at once by a post of its id.
TEST_F(ServiceBinaryTest, DataRightAfterAnUploadUsesTheUpload) {
  if (!needBroker()) GTEST_SKIP() << "TMX_ARTEMIS_URL not set";
  auto rx = receiver();
  ASSERT_TRUE(rx);
  start(portOf(broker_.url), kCountersEnumeration);
  auto spec = [](int id) {
    return "<opdata_specification><HeaderSpec name=\"ORVEL operating data\" version=\"1\"/>"
           "<SignalList><Signal id=\"" +
           std::to_string(id) + "\" signalName=\"Counter01\"/></SignalList></opdata_specification>";
  };
  auto data = [](int id, int value) {
    return "<DiagnosticDataTransmission><Header operator=\"ORVEL\"/><OperatingData><OpDat id=\"" +
           std::to_string(id) + "\" val=\"" + std::to_string(value) +
           "\"/></OperatingData></DiagnosticDataTransmission>";
  };
  for (int round = 1; round <= 50; ++round) {
    const int id = 1 + round % 2;
    ASSERT_EQ(post(httpPort_, "/orvel/3/specification/counters", spec(id)).status, 204);
    auto rs = post(httpPort_, "/orvel/3/counters", data(id, round));
    ASSERT_EQ(rs.status, 204) << round << " " << rs.body;
  }
  for (int round = 1; round <= 50; ++round) {
    auto m = rx->Receive(10s);
    ASSERT_TRUE(m.has_value()) << "round " << round;
    const auto& list = std::get<base::List>(m->body.storage());
    ASSERT_EQ(list.size(), 1u);
    bool found = false;
    for (const auto& entry : std::get<base::Map>(list[0].storage())) {
      if (std::get<std::string>(entry.key.storage()) != "counters") continue;
      const auto& values = std::get<base::List>(entry.value.storage());
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(values[0], base::Value(uint64_t(round))) << "round " << round;
      found = true;
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(service_->Output().find("counters signals store not ready"), std::string::npos);
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0);
}

// A counters specification that cannot be installed is refused with its
// reason and stores nothing: the mapping in use keeps working, and after a
// restart the stored one is still the old one.
TEST_F(ServiceBinaryTest, RefusedUploadKeepsTheOldMappingAcrossARestart) {
  if (!needBroker()) GTEST_SKIP() << "TMX_ARTEMIS_URL not set";
  auto rx = receiver();
  ASSERT_TRUE(rx);
  const std::string good =
      "<opdata_specification><HeaderSpec name=\"ORVEL operating data\" version=\"7\"/>"
      "<SignalList><Signal id=\"42\" signalName=\"Counter01\"/></SignalList>"
      "</opdata_specification>";
  auto data = [](int value) {
    return "<DiagnosticDataTransmission><Header operator=\"ORVEL\"/><OperatingData><OpDat "
           "id=\"42\" val=\"" +
           std::to_string(value) + "\"/></OperatingData></DiagnosticDataTransmission>";
  };
  auto published = [&](int value) {
    auto m = rx->Receive(10s);
    if (!m) return false;
    const auto& list = std::get<base::List>(m->body.storage());
    for (const auto& entry : std::get<base::Map>(list.at(0).storage())) {
      if (std::get<std::string>(entry.key.storage()) != "counters") continue;
      const auto& values = std::get<base::List>(entry.value.storage());
      return !values.empty() && values[0] == base::Value(uint64_t(value));
    }
    return false;
  };
  start(portOf(broker_.url), kCountersEnumeration);
  ASSERT_EQ(post(httpPort_, "/orvel/3/specification/counters", good).status, 204);
  auto refused = post(httpPort_, "/orvel/3/specification/counters", "<opdata_specification/>");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("specification not installed, nothing stored: "), std::string::npos)
      << refused.body;
  std::ifstream stored(dir_ / "specs" / "counters.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), good);
  ASSERT_EQ(post(httpPort_, "/orvel/3/counters", data(1)).status, 204);
  EXPECT_TRUE(published(1)) << "the mapping in use stays";

  service_->Signal(SIGTERM);
  ASSERT_EQ(service_->Wait(30s), 0);
  start(portOf(broker_.url), kCountersEnumeration);
  auto version = post(httpPort_, "/orvel/3/specification/counters", "", 5s, "GET");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "7");
  ASSERT_EQ(post(httpPort_, "/orvel/3/counters", data(2)).status, 204);
  EXPECT_TRUE(published(2)) << "after a restart the stored mapping is the old one";
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0);
}

// A request smuggled behind ambiguous framing is never served: the first is
// answered 400 and the connection closed. Then an idle stop, timed.
TEST_F(ServiceBinaryTest, AmbiguousFramingIsRefusedAndAnIdleStopIsPrompt) {
  start(1, kCountersEnumeration);  // no broker needed
  RawClient client(httpPort_);
  client.Send(
      "POST /orvel/3/diaghistory HTTP/1.1\r\nHost: t\r\nContent-Type: text/xml\r\n"
      "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"
      "GET /livez HTTP/1.1\r\nHost: t\r\n\r\n");
  auto rs = client.Read(5s);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->status, 400);
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_FALSE(client.Read(100ms)) << "the smuggled request was served";

  const auto start = Clock::now();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(10s), 0);
  const auto took = std::chrono::duration<double, std::milli>(service_->exitedAt() - start).count();
  // The HTTP server's part of it is checked by the server's own tests; the
  // whole stop also waits for the other components.
  std::cout << "idle SIGTERM to exit: " << took << " ms\n";
}

// A vendor API port that cannot be bound ends the start with one fatal line.
TEST_F(ServiceBinaryTest, TakenVendorApiPortIsFatal) {
  int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(httpPort_));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  std::ofstream(dir_ / "tmx_orvel.yml")
      << "logging:\n  stdout_level: info\nhttp_port: " << httpPort_
      << "\nudp_port_base: " << base::testing::FreePort(SOCK_DGRAM)
      << "\nmax_connection_id: 1\namqp:\n  url: amqp://localhost:1\n"
      << "specification_storage_location: " << (dir_ / "specs").string() << "\n"
      << "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " << (dir_ / "spool").string()
      << "\nenumerations:\n  base_directory: " << (examples() / "enumerations").string()
      << "\n  files:\n    - {name: orvel_measurements.yaml, tmx_type: measurements, frequency: "
         "1s}\n"
      << kCountersEnumeration;
  tmxtest::ServiceProcess service(TMX_ORVEL_BINARY, {"-config", (dir_ / "tmx_orvel.yml").string()},
                                  env_);
  EXPECT_EQ(service.Wait(30s), 1);
  close(holder);
  const std::string out = service.Output();
  EXPECT_NE(out.find("level=fatal msg=\"cannot serve the vendor API\""), std::string::npos) << out;
  EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
  size_t fatal = 0;
  for (size_t at = 0; (at = out.find("level=fatal", at)) != std::string::npos; ++at) ++fatal;
  EXPECT_EQ(fatal, 1u) << out;
  EXPECT_EQ(out.find("Started tmx_orvel"), std::string::npos) << out;
}

}  // namespace
