#include "tests/support/broker_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "libs/base/testing/free_port.h"
#include "libs/base/testing/wait_until.h"

namespace tmxtest {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<Broker> Artemis() {
  Broker b{Env("TMX_ARTEMIS_URL"), Env("TMX_ARTEMIS_AMQPS_URL"), Env("TMX_ARTEMIS_USER"),
           Env("TMX_ARTEMIS_PASSWORD")};
  if (b.url.empty()) return std::nullopt;
  return b;
}

std::optional<Broker> RabbitMQ() {
  Broker b{Env("TMX_RABBITMQ_URL"), Env("TMX_RABBITMQ_AMQPS_URL"), Env("TMX_RABBITMQ_USER"),
           Env("TMX_RABBITMQ_PASSWORD")};
  if (b.url.empty()) return std::nullopt;
  return b;
}

const char* BrokerName(BrokerKind kind) {
  return kind == BrokerKind::kArtemis ? "Artemis" : "RabbitMQ";
}

const char* BrokerScriptName(BrokerKind kind) {
  return kind == BrokerKind::kArtemis ? "artemis" : "rabbitmq";
}

std::optional<Broker> SharedBroker(BrokerKind kind) {
  return kind == BrokerKind::kArtemis ? Artemis() : RabbitMQ();
}

const char* NoBrokerText(BrokerKind kind) {
  return kind == BrokerKind::kArtemis ? kNoArtemis : kNoRabbitMQ;
}

std::string TlsCaFile() { return Env("TMX_TLS_CA_FILE"); }

TestPki TestTlsFiles() {
  return {TlsCaFile(), Env("TMX_TLS_CLIENT_CERT_FILE"), Env("TMX_TLS_CLIENT_KEY_FILE"),
          Env("TMX_TLS_OTHER_CA_FILE"), Env("TMX_ARTEMIS_MTLS_URL")};
}

void TrustTestCa() {
  if (!TlsCaFile().empty())
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
    ::setenv("SSL_CERT_FILE", TlsCaFile().c_str(), 1);
}

namespace {

// The exit statuses `brokers.sh start` gives when no Artemis can be had and
// when a port of the broker is taken.
constexpr int kNoArtemisStatus = 3;
constexpr int kPortTakenStatus = 4;
// Starts on new ports after a taken one, at most.
constexpr int kStartAttempts = 4;

// Runs scripts/brokers.sh with `args` and the variables `env` (NAME=value
// ...), its output to `log` ("": none). The guard of brokers.sh stops the
// brokers once this process has ended, should it end before a destructor
// could. Returns the script's exit status, -1 when it did not exit.
int runBrokersScript(const std::string& env, const std::string& args, const std::string& log) {
  const std::string cmd =
      fmt::format("TMX_BROKER_OWNER={} {} '{}/scripts/brokers.sh' {} >'{}' 2>&1", ::getpid(), env,
                  TMX_SOURCE_DIR, args, log.empty() ? std::string("/dev/null") : log);
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops the process group led by the PID in `pidFile` with `signal` and waits
// until it is gone.
void killGroup(const std::string& pidFile, int signal) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  ::kill(-pid, signal);
  base::testing::WaitUntil([&] { return ::kill(-pid, 0) != 0; }, std::chrono::seconds(30));
}

std::string workBase() {
  auto base = Env("TMX_TEST_WORKDIR");
  return base.empty() ? std::filesystem::temp_directory_path().string() : base;
}

// The last 3000 characters of `path`.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  if (all.size() > 3000) all.erase(0, all.size() - 3000);
  return all;
}

}  // namespace

OwnBroker::OwnBroker(std::string kind, int portBase) : kind_(std::move(kind)) {
  usePorts(portBase > 0 ? portBase : base::testing::FreePortRange(kPorts));
}

OwnBroker::~OwnBroker() {
  // A broker that is gone already is fine: nothing to report.
  runBrokersScript(envPrefix(), "stop", "");
  removeWorkDir();
}

void OwnBroker::removeWorkDir() const {
  std::error_code ec;
  if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ec);
}

void OwnBroker::usePorts(int portBase) {
  removeWorkDir();
  portBase_ = portBase;
  workDir_ = fmt::format("{}/own-{}-{}", workBase(), kind_, portBase_);
  std::filesystem::create_directories(workDir_);
}

std::string OwnBroker::envPrefix() const {
  int p = portBase_;
  return fmt::format(
      "TMX_TEST_WORKDIR='{}' TMX_ARTEMIS_PORT={} TMX_ARTEMIS_TLS_PORT={} TMX_ARTEMIS_HTTP_PORT={} "
      "TMX_RABBITMQ_PORT={} TMX_RABBITMQ_TLS_PORT={} TMX_RABBITMQ_DIST_PORT={} TMX_EPMD_PORT={} "
      "TMX_ARTEMIS_MTLS_PORT={}",
      workDir_, p, p + 1, p + 2, p, p + 1, p + 3, p + 4, p + 5);
}

bool OwnBroker::Start() {
  for (int attempt = 1;; ++attempt) {
    const int status =
        runBrokersScript(envPrefix(), "start " + kind_, fmt::format("{}/start.log", workDir_));
    if (status == 0) break;
    // A broker started before comes back on its ports, which its clients
    // know; only a first start may move.
    if (status != kPortTakenStatus || started_ || attempt == kStartAttempts) {
      // The work directory goes with the broker: the test's output keeps why.
      fmt::print(stderr, "the own {} did not start (brokers.sh exited {}):\n{}\n", kind_, status,
                 tail(fmt::format("{}/start.log", workDir_)));
      return false;
    }
    const int ports = base::testing::FreePortRange(kPorts);
    if (ports == 0) return false;
    usePorts(ports);
  }
  started_ = true;
  broker_ = {};
  std::ifstream env(workDir_ + "/brokers.env");
  std::string prefix = kind_ == "artemis" ? "TMX_ARTEMIS_" : "TMX_RABBITMQ_";
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.rfind("export ", 0) != 0) continue;
    std::string name = line.substr(7, eq - 7), value = line.substr(eq + 1);
    if (name == prefix + "URL") broker_.url = value;
    if (name == prefix + "AMQPS_URL") broker_.amqpsUrl = value;
    if (name == prefix + "USER") broker_.user = value;
    if (name == prefix + "PASSWORD") broker_.password = value;
  }
  return !broker_.url.empty();
}

void OwnBroker::Kill(int signal) { killGroup(fmt::format("{}/{}.pid", workDir_, kind_), signal); }

OwnArtemisPair::OwnArtemisPair(std::string workDir) : workDir_(std::move(workDir)) { usePorts(); }

OwnArtemisPair::~OwnArtemisPair() { runBrokersScript(envPrefix(), "stop", ""); }

void OwnArtemisPair::usePorts() {
  const int first = base::testing::FreePortRange(5);
  primaryPort_ = first;
  backupPort_ = first + 1;
  primaryCorePort_ = first + 2;
  backupCorePort_ = first + 3;
  httpPort_ = first + 4;
  primaryUrl_ = fmt::format("amqp://localhost:{}", primaryPort_);
  backupUrl_ = fmt::format("amqp://localhost:{}", backupPort_);
  // The pair's instances know each other's ports: new ports, new instances.
  runDir_ = fmt::format("{}/{}", workDir_, first);
  std::filesystem::create_directories(runDir_);
}

std::string OwnArtemisPair::envPrefix() const {
  return fmt::format(
      "TMX_TEST_WORKDIR='{}' TMX_ARTEMIS_HA_PRIMARY_PORT={} TMX_ARTEMIS_HA_BACKUP_PORT={} "
      "TMX_ARTEMIS_HA_PRIMARY_CORE_PORT={} TMX_ARTEMIS_HA_BACKUP_CORE_PORT={} "
      "TMX_ARTEMIS_HTTP_PORT={}",
      runDir_, primaryPort_, backupPort_, primaryCorePort_, backupCorePort_, httpPort_);
}

std::expected<void, OwnArtemisPair::StartError> OwnArtemisPair::Start() {
  for (int attempt = 1;; ++attempt) {
    const std::string log = runDir_ + "/start.log";
    const int status = runBrokersScript(envPrefix(), "start artemis-ha", log);
    if (status == 0) return {};
    if (status != kPortTakenStatus || attempt == kStartAttempts) {
      return std::unexpected(
          StartError{status == kNoArtemisStatus ? StartFailure::kNoArtemis : StartFailure::kFailed,
                     tail(log)});
    }
    usePorts();
  }
}

void OwnArtemisPair::KillPrimary() { killGroup(runDir_ + "/artemis-primary.pid", SIGKILL); }

}  // namespace tmxtest
