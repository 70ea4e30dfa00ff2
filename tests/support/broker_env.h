// The test brokers as scripts/brokers.sh describes them in the environment
// (brokers.env), and broker instances of a test's own.
//
// BrokerEnv reads TMX_ARTEMIS_* / TMX_RABBITMQ_* / TMX_TLS_CA_FILE; a test
// skips (GTEST_SKIP) when the variables it needs are absent. OwnBroker
// starts a broker through scripts/brokers.sh in a work directory and on
// ports of its own, so that killing or restarting it does not disturb tests
// running beside it. OwnArtemisPair starts an Artemis primary and its
// replicating backup the same way. Their first start moves to other free
// ports when one of theirs is taken; their brokers are stopped by the
// destructor, or by the script's guard once the test process has ended in
// any other way (killed at its time limit). Not thread-safe; used from the
// test's main thread.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>

namespace tmxtest {

std::string Env(const char* name);

struct Broker {
  std::string url;       // amqp://localhost:PORT
  std::string amqpsUrl;  // amqps://localhost:PORT
  std::string user;
  std::string password;
};

// The shared brokers, when their variables are set.
std::optional<Broker> Artemis();
std::optional<Broker> RabbitMQ();
// Why a test skips when the shared broker is not there.
inline constexpr const char* kNoArtemis =
    "TMX_ARTEMIS_URL not set (run the brokers with scripts/brokers.sh)";
inline constexpr const char* kNoRabbitMQ =
    "TMX_RABBITMQ_URL not set (run the brokers with scripts/brokers.sh)";

// The two kinds of test broker, for a table run against both.
enum class BrokerKind { kArtemis, kRabbitMQ };
inline constexpr BrokerKind kBrokerKinds[] = {BrokerKind::kArtemis, BrokerKind::kRabbitMQ};
// "Artemis" or "RabbitMQ" (a test parameter's name).
const char* BrokerName(BrokerKind kind);
// "artemis" or "rabbitmq", as scripts/brokers.sh and OwnBroker name it.
const char* BrokerScriptName(BrokerKind kind);
// How a test's name shows the kind (GoogleTest finds it by its argument).
inline void PrintTo(BrokerKind kind, std::ostream* os) { *os << BrokerName(kind); }
std::optional<Broker> SharedBroker(BrokerKind kind);
const char* NoBrokerText(BrokerKind kind);
// The CA of the test brokers' certificates ("" when unset).
std::string TlsCaFile();
// Makes OpenSSL trust the test CA for every TLS connection of this process.
void TrustTestCa();

// The test PKI for TLS of a client's own (TMX_TLS_* and
// TMX_ARTEMIS_MTLS_URL): a client certificate of the test CA, a CA that
// nothing trusts, and the Artemis acceptor that requires a client
// certificate. Empty texts when unset.
struct TestPki {
  std::string caFile;
  std::string clientCertFile;
  std::string clientKeyFile;
  std::string otherCaFile;
  std::string artemisMutualUrl;  // amqps://localhost:PORT, client certificate required
};
TestPki TestTlsFiles();

class OwnBroker {
 public:
  // kind: "artemis" or "rabbitmq"; ports from `portBase` upwards (0: free
  // ports of the test kit's choice).
  explicit OwnBroker(std::string kind, int portBase = 0);
  ~OwnBroker();
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  // Starts (or starts again) the broker; false when the script failed. The
  // first start tries other free ports while one of its ports is taken; a
  // start again keeps the ports, which the clients know.
  bool Start();
  // Sends `signal` to the broker's process group and waits until it is gone.
  void Kill(int signal);
  const Broker& broker() const { return broker_; }
  // Where the broker keeps its files (scripts/brokers.sh's work directory),
  // removed with the broker; a failed start prints its log's tail.
  const std::string& workDir() const { return workDir_; }

 private:
  // The ports a broker takes from its base.
  static constexpr int kPorts = 6;
  void usePorts(int portBase);
  void removeWorkDir() const;
  std::string envPrefix() const;
  std::string kind_;
  int portBase_ = 0;
  std::string workDir_;
  bool started_ = false;
  Broker broker_;
};

// An Artemis primary and its backup that replicates the primary's journal
// (scripts/brokers.sh start artemis-ha), on free loopback ports with a work
// directory under `workDir`; stopped by the destructor.
class OwnArtemisPair {
 public:
  explicit OwnArtemisPair(std::string workDir);
  ~OwnArtemisPair();
  OwnArtemisPair(const OwnArtemisPair&) = delete;
  OwnArtemisPair& operator=(const OwnArtemisPair&) = delete;

  enum class StartFailure {
    kNoArtemis,  // no Artemis installation here and none to be fetched
    kFailed,     // the pair did not come up
  };
  struct StartError {
    StartFailure failure;
    std::string text;  // the tail of the script's output
  };
  // Starts the pair and returns once the backup is in step with the primary.
  std::expected<void, StartError> Start();
  // SIGKILL to the primary's process group; waits until it is gone.
  void KillPrimary();
  // amqp://localhost:PORT of each; only the active one takes connections.
  const std::string& primaryUrl() const { return primaryUrl_; }
  const std::string& backupUrl() const { return backupUrl_; }

 private:
  // Takes five new free ports and a run directory for them.
  void usePorts();
  std::string envPrefix() const;
  std::string workDir_;
  std::string runDir_;
  int primaryPort_ = 0, backupPort_ = 0, primaryCorePort_ = 0, backupCorePort_ = 0, httpPort_ = 0;
  std::string primaryUrl_, backupUrl_;
};

}  // namespace tmxtest
