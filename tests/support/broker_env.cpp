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

OwnBroker::OwnBroker(std::string kind, int portBase) : kind_(std::move(kind)), portBase_(portBase) {
  auto base = Env("TMX_TEST_WORKDIR");
  if (base.empty()) base = std::filesystem::temp_directory_path().string();
  workDir_ = fmt::format("{}/own-{}-{}", base, kind_, portBase_);
  std::filesystem::create_directories(workDir_);
}

OwnBroker::~OwnBroker() {
  std::string cmd =
      fmt::format("{} '{}/scripts/brokers.sh' stop >/dev/null 2>&1", envPrefix(), TMX_SOURCE_DIR);
  // A broker that is gone already is fine: nothing to report.
  [[maybe_unused]] const int status = std::system(cmd.c_str());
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
  std::string cmd = fmt::format("{} '{}/scripts/brokers.sh' start {} >'{}/start.log' 2>&1",
                                envPrefix(), TMX_SOURCE_DIR, kind_, workDir_);
  if (std::system(cmd.c_str()) != 0) return false;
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

void OwnBroker::Kill(int signal) {
  std::ifstream in(fmt::format("{}/{}.pid", workDir_, kind_));
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  ::kill(-pid, signal);
  base::testing::WaitUntil([&] { return ::kill(-pid, 0) != 0; }, std::chrono::seconds(30));
}

namespace {

// Stops the process group led by the PID in `pidFile` with `signal` and waits
// until it is gone.
void killGroup(const std::string& pidFile, int signal) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  ::kill(-pid, signal);
  base::testing::WaitUntil([&] { return ::kill(-pid, 0) != 0; }, std::chrono::seconds(30));
}

// The exit status `brokers.sh` gives when no Artemis can be had.
constexpr int kNoArtemisStatus = 3;

}  // namespace

OwnArtemisPair::OwnArtemisPair(std::string workDir)
    : workDir_(std::move(workDir)),
      primaryPort_(base::testing::FreePort()),
      backupPort_(base::testing::FreePort()),
      primaryCorePort_(base::testing::FreePort()),
      backupCorePort_(base::testing::FreePort()),
      primaryUrl_(fmt::format("amqp://localhost:{}", primaryPort_)),
      backupUrl_(fmt::format("amqp://localhost:{}", backupPort_)) {
  std::filesystem::create_directories(workDir_);
}

OwnArtemisPair::~OwnArtemisPair() {
  std::string cmd =
      fmt::format("{} '{}/scripts/brokers.sh' stop >/dev/null 2>&1", envPrefix(), TMX_SOURCE_DIR);
  [[maybe_unused]] const int stopped = std::system(cmd.c_str());  // best effort
}

std::string OwnArtemisPair::envPrefix() const {
  return fmt::format(
      "TMX_TEST_WORKDIR='{}' TMX_ARTEMIS_HA_PRIMARY_PORT={} TMX_ARTEMIS_HA_BACKUP_PORT={} "
      "TMX_ARTEMIS_HA_PRIMARY_CORE_PORT={} TMX_ARTEMIS_HA_BACKUP_CORE_PORT={} "
      "TMX_ARTEMIS_HTTP_PORT={}",
      workDir_, primaryPort_, backupPort_, primaryCorePort_, backupCorePort_,
      base::testing::FreePort());
}

std::expected<void, OwnArtemisPair::StartError> OwnArtemisPair::Start() {
  const std::string log = workDir_ + "/start.log";
  std::string cmd = fmt::format("{} '{}/scripts/brokers.sh' start artemis-ha >'{}' 2>&1",
                                envPrefix(), TMX_SOURCE_DIR, log);
  const int status = std::system(cmd.c_str());
  if (status == 0) return {};
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string tail = text.str();
  if (tail.size() > 3000) tail.erase(0, tail.size() - 3000);
  const bool noArtemis = WIFEXITED(status) && WEXITSTATUS(status) == kNoArtemisStatus;
  return std::unexpected(
      StartError{noArtemis ? StartFailure::kNoArtemis : StartFailure::kFailed, tail});
}

void OwnArtemisPair::KillPrimary() { killGroup(workDir_ + "/artemis-primary.pid", SIGKILL); }

}  // namespace tmxtest
