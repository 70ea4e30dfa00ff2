// Runs the built tmx_orvel binary and checks exit statuses and the records it
// writes on its start-up paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/sanitizers.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "tests/support/service_process.h"

namespace {

namespace fs = std::filesystem;
using base::testing::FreePort;
using base::testing::kSanitized;
using base::testing::TimeScale;
using base::testing::WaitUntil;
using Clock = std::chrono::steady_clock;
using tmxtest::HttpGet;

// The service binary as a child process, its output captured.
class Child : public tmxtest::ServiceProcess {
 public:
  // `address_space_limit`: bytes of virtual memory the child may map (not
  // applied under sanitizers).
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        std::optional<rlim_t> address_space_limit = std::nullopt)
      : ServiceProcess(TMX_ORVEL_BINARY, args, env,
                       {.addressSpaceLimit = kSanitized ? std::nullopt : address_space_limit}) {}
};

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tmx_orvel_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "specs");
    // A broker URL where nothing listens: a port of the test's own.
    broker_url_ = "amqp://localhost:" + std::to_string(FreePort());
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"TAVI_RSU_TYPE", "ORVEL"},
            {"TAVI_RSU_NR", "4711"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The environment without the train identity.
  std::map<std::string, std::string> NoIdentityEnv() const {
    auto env = env_;
    env.erase("TAVI_RSU_TYPE");
    env.erase("TAVI_RSU_NR");
    return env;
  }
  std::string WriteConfig(const std::string& yaml) {
    std::string path = (dir_ / "tmx_orvel.yml").string();
    std::ofstream(path) << yaml;
    return path;
  }
  // The sections every start needs; `extra` is appended.
  std::string BaseConfig(const std::string& extra = "") {
    std::ofstream(dir_ / "m.yaml") << kEnumeration;
    std::ofstream(dir_ / "c.yaml") << kEnumeration;
    fs::create_directories(dir_ / "spool");
    // One UDP connection on a free port, so that tests can run side by side.
    udp_port_ = FreePort(SOCK_DGRAM);
    // clang-format off
    return "udp_port_base: " + std::to_string(udp_port_) + "\nmax_connection_id: 1\n"
           "amqp:\n  url: " + broker_url_ + "\n"
           "specification_storage_location: " + (dir_ / "specs").string() + "\n"
           "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " + (dir_ / "spool").string() + "\n"
           "enumerations:\n  base_directory: " + dir_.string() + "\n  files:\n"
           "    - {name: m.yaml, tmx_type: measurements, frequency: 1s}\n"
           "    - {name: c.yaml, tmx_type: counters}\n" + extra;
    // clang-format on
  }
  // A configuration that starts: info records on standard output.
  std::string GoodConfig() {
    return WriteConfig(BaseConfig(
        "logging:\n  stdout_level: info\nhttp_port: " + std::to_string(FreePort()) + "\n"));
  }

  static constexpr const char* kEnumeration =
      "version: 1.0.0\nheader:\n  identifier: x\n  rollingstock: ORVEL\n  version: \"1\"\n"
      "fields:\n  - {name: a, type: ushort}\n";

  // `text` with @DIR@ as the test's directory and @BROKER@ as its broker URL.
  std::string Fill(std::string text) const {
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"@DIR@", dir_.string()}, {"@BROKER@", broker_url_}}) {
      for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size())
        text.replace(at, mark.size(), value);
    }
    return text;
  }
  // Free ports for every listener the service opens unless told otherwise,
  // for configurations that do not start from BaseConfig.
  std::string OwnPorts() const {
    return "udp_port_base: " + std::to_string(FreePort(SOCK_DGRAM)) +
           "\nmax_connection_id: 1\nhttp_port: " + std::to_string(FreePort()) + "\n";
  }

  fs::path dir_;
  std::string broker_url_;
  std::map<std::string, std::string> env_;
  int udp_port_ = 0;
};

// In the texts, @DIR@ stands for the test's own directory and @BROKER@ for
// its broker URL (BinaryTest::Fill).
struct FailureCase {
  std::string name;
  std::map<std::string, std::string> env;  // "" value: unset the variable
  std::string yaml;                        // empty: no -config option
  std::vector<std::string> extra_args;
  int status;
  std::vector<std::string> want_stderr;
  std::vector<std::string> want_stdout;
};

class StartupFailures : public BinaryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailures, EndWithOneClearRecordAndTheirStatus) {
  const FailureCase& c = GetParam();
  for (auto& [k, v] : c.env) {
    if (v == "<unset>") env_.erase(k);
    else env_[k] = v;
  }
  std::vector<std::string> args;
  args.reserve(c.extra_args.size() + 2);
  for (const auto& a : c.extra_args) args.push_back(Fill(a));
  if (!c.yaml.empty()) {
    args.insert(args.begin(), {"-config", WriteConfig(Fill(c.yaml))});
  }
  Child child(args, env_);
  EXPECT_EQ(child.Wait(), c.status) << child.out() << child.err();
  for (const auto& w : c.want_stderr)
    EXPECT_NE(child.err().find(Fill(w)), std::string::npos) << Fill(w) << "\n" << child.err();
  for (const auto& w : c.want_stdout)
    EXPECT_NE(child.out().find(Fill(w)), std::string::npos) << Fill(w) << "\n" << child.out();
}

const char* kValid = "amqp:\n  url: @BROKER@\nspecification_storage_location: @DIR@/specs\n";

// clang-format off
const std::map<std::string, std::string> kNoIdentity = {{"TAVI_RSU_TYPE", "<unset>"},
                                                         {"TAVI_RSU_NR", "<unset>"}};
const std::vector<std::string> kUsageLines = {
    "Usage of tmx_orvel:", "\n  -config path ", "\n  -check-config ", "\n  -version ",
    "\n  -h, -help "};
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Binary, StartupFailures,
    ::testing::Values(
        FailureCase{"BothIdentityVariablesMissing", kNoIdentity, "", {}, 1,
                    {"level=fatal msg=\"rsu type fetch error\"",
                     "error=\"environment variable not found: TAVI_RSU_TYPE\""}, {}},
        FailureCase{"NumberMissing", {{"TAVI_RSU_NR", "<unset>"}}, "", {}, 1,
                    {"level=fatal msg=\"rollingstock number fetch error\"",
                     "error=\"environment variable not found: TAVI_RSU_NR\""}, {}},
        FailureCase{"OtherTrainType", {{"TAVI_RSU_TYPE", "icx"}}, "", {}, 0,
                    {"level=info msg=\"This service is not available for traintype ICX\""}, {}},
        FailureCase{"EmptyTrainType", {{"TAVI_RSU_TYPE", ""}}, "", {}, 1,
                    {"level=fatal msg=\"rsu type fetch error\"",
                     "environment variable not found: TAVI_RSU_TYPE (set but empty)"}, {}},
        FailureCase{"EmptyNumber", {{"TAVI_RSU_NR", ""}}, "", {}, 1,
                    {"level=fatal msg=\"rollingstock number fetch error\"",
                     "error=\"environment variable not found: TAVI_RSU_NR (set but empty)\""}, {}},
        FailureCase{"MissingConfigFile", {}, "", {"-config", "@DIR@/missing/tmx.yml"}, 1,
                    {"msg=\"cannot load configuration\"", "open @DIR@/missing/tmx.yml"}, {}},
        FailureCase{"ConfigPathIsADirectory", {}, "", {"-config", "@DIR@/specs"}, 1,
                    {"msg=\"cannot load configuration\"", "@DIR@/specs: is a directory"}, {}},
        // The default path is named, not read: the machine may have a file there.
        FailureCase{"HelpNamesTheDefaultConfigFile", kNoIdentity, "", {"-h"}, 0, {},
                    {"-config path     the configuration file (default \"/etc/tavi/tmx_orvel.yml\")"}},
        FailureCase{"InvalidYaml", {}, "amqp: [\n", {}, 1,
                    {"msg=\"cannot load configuration\"", "yaml: line"}, {}},
        FailureCase{"WrongTypeForKey", {}, "http_port: abc\n", {}, 1,
                    {"msg=\"cannot load configuration\"",
                     "cannot decode key \\\"http_port\\\" (line 1 of"}, {}},
        FailureCase{"DurationWithoutUnitsFromEnvironment",
                    {{"TMX_ORVEL__INTERVALS__OPEN_EVENTS", "900"}}, kValid, {}, 1,
                    {"msg=\"cannot load configuration\"", "missing unit in duration"}, {}},
        FailureCase{"UnknownOption", {}, "", {"-bogus"}, 2,
                    {"flag provided but not defined: -bogus", "Usage of tmx_orvel:"}, {}},
        FailureCase{"PositionalArgument", kNoIdentity, "", {"-config", "x.yml", "extra"}, 2,
                    {"unexpected argument: extra", "Usage of tmx_orvel:"}, {}},
        FailureCase{"MissingOptionValue", kNoIdentity, "", {"-config"}, 2,
                    {"flag needs an argument: -config", "Usage of tmx_orvel:"}, {}},
        // Help and version need neither the identity nor a configuration.
        FailureCase{"Help", kNoIdentity, "", {"-h"}, 0, {}, kUsageLines},
        FailureCase{"HelpLong", kNoIdentity, "", {"--help"}, 0, {}, kUsageLines},
        FailureCase{"HelpAfterOtherOptions", kNoIdentity, "", {"-config", "@DIR@/missing.yml", "-help"}, 0,
                    {}, kUsageLines},
        FailureCase{"Version", kNoIdentity, "", {"-version"}, 0, {},
                    {"tmx_orvel ", "\nbuilt ", "\nQpid Proton 0.", "\nOpenSSL ", "\nBoost 1."}},
        FailureCase{"VersionLong", kNoIdentity, "", {"--version"}, 0, {}, {"\nQpid Proton 0."}},
        FailureCase{"ValidationFails", {}, "specification_storage_location: @DIR@/specs\n", {}, 1, {},
                    {"level=fatal msg=\"failed to validate service config\"",
                     "error=\"missing url parameter\""}},
        FailureCase{"PortOutOfRange", {}, std::string(kValid) + "http_port: 70000\n", {}, 1, {},
                    {"level=fatal msg=\"failed to validate service config\"",
                     "http_port 70000 is out of range (1 to 65535)"}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST_F(BinaryTest, LaterStartupFailuresAreFatal) {
  struct Case {
    std::string yaml;
    std::string enumerations_dir;
    std::string want;
    // clang-format off
  } cases[] = {
      {Fill(kValid) + OwnPorts(), "",
       "level=fatal msg=\"cannot configure chain monitoring\" func=main file=\"cmd/tmx_orvel/main.cpp:"},
      {BaseConfig("http_port: " + std::to_string(FreePort()) + "\n"), (dir_ / "missing").string(),
       "msg=\"failed to load enumeration files\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    if (!c.enumerations_dir.empty()) env_["ENUMERATIONS_BASE_DIR"] = c.enumerations_dir;
    Child child({"-config", WriteConfig(c.yaml)}, env_);
    EXPECT_EQ(child.Wait(), 1) << child.out() << child.err();
    EXPECT_NE(child.out().find(c.want), std::string::npos) << child.out();
  }
}

TEST_F(BinaryTest, SecretNeverAppearsInOutput) {
  Child child({"-config", WriteConfig(OwnPorts() + "amqp:\n  url: " + broker_url_ +
                                      "\n  secret: [hunter2]\n")},
              env_);
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.err().find("hunter2"), std::string::npos) << child.err();
  EXPECT_EQ(child.out().find("hunter2"), std::string::npos) << child.out();
}

TEST_F(BinaryTest, StartsLogsAndStopsOnSigterm) {
  env_["TAVI_RSU_TYPE"] = "orvel";  // upper-cased before the comparison
  Child child({"-config", GoodConfig()}, env_);
  ASSERT_TRUE(child.WaitForStdout("msg=\"Started tmx_orvel:", std::chrono::seconds(20)))
      << child.out() << child.err();
  EXPECT_NE(child.out().find(" on RSU ORVEL 4711\""), std::string::npos) << child.out();
  child.Signal(SIGTERM);
  child.Signal(SIGTERM);  // a second signal does not interrupt the shutdown
  EXPECT_EQ(child.Wait(), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("msg=\"Stopping tmx_orvel("), std::string::npos) << child.out();
  EXPECT_NE(child.out().find(") on RSU ORVEL 4711\""), std::string::npos) << child.out();
}

// Idle, with no broker reachable: every task wakes on the stop at once, so
// SIGTERM ends the process well within 300 ms on a quiet machine (not at a
// read deadline).
TEST_F(BinaryTest, IdleServiceExitsPromptlyOnSigterm) {
  Child child({"-config", GoodConfig()}, env_);
  // The first connection attempt has failed: the connection task waits for
  // its next one, the other tasks for their next tick or datagram.
  ASSERT_TRUE(child.WaitForStdout("msg=\"amqp endpoint failed\"", std::chrono::seconds(20)))
      << child.out() << child.err();
  const auto signalled = Clock::now();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.out() << child.err();
  const auto took = child.exitedAt() - signalled;
  EXPECT_LE(took, std::chrono::milliseconds(300) * TimeScale())
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms from SIGTERM to exit, time scale " << TimeScale();
  EXPECT_NE(child.out().find("msg=\"Stopping tmx_orvel("), std::string::npos) << child.out();
}

TEST_F(BinaryTest, ServesHealthAndMetricsAndWritesSpoolFiles) {
  const int http_port = FreePort();
  const int metrics_port = FreePort();
  // clang-format off
  std::string yaml = BaseConfig(
      "logging:\n  stdout_level: info\n"
      "http_port: " + std::to_string(http_port) + "\n"
      "metrics:\n  chainmonitoring: true\n  prometheus:\n    enabled: true\n    port: " +
      std::to_string(metrics_port) + "\n");
  // clang-format on
  // A short flush interval for the spool files.
  const std::string service = "  service: tmx_orvel\n";
  yaml.replace(yaml.find(service), service.size(),
               "  service: TMX_Orvel\n  flush_interval: 200ms\n");
  env_["PATH"] = "/usr/bin:/bin";
  Child child({"-config", WriteConfig(yaml)}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();

  // The servers listen from their own tasks: give them a moment after the
  // start line.
  // Readiness is set just after the start line, so /readyz may still say
  // "not ready" for a moment: wait for the expected status line.
  auto answer = [&](int port, const std::string& path, const std::string& want = "") {
    std::string got;
    WaitUntil([&] { return !(got = HttpGet(port, path)).empty() && got.rfind(want, 0) == 0; },
              std::chrono::seconds(10));
    return got;
  };
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  EXPECT_EQ(answer(http_port, "/livez", ok).rfind(ok, 0), 0u);
  EXPECT_EQ(answer(http_port, "/readyz", ok).rfind(ok, 0), 0u);

  std::string metrics = answer(metrics_port, "/metrics");
  size_t body = metrics.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << metrics;
  EXPECT_NE(metrics.find("text/plain; version=0.0.4"), std::string::npos)
      << metrics.substr(0, body);
  EXPECT_NE(metrics.find("process_resident_memory_bytes"), std::string::npos);
  // An independent parser accepts the exposition.
  std::ofstream(dir_ / "metrics.txt") << metrics.substr(body + 4);
  std::string check =
      "/usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
      "text_string_to_metric_families as p; print(len(list(p(open(sys.argv[1]).read()))))' " +
      (dir_ / "metrics.txt").string() + " > " + (dir_ / "families.txt").string();
  ASSERT_EQ(std::system(check.c_str()), 0) << metrics;

  // Both spool files, named after the lower-cased service, within a few flushes.
  WaitUntil(
      [&] {
        return fs::exists(dir_ / "spool" / "tmx_orvel.txt") &&
               fs::exists(dir_ / "spool" / "tmx_orvel_stats.txt");
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(dir_ / "spool" / "tmx_orvel.txt"));
  std::ifstream stats(dir_ / "spool" / "tmx_orvel_stats.txt");
  std::string first, second, third;
  std::getline(stats, first);
  std::getline(stats, second);
  EXPECT_EQ(first, "<<<stats>>>");
  EXPECT_FALSE(std::getline(stats, third)) << "the statistics file holds its two header lines";

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// A TCP socket bound to `ip`:`port`, listening; -1 when it cannot be bound.
int HoldTcp(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A metrics port that cannot be bound ends the start with one fatal line,
// on every interface or on the configured host alone.
TEST_F(BinaryTest, TakenMetricsPortIsFatal) {
  struct Case {
    const char* holderIp;
    const char* metricsHost;
  } cases[] = {{"0.0.0.0", ""}, {"127.0.0.1", "127.0.0.1"}};
  for (const auto& c : cases) {
    const int metrics_port = FreePort();
    const int holder = HoldTcp(c.holderIp, metrics_port);
    ASSERT_GE(holder, 0);
    // clang-format off
    std::string yaml = BaseConfig(
        "logging:\n  stdout_level: info\nhttp_port: " + std::to_string(FreePort()) + "\n"
        "metrics:\n  prometheus:\n    enabled: true\n    host: \"" + c.metricsHost +
        "\"\n    port: " + std::to_string(metrics_port) + "\n");
    // clang-format on
    Child child({"-config", WriteConfig(yaml)}, env_);
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 1) << child.out() << child.err();
    close(holder);
    const std::string out = child.out();
    EXPECT_NE(out.find("level=fatal msg=\"cannot serve metrics\""), std::string::npos) << out;
    EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
    size_t fatal = 0;
    for (size_t at = 0; (at = out.find("level=fatal", at)) != std::string::npos; ++at) ++fatal;
    EXPECT_EQ(fatal, 1u) << out;
    EXPECT_EQ(out.find("Started tmx_orvel"), std::string::npos) << out;
  }
}

// With http_host and metrics.prometheus.host on loopback, both answer there
// and leave the port free on every other address.
TEST_F(BinaryTest, ListenersBindTheirConfiguredHost) {
  const int http_port = FreePort();
  const int metrics_port = FreePort();
  // clang-format off
  std::string yaml = BaseConfig(
      "logging:\n  stdout_level: info\nhttp_host: 127.0.0.1\nhttp_port: " +
      std::to_string(http_port) + "\nudp_host: 127.0.0.1\n"
      "metrics:\n  prometheus:\n    enabled: true\n    host: 127.0.0.1\n    port: " +
      std::to_string(metrics_port) + "\n");
  // clang-format on
  Child child({"-config", WriteConfig(yaml)}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  std::string got;
  WaitUntil([&] { return !(got = HttpGet(metrics_port, "/metrics")).empty(); },
            std::chrono::seconds(10));
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(HttpGet(http_port, "/livez").rfind("HTTP/1.0 200 OK", 0), 0u);
  for (int port : {http_port, metrics_port}) {
    const int other = HoldTcp("127.0.0.2", port);
    EXPECT_GE(other, 0) << "port " << port << " is held on another address";
    if (other >= 0) close(other);
  }
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(udp_port_));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "udp port held";
  close(udp);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(BinaryTest, StopsOnSigint) {
  Child child({"-config", GoodConfig()}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.out().find("Stopping tmx_orvel"), std::string::npos);
}

// Nine levels of anchors, each a list of ten aliases of the one before:
// under 1 KB of text describing a billion nodes.
std::string AliasBomb() {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) yaml += (j ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  return yaml;
}

TEST_F(BinaryTest, AliasBombInTheConfigurationIsRefusedQuicklyInLittleMemory) {
  const std::string path = WriteConfig(AliasBomb());
  ASSERT_LT(fs::file_size(path), 1024u);
  // A regression must not take the machine down: 1 GiB of address space.
  Child child({"-config", path}, env_, rlim_t{1} << 30);
  ASSERT_EQ(child.Wait(std::chrono::seconds(30)), 1) << child.out() << child.err();
  EXPECT_NE(child.err().find("level=fatal msg=\"cannot load configuration\""), std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find(path + ": line "), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("document too large"), std::string::npos) << child.err();
  if (!kSanitized) {
    EXPECT_GT(child.maxRssKb(), 0) << "the peak was measured";
    EXPECT_LT(child.maxRssKb(), 50 * 1024) << "peak resident memory in KiB";
  }
}

// Each of the configuration's warnings is written, however many come from
// one call site.
TEST_F(BinaryTest, UnknownKeysAreWarnedAboutAtStart) {
  env_["TMX_ORVEL__AMQP__URLL"] = "amqp://x";
  std::string yaml =
      BaseConfig("logging:\n  stdout_level: info\nhttp_port: " + std::to_string(FreePort()) + "\n");
  yaml += "http_prot: 7000\n";
  const std::string service = "  service: tmx_orvel\n";
  yaml.replace(yaml.find(service), service.size(), service + "  aggregation_interval: 5\n");
  const std::string path = WriteConfig(yaml);
  Child child({"-config", path}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  const int line = [&] {
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);) {
      ++n;
      if (l.rfind("http_prot:", 0) == 0) return n;
    }
    return -1;
  }();
  EXPECT_NE(
      child.out().find("level=warning msg=\"unknown configuration key \\\"http_prot\\\" (line " +
                       std::to_string(line) + " of " + path + ")\""),
      std::string::npos)
      << child.out();
  EXPECT_NE(child.out().find("level=warning msg=\"unknown configuration key \\\"amqp.urll\\\" "
                             "(environment variable TMX_ORVEL__AMQP__URLL)\""),
            std::string::npos)
      << child.out();
  EXPECT_NE(child.out().find("level=warning msg=\"duration key "
                             "\\\"chainmonitoring.aggregation_interval\\\" (line "),
            std::string::npos)
      << child.out();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(BinaryTest, HangupIsLoggedAndBrokenPipesAreIgnored) {
  Child child({"-config", GoodConfig()}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  child.Signal(SIGPIPE);
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForStdout("msg=\"Received SIGHUP", std::chrono::seconds(10)))
      << child.out() << child.err();
  // Still running: a second hang-up is logged too, then SIGTERM shuts down in order.
  child.Signal(SIGHUP);
  auto count = [&] {
    const std::string out = child.out();
    size_t n = 0;
    for (size_t pos = 0; (pos = out.find("msg=\"Received SIGHUP", pos)) != std::string::npos; ++pos)
      ++n;
    return n;
  };
  WaitUntil([&] { return count() >= 2; }, std::chrono::seconds(10));
  EXPECT_EQ(count(), 2u) << child.out();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("msg=\"Stopping tmx_orvel("), std::string::npos) << child.out();
}

TEST_F(BinaryTest, MissingSpoolDirectoryIsCreatedOrReported) {
  {
    std::string yaml = BaseConfig(
        "logging:\n  stdout_level: info\nhttp_port: " + std::to_string(FreePort()) + "\n");
    const std::string spool = (dir_ / "spool").string();
    yaml.replace(yaml.find(spool), spool.size(), (dir_ / "new" / "spool").string());
    Child child({"-config", WriteConfig(yaml)}, env_);
    ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
        << child.out() << child.err();
    EXPECT_TRUE(fs::is_directory(dir_ / "new" / "spool"));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    std::ofstream(dir_ / "plainfile") << "x";
    std::string yaml = BaseConfig(
        "logging:\n  stdout_level: info\nhttp_port: " + std::to_string(FreePort()) + "\n");
    const std::string spool = (dir_ / "spool").string();
    const std::string bad = (dir_ / "plainfile" / "spool").string();
    yaml.replace(yaml.find(spool), spool.size(), bad);
    Child child({"-config", WriteConfig(yaml)}, env_);
    ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
        << child.out() << child.err();
    EXPECT_NE(child.out().find("level=error msg=\"failed to start chainmonitoring\""),
              std::string::npos)
        << child.out();
    EXPECT_NE(child.out().find("cannot create spool directory " + bad), std::string::npos)
        << child.out();
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
}

// One HTTP/1.0 POST on loopback: the status line of the answer.
std::string HttpPostStatus(int port, const std::string& path, const std::string& body) {
  const std::string answer = tmxtest::HttpExchange(
      port, "POST " + path + " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/xml\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return answer.substr(0, answer.find("\r\n"));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(BinaryTest, ExampleSpecificationUploadsToThePathItsCommentNames) {
  const std::string spec =
      ReadFile(fs::path(TMX_SOURCE_DIR) / "examples/specifications/measurements.xml");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(spec, m, std::regex("POST to http://localhost:6020(/\\S+)")));
  const int http_port = FreePort();
  Child child({"-config", WriteConfig(BaseConfig("logging:\n  stdout_level: info\nhttp_port: " +
                                                 std::to_string(http_port) + "\n"))},
              env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  std::string status;
  WaitUntil([&] { return !(status = HttpPostStatus(http_port, m[1], spec)).empty(); },
            std::chrono::seconds(10));
  EXPECT_EQ(status, "HTTP/1.0 204 No Content") << m[1];
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// Resident memory of process `pid` in KiB (0 when it cannot be read).
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A measurements specification of about `bytes` bytes, its signals on
// connection 0.
std::string LargeSpecification(size_t bytes, int version) {
  std::string xml = "<?xml version=\"1.0\"?>\n<Config name=\"large\" version=\"" +
                    std::to_string(version) + "\"><Signals>\n";
  xml.reserve(bytes + 1024);
  for (int i = 0; xml.size() < bytes; ++i) {
    xml += "  <Signal signalid=\"" + std::to_string(i) + "\" name=\"Signal_with_a_long_name_" +
           std::to_string(i) + "\" conid=\"0\" byteoffset=\"" + std::to_string(2 * i) +
           "\" bitoffset=\"0\" bitanzahl=\"16\" desc=\"A description of signal " +
           std::to_string(i) +
           " as vendors write them\" scale=\"1\" unit=\"km/h\" display=\"dec\" group=\"con0\" "
           "iectype=\"WORD\" offset=\"0\"/>\n";
  }
  return xml + "</Signals></Config>\n";
}

// Ten 12 MB specification uploads leave the service within 10 MB of its
// resident memory before them, at rest with such a specification installed
// (its decoder is the service's state, not a leftover).
TEST_F(BinaryTest, LargeUploadsLeaveResidentMemoryNearIdle) {
  if (kSanitized) GTEST_SKIP() << "resident memory is the sanitizer's under sanitizers";
  const int http_port = FreePort();
  Child child({"-config", WriteConfig(BaseConfig("logging:\n  stdout_level: info\nhttp_port: " +
                                                 std::to_string(http_port) + "\n"))},
              env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();
  std::string status;
  WaitUntil([&] { return !(status = HttpGet(http_port, "/livez")).empty(); },
            std::chrono::seconds(10));
  const long fresh = RssKb(child.pid());
  ASSERT_EQ(HttpPostStatus(http_port, "/orvel/3/specification/measurements",
                           LargeSpecification(size_t{12} * 1000 * 1000, 1)),
            "HTTP/1.0 204 No Content");
  const long idle = RssKb(child.pid());
  ASSERT_GT(idle, 0);
  long peak = idle;
  for (int i = 0; i < 10; ++i) {
    const std::string spec = LargeSpecification(size_t{12} * 1000 * 1000, 2 + i);
    ASSERT_EQ(HttpPostStatus(http_port, "/orvel/3/specification/measurements", spec),
              "HTTP/1.0 204 No Content")
        << i;
    peak = std::max(peak, RssKb(child.pid()));
  }
  // The memory goes back as the upload is answered; give the last one a moment.
  long after = RssKb(child.pid());
  WaitUntil([&] { return (after = RssKb(child.pid())) <= idle + 10L * 1024; },
            std::chrono::seconds(10));
  std::cout << "resident memory: fresh " << fresh / 1024 << " MB, idle with a 12 MB specification "
            << idle / 1024 << " MB, after ten more 12 MB uploads " << after / 1024 << " MB\n";
  EXPECT_LE(after, idle + 10L * 1024) << "KiB; idle " << idle;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  std::cout << "peak resident memory " << child.maxRssKb() / 1024 << " MB (sampled between uploads "
            << peak / 1024 << " MB)\n";
}

// The value of the first sample of `family` whose labels contain `label`.
std::optional<double> MetricValue(const std::string& exposition, const std::string& family,
                                  const std::string& label) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family + "{", 0) != 0 || line.find(label) == std::string::npos) continue;
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

// Lines of `text` at `level` in either layout (text: level=error, JSON: "level":"error").
std::vector<std::string> LinesAt(const std::string& text, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("level=" + level + " ") != std::string::npos ||
        line.find("\"level\":\"" + level + "\"") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// Every bad frame is either one written error line or counted in a summary.
// Only the measurement pipeline's lines count (the broker's connection
// errors are there too).
struct LineAccount {
  size_t written = 0;
  uint64_t suppressed = 0;
  size_t summaries = 0;
};
LineAccount AccountErrors(const std::string& text) {
  LineAccount a;
  static const std::regex kSummary("suppressed ([0-9]+) repetitions: ");
  for (const auto& line : LinesAt(text, "error")) {
    if (line.find("internal/measurements/") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, kSummary)) {
      a.suppressed += std::stoull(m[1]);
      ++a.summaries;
    } else {
      ++a.written;
    }
  }
  return a;
}

TEST_F(BinaryTest, FloodOfBadFramesWritesBoundedLogsAndCountsEveryFrame) {
  const int metrics_port = FreePort();
  const fs::path log_file = dir_ / "tmx_orvel.log";
  std::string yaml = BaseConfig(
      "logging:\n  stdout_level: info\n  log_files:\n    - filename: " + log_file.string() +
      "\n      level_filter: info\n"
      "http_port: " +
      std::to_string(FreePort()) +
      "\n"
      "metrics:\n  prometheus:\n    enabled: true\n    port: " +
      std::to_string(metrics_port) + "\n");
  Child child({"-config", WriteConfig(yaml)}, env_);
  ASSERT_TRUE(child.WaitForStdout("Started tmx_orvel", std::chrono::seconds(20)))
      << child.out() << child.err();

  // No specification is stored, so every frame fails. Paced so that the
  // kernel's socket buffer drops few; on a busy machine it still may, so the
  // frames are counted from the service's own metric.
  constexpr int kFrames = 3000;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(udp_port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char frame[] = "not a frame of any specification";
  for (int i = 0; i < kFrames; ++i) {
    sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 20 == 19)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sending pace
  }
  close(fd);

  // Every received frame reaches the metric, and every suppressed line is
  // counted once its second has passed. The metric is sampled once a second
  // until two samples agree.
  // Undecodable frames are counted as decode errors of their connection.
  std::optional<double> received, before;
  const std::string label = "result=\"decode_error\"";
  auto sampled = Clock::now() - std::chrono::seconds(1);
  WaitUntil(
      [&] {
        if (Clock::now() - sampled < std::chrono::seconds(1)) return false;
        sampled = Clock::now();
        before = received;
        received = MetricValue(HttpGet(metrics_port, "/metrics"), "udp_receive_count", label);
        LineAccount a = AccountErrors(child.out());
        return received && received == before && a.written + a.suppressed == *received;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(received);
  EXPECT_GE(*received, kFrames / 5) << "a flood reached the service";
  EXPECT_LE(*received, kFrames);
  // None of them is a success; the publishing ticks found no valid data and
  // the "published" series is there from the start, at 0.
  std::string exposition;
  WaitUntil(
      [&] {
        exposition = HttpGet(metrics_port, "/metrics");
        return MetricValue(exposition, "measurement_ticks_total", "result=\"no_valid_data\"")
                   .value_or(0) >= 1;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(MetricValue(exposition, "udp_receive_count", "result=\"success\"").value_or(0), 0)
      << exposition;
  EXPECT_NE(exposition.find("frame_name=\"connection_0\""), std::string::npos) << exposition;
  EXPECT_EQ(MetricValue(exposition, "measurement_ticks_total", "result=\"published\""), 0.0)
      << exposition;
  EXPECT_GE(
      MetricValue(exposition, "measurement_ticks_total", "result=\"no_valid_data\"").value_or(0), 1)
      << exposition;
  EXPECT_EQ(MetricValue(exposition, "measurement_ticks_total", "result=\"send_failed\""), 0.0)
      << exposition;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);

  for (const std::string& text : {child.out(), ReadFile(log_file)}) {
    LineAccount a = AccountErrors(text);
    EXPECT_EQ(a.written + a.suppressed, static_cast<uint64_t>(*received)) << text.substr(0, 4000);
    // The flood lasts well under ten seconds on a quiet machine: one line and
    // one summary per second at most.
    EXPECT_LE(static_cast<double>(a.written), 10 * TimeScale());
    EXPECT_GE(a.summaries, 1u);
    EXPECT_LE(a.summaries, a.written);
  }
}

TEST_F(BinaryTest, CheckConfigPrintsWhatItFoundWithoutBindingOrConnecting) {
  // The HTTP port is held by the test and the broker's port listens: the
  // check must neither bind the one nor connect to the other.
  int http = socket(AF_INET, SOCK_STREAM, 0);
  int broker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(http, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(http, reinterpret_cast<sockaddr*>(&addr), &len);
  const int http_port = ntohs(addr.sin_port);
  addr.sin_port = 0;
  ASSERT_EQ(bind(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(broker, 4), 0);
  getsockname(broker, reinterpret_cast<sockaddr*>(&addr), &len);
  const int broker_port = ntohs(addr.sin_port);
  const int metrics_port = FreePort();

  std::string yaml = BaseConfig("http_port: " + std::to_string(http_port) +
                                "\n"
                                "metrics:\n  prometheus:\n    enabled: true\n    port: " +
                                std::to_string(metrics_port) + "\n");
  yaml.replace(yaml.find(broker_url_), broker_url_.size(),
               "amqp://user:hunter2@localhost:" + std::to_string(broker_port));
  fs::copy_file(fs::path(TMX_SOURCE_DIR) / "examples/specifications/measurements.xml",
                dir_ / "specs" / "measurements.xml");
  Child child({"-check-config", "-config", WriteConfig(yaml)}, NoIdentityEnv());
  ASSERT_EQ(child.Wait(), 0) << child.out() << child.err();
  for (const std::string& want :
       {"http port: " + std::to_string(http_port), "metrics port: " + std::to_string(metrics_port),
        "udp ports: " + std::to_string(udp_port_) + " to " + std::to_string(udp_port_),
        "amqp url: amqp://user:xxxxx@localhost:" + std::to_string(broker_port),
        "  measurements " + (dir_ / "m.yaml").string() + ": 1 fields",
        "  counters " + (dir_ / "c.yaml").string() + ": 1 fields",
        std::string("  measurements: version 1 ("), std::string("  counters: none stored"),
        std::string("configuration ok")}) {
    EXPECT_NE(child.out().find(want), std::string::npos) << want << "\n" << child.out();
  }
  EXPECT_EQ(child.out().find("hunter2"), std::string::npos);
  pollfd pending{broker, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "no connection was made to the broker";
  close(http);
  close(broker);
}

TEST_F(BinaryTest, CheckConfigReportsEveryProblem) {
  std::ofstream(dir_ / "c.yaml")
      << "version: 1.0.0\nheader: {identifier: c}\nfields:\n  - {nme: a}\n";
  std::string yaml =
      "http_port: 70000\nhttp_prot: 1\nudp_port_base: 65535\nmax_connection_id: 2\n"
      "specification_storage_location: " +
      (dir_ / "specs").string() +
      "\n"
      "chainmonitoring:\n  service: tmx_orvel\n"
      "metrics:\n  chainmonitoring: true\n"
      "enumerations:\n  base_directory: " +
      dir_.string() +
      "\n  files:\n"
      "    - {name: missing.yaml, tmx_type: measurements, frequency: 1}\n"
      "    - {name: c.yaml, tmx_type: counters}\n";
  auto env = NoIdentityEnv();
  env["TMX_ORVEL__AMQP__URLL"] = "amqp://x";
  Child child({"--check-config", "--config=" + WriteConfig(yaml)}, env);
  ASSERT_EQ(child.Wait(), 1) << child.out() << child.err();
  for (const std::string& want :
       {std::string("problem: http_port 70000 is out of range (1 to 65535)"),
        std::string("problem: unknown configuration key \"http_prot\" (line 2 of "),
        std::string("problem: unknown configuration key \"amqp.urll\" (environment variable "
                    "TMX_ORVEL__AMQP__URLL)"),
        std::string("problem: max_connection_id 2 is out of range: with udp_port_base 65535 it "
                    "must be between 1 and 1"),
        std::string("problem: missing url parameter"),
        std::string("problem: enumerations.files[0].frequency 1ns is below the minimum of 1ms"),
        "problem: enumeration file " + (dir_ / "missing.yaml").string() + ": open ",
        "problem: enumeration file " + (dir_ / "c.yaml").string() + ": ",
        std::string(" problems found")}) {
    EXPECT_NE(child.err().find(want), std::string::npos) << want << "\n" << child.err();
  }
}

// Mistakes that a start would take without a word (or only warn about) are
// problems for the check.
TEST_F(BinaryTest, CheckConfigReportsSilentMisconfigurations) {
  const int http_port = FreePort();
  const std::string http = std::to_string(http_port);
  struct Case {
    std::string amqp;   // added to the amqp section
    std::string extra;  // added at the top level
    std::vector<std::string> want;
  } cases[] = {
      // clang-format off
      {"  send_timeout: 5\n", "",
       {"problem: duration key \"amqp.send_timeout\" (line ",
        "is the bare number 5, read as 5ns: give a unit (such as 5s or 5ms)",
        "problem: amqp.send_timeout 5ns is below the minimum of 1ms"}},
      {"  send_timeout: 500us\n", "",
       {"problem: amqp.send_timeout 500µs is below the minimum of 1ms"}},
      {"", "metrics:\n  prometheus:\n    enabled: true\n    port: " + http + "\n",
       {"problem: http_port and metrics.prometheus.port use the same port " + http}},
      {"", "logging:\n  stdout_level: verbose\n",
       {"problem: logging.stdout_level \"verbose\" is not a level name"}},
      {"", "logging:\n  log_files:\n    - {filename: x.log, level_filter: loud}\n",
       {"problem: logging.log_files[0].level_filter \"loud\" is not a level name"}},
      {"", "intervals:\n  open_events: 900\n",
       {"problem: duration key \"intervals.open_events\" (line "}},
      {"", "http_host: vendor-net\n",
       {"problem: http_host \"vendor-net\" is not an IP address"}},
      // clang-format on
  };
  const std::string metrics = "metrics:\n  chainmonitoring: true\n";
  for (const auto& c : cases) {
    const bool ownMetrics = c.extra.find("metrics:") != std::string::npos;
    std::string yaml =
        BaseConfig("http_port: " + http + "\n" + (ownMetrics ? "" : metrics) + c.extra);
    const std::string url = "  url: " + broker_url_ + "\n";
    yaml.insert(yaml.find(url) + url.size(), c.amqp);
    Child child({"-check-config", "-config", WriteConfig(yaml)}, NoIdentityEnv());
    EXPECT_EQ(child.Wait(), 1) << yaml << child.out() << child.err();
    for (const auto& want : c.want)
      EXPECT_NE(child.err().find(want), std::string::npos) << want << "\n" << child.err();
  }
  // The same configuration without the mistakes is fine.
  Child good(
      {"-check-config", "-config", WriteConfig(BaseConfig("http_port: " + http + "\n" + metrics))},
      NoIdentityEnv());
  EXPECT_EQ(good.Wait(), 0) << good.out() << good.err();
}

// A client key that does not belong to the client certificate is a problem
// for the check (the broker would refuse every handshake).
TEST_F(BinaryTest, CheckConfigReportsAClientKeyThatDoesNotMatchItsCertificate) {
  const std::string d = dir_.string();
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=client -keyout key1.pem -out cert.pem >/dev/null 2>&1"
      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out key2.pem "
      ">/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    const char* key;
    int status;
  } cases[] = {{"key1.pem", 0}, {"key2.pem", 1}};
  for (const auto& c : cases) {
    std::string yaml = BaseConfig("http_port: " + std::to_string(FreePort()) +
                                  "\nmetrics:\n  chainmonitoring: true\n");
    const std::string url = "  url: " + broker_url_ + "\n";
    yaml.insert(
        yaml.find(url) + url.size(),
        fmt::format("  tls:\n    cert_file: {}/cert.pem\n    key_file: {}/{}\n", d, d, c.key));
    Child child({"-check-config", "-config", WriteConfig(yaml)}, NoIdentityEnv());
    EXPECT_EQ(child.Wait(), c.status) << c.key << child.out() << child.err();
    if (c.status != 0) {
      EXPECT_NE(child.err().find("problem: "), std::string::npos) << child.err();
      EXPECT_NE(child.err().find("key"), std::string::npos) << child.err();
    }
  }
}

}  // namespace
