// The service binary against an Artemis primary and its replicating backup
// of the test's own: with `amqp.url` naming the primary and
// `amqp.failover_urls` the backup, the primary is killed (SIGKILL) while
// counters posts and measurement frames come in, and the service carries on
// through the backup within 5 s. Every post answered 204 reaches a broker:
// before the kill the primary, after it the backup. With the outbox on,
// what the outage holds up is kept and reaches the backup later: every post
// is answered 204 and the measurements stream has no gap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/async/testing/raw_http_client.h"
#include "libs/base/stop_scope.h"
#include "libs/base/testing/free_port.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/metrics/testing/counting_recorder.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "tests/support/amqp_link_recorder.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/service_process.h"
#include "tests/support/tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

fs::path examples() { return fs::path(TMX_SOURCE_DIR) / "examples"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One request on a connection of its own; status 0 when there was no answer.
int post(int port, const std::string& path, const std::string& body,
         std::chrono::milliseconds limit = 30s) {
  try {
    async::testing::RawClient client(port);
    const std::string req = "POST " + path +
                            " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (!client.Send(req)) return 0;
    auto rs = client.Read(limit);
    return rs ? rs->status : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A counters document whose first counter (Counter01) carries `value`.
std::string countersWith(uint64_t value) {
  return "<DiagnosticDataTransmission><Header operator=\"ORVEL\"/><OperatingData>"
         "<OpDat id=\"1\" val=\"" +
         std::to_string(value) + "\"/></OperatingData></DiagnosticDataTransmission>";
}

// Counter01 of a counters message; none when the message has no such value.
std::optional<uint64_t> firstCounter(const tmxtest::ReceivedMessage& m) {
  const auto* list = std::get_if<base::List>(&m.body.storage());
  if (!list || list->empty()) return std::nullopt;
  const auto* entries = std::get_if<base::Map>(&(*list)[0].storage());
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    const auto* key = std::get_if<std::string>(&entry.key.storage());
    if (!key || *key != "counters") continue;
    const auto* values = std::get_if<base::List>(&entry.value.storage());
    if (!values || values->empty()) return std::nullopt;
    if (const auto* v = std::get_if<uint64_t>(&(*values)[0].storage())) return *v;
  }
  return std::nullopt;
}

// One counters post: when it started and ended, and its answer.
struct Post {
  uint64_t value;
  Clock::time_point start;
  Clock::time_point end;
  int status;
};

struct FailoverCase {
  const char* name;
  bool outbox;  // the service keeps what it could not send in an outbox
};

class FailoverTest : public ::testing::TestWithParam<FailoverCase> {
 protected:
  void SetUp() override {
    rsn_ = tmxtest::UniqueId();
    dir_ = fs::temp_directory_path() / ("tmx_failover_test_" + rsn_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "specs");
    fs::create_directories(dir_ / "spool");
    fs::create_directories(dir_ / "enumerations");
    fs::create_directories(dir_ / "outbox");
    std::ofstream(dir_ / "enumerations" / "m.yaml")
        << "version: 1.0.0\nheader: {identifier: m, rollingstock: ORVEL, version: \"1\"}\n"
           "metadata: {specification_version: \"1\"}\nfields:\n"
           "  - {name: C0_Signal_1, type: uint}\n  - {name: C0_Signal_2, type: float}\n";
    fs::copy_file(examples() / "enumerations" / "orvel_counters.yaml",
                  dir_ / "enumerations" / "orvel_counters.yaml");
  }
  void TearDown() override {
    generator_.reset();
    service_.reset();
    pair_.reset();
    fs::remove_all(dir_);
  }

  // The service's configuration with the broker addresses `url` and
  // `failover` (and the outbox, when the case asks for it).
  fs::path writeConfig(const std::string& url, const std::string& failover,
                       const std::string& amqpExtra = "") {
    // clang-format off
    std::string yaml =
        "logging:\n  stdout_level: info\n"
        "http_port: " + std::to_string(httpPort_) + "\n"
        "udp_port_base: " + std::to_string(udpPort_) + "\nmax_connection_id: 1\n"
        "amqp:\n  url: " + url + "\n  failover_urls: [" + failover + "]\n" + amqpExtra +
        "specification_storage_location: " + (dir_ / "specs").string() + "\n"
        "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " + (dir_ / "spool").string() + "\n"
        "enumerations:\n  base_directory: " + (dir_ / "enumerations").string() + "\n  files:\n"
        "    - {name: m.yaml, tmx_type: measurements, frequency: 1s}\n"
        "    - {name: orvel_counters.yaml, tmx_type: counters}\n";
    // clang-format on
    if (GetParam().outbox) yaml += "outbox:\n  directory: " + (dir_ / "outbox").string() + "\n";
    std::ofstream(dir_ / "tmx_orvel.yml") << yaml;
    return dir_ / "tmx_orvel.yml";
  }

  // The configuration keys of this test that the built service does not know
  // (its -check-config names each unknown key).
  std::vector<std::string> unknownKeys() {
    const fs::path config = writeConfig("amqp://localhost:1", "amqp://localhost:2");
    tmxtest::ServiceProcess check(TMX_ORVEL_BINARY, {"-check-config", "-config", config.string()},
                                  env());
    check.Wait(30s);
    std::vector<std::string> unknown;
    for (const char* key : {"amqp.failover_urls", "outbox.directory"}) {
      if (check.Output().find(fmt::format("unknown configuration key \"{}\"", key)) !=
          std::string::npos)
        unknown.emplace_back(key);
    }
    return unknown;
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"TAVI_RSU_TYPE", "ORVEL"},
            {"TAVI_RSU_NR", rsn_}};
  }

  std::string rsn_;
  fs::path dir_;
  int httpPort_ = base::testing::FreePort();
  int udpPort_ = base::testing::FreePort(SOCK_DGRAM);
  std::unique_ptr<tmxtest::OwnArtemisPair> pair_;
  std::unique_ptr<tmxtest::ServiceProcess> service_;
  std::unique_ptr<tmxtest::ServiceProcess> generator_;
};

// The primary frozen instead of killed; run without the outbox, where a
// post answered 204 has reached a broker.
class FrozenPrimaryTest : public FailoverTest {};

// Opens a receiver on `url`, trying again while the broker is not (yet)
// taking connections.
std::unique_ptr<tmxtest::AmqpTestReceiver> receiverOn(const std::string& url,
                                                      const std::string& address) {
  std::unique_ptr<tmxtest::AmqpTestReceiver> rx;
  base::testing::WaitUntil(
      [&] {
        auto r = tmxtest::AmqpTestReceiver::Open({.url = url, .address = address, .timeout = 3s});
        if (r) rx = std::move(*r);
        return rx != nullptr;
      },
      60s);
  return rx;
}

TEST_P(FailoverTest, PrimaryKilledUnderLoadTheServiceCarriesOnThroughTheBackup) {
  // Until the service knows these keys there is nothing here to test.
  if (const auto unknown = unknownKeys();
      !unknown.empty() && (GetParam().outbox || unknown.front() == "amqp.failover_urls"))
    GTEST_SKIP() << "the built service does not know the configuration key " << unknown.front();

  pair_ = std::make_unique<tmxtest::OwnArtemisPair>((dir_ / "brokers").string());
  if (auto started = pair_->Start(); !started) {
    if (started.error().failure == tmxtest::OwnArtemisPair::StartFailure::kNoArtemis)
      GTEST_SKIP() << "no Artemis to run a primary/backup pair with:\n" << started.error().text;
    FAIL() << "the Artemis pair did not start:\n" << started.error().text;
  }

  // Measurement frames of a stored specification, 20 a second. Writing the
  // specification sends a frame or so too: to the test's own port, where
  // nothing listens yet.
  ASSERT_EQ(std::system(fmt::format("'{}' --synthetic 2 --connections 1 --host 127.0.0.1 "
                                    "--port-base {} --write-spec '{}/specs/measurements.xml' "
                                    "--duration 0.000001 >/dev/null",
                                    TMX_FRAME_GENERATOR, udpPort_, dir_.string())
                            .c_str()),
            0);
  service_ = std::make_unique<tmxtest::ServiceProcess>(
      TMX_ORVEL_BINARY,
      std::vector<std::string>{"-config",
                               writeConfig(pair_->primaryUrl(), pair_->backupUrl()).string()},
      env());
  ASSERT_TRUE(service_->WaitForOutput("msg=\"Started tmx_orvel", 30s)) << service_->Output();
  ASSERT_EQ(post(httpPort_, "/orvel/3/specification/counters",
                 readFile(examples() / "specifications" / "counters.xml")),
            204)
      << service_->Output();
  generator_ = std::make_unique<tmxtest::ServiceProcess>(
      TMX_FRAME_GENERATOR,
      std::vector<std::string>{"--synthetic", "2", "--connections", "1", "--host", "127.0.0.1",
                               "--port-base", std::to_string(udpPort_), "--rate", "20",
                               "--duration", "0"},
      std::map<std::string, std::string>{});

  // Receivers on the primary make the addresses' queues, which the backup
  // holds too; they take what arrives before the kill.
  const std::string countersAddress = builders::GetCountersAddress(rsn_);
  const std::string measurementsAddress = builders::GetMeasurementsAddress(rsn_);
  auto countersBefore = receiverOn(pair_->primaryUrl(), countersAddress);
  auto measurementsBefore = receiverOn(pair_->primaryUrl(), measurementsAddress);
  ASSERT_TRUE(countersBefore && measurementsBefore);
  ASSERT_TRUE(measurementsBefore->Receive(20s).has_value())
      << "no measurements through the primary\n"
      << service_->Output();

  // Two vendors post counters, each value once.
  std::mutex mu;
  std::vector<Post> posts;
  std::atomic<uint64_t> next{1};
  std::atomic<bool> loadOn{true};
  std::vector<std::jthread> posters;
  posters.reserve(2);
  for (int i = 0; i < 2; ++i) {
    posters.emplace_back([&] {
      while (loadOn) {
        const uint64_t value = next++;
        const auto start = Clock::now();
        const int status = post(httpPort_, "/orvel/3/counters", countersWith(value));
        {
          std::lock_guard lock(mu);
          posts.push_back({value, start, Clock::now(), status});
        }
        base::SleepFor({}, 50ms);  // a vendor's pace, not a wait for an event
      }
    });
  }
  base::SleepFor({}, 2s);  // load through the primary for a while
  const auto killedAt = Clock::now();
  const auto killedAtSystem = SystemClock::now();
  pair_->KillPrimary();
  // Load on past the 5 s in which the service must have moved over.
  base::SleepFor({}, 8s);
  loadOn = false;
  for (auto& poster : posters) poster.join();
  generator_->Signal(SIGTERM);

  // What reached either broker.
  std::set<uint64_t> delivered;
  auto take = [&](tmxtest::AmqpTestReceiver& rx) {
    while (auto m = rx.Receive(3s)) {
      if (auto v = firstCounter(*m)) delivered.insert(*v);
    }
  };
  take(*countersBefore);
  auto countersAfter = receiverOn(pair_->backupUrl(), countersAddress);
  auto measurementsAfter = receiverOn(pair_->backupUrl(), measurementsAddress);
  ASSERT_TRUE(countersAfter && measurementsAfter) << "the backup never took connections";
  take(*countersAfter);

  // Measurements made after the kill are published through the backup,
  // the first within 5 s of it (plus one publishing period).
  std::set<int64_t> sequences;
  auto takeMeasurements = [&](tmxtest::AmqpTestReceiver& rx, bool afterKill) {
    std::optional<std::chrono::milliseconds> first;
    while (auto m = rx.Receive(3s)) {
      if (m->properties.contains("sequence"))
        sequences.insert(m->properties.at("sequence").as<int64_t>());
      const auto made =
          std::chrono::milliseconds(m->creationTimeMs) -
          std::chrono::duration_cast<std::chrono::milliseconds>(killedAtSystem.time_since_epoch());
      if (afterKill && made >= 0ms && (!first || made < *first)) first = made;
    }
    return first;
  };
  takeMeasurements(*measurementsBefore, false);
  const auto firstMeasurement = takeMeasurements(*measurementsAfter, true);
  ASSERT_TRUE(firstMeasurement.has_value())
      << "no measurements made after the kill through the backup\n"
      << service_->Output();
  EXPECT_LE(*firstMeasurement, 6s * base::testing::TimeScale())
      << firstMeasurement->count() << " ms after the kill";
  // With the outbox, the ticks of the outage are kept and sent through the
  // backup: the stream has no gap. A tick the primary had taken but not yet
  // passed on when it was killed is lost with it (measurements are not
  // durable, so the backup has no copy): at most one.
  if (GetParam().outbox) {
    ASSERT_FALSE(sequences.empty());
    const auto span = *sequences.rbegin() - *sequences.begin() + 1;
    EXPECT_LE(span - static_cast<int64_t>(sequences.size()), 1)
        << "measurements missing between sequence " << *sequences.begin() << " and "
        << *sequences.rbegin() << "\n"
        << service_->Output();
  }

  // A post made after the kill is answered 204 within 5 s of it.
  std::map<int, int> answers;
  std::optional<Clock::duration> firstAfter;
  std::vector<uint64_t> lost;
  for (const auto& p : posts) {
    ++answers[p.status];
    if (p.status == 204 && !delivered.contains(p.value)) lost.push_back(p.value);
    if (p.status == 204 && p.start >= killedAt && (!firstAfter || p.end - killedAt < *firstAfter))
      firstAfter = p.end - killedAt;
  }
  for (const auto& [status, count] : answers)
    std::cout << "posts answered " << status << ": " << count << "\n";
  ASSERT_TRUE(firstAfter.has_value()) << "no post answered 204 after the kill\n"
                                      << service_->Output();
  const auto firstAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(*firstAfter);
  std::cout << "first post answered 204 after the kill: " << firstAfterMs.count() << " ms\n";
  RecordProperty("kill_to_first_204_ms", static_cast<int>(firstAfterMs.count()));
  EXPECT_LE(firstAfterMs, 5s * base::testing::TimeScale()) << service_->Output();
  EXPECT_TRUE(lost.empty()) << lost.size() << " posts answered 204 reached no broker, the first "
                            << lost.front();
  if (GetParam().outbox) {
    // Posts that find no broker are kept in the outbox and answered 204.
    EXPECT_EQ(answers[204], static_cast<int>(posts.size())) << service_->Output();
  }

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0) << service_->Output();
}

INSTANTIATE_TEST_SUITE_P(Service, FailoverTest,
                         ::testing::Values(FailoverCase{"WithoutOutbox", false},
                                           FailoverCase{"WithOutbox", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The primary freezes (SIGSTOP: a hung host, a partition) under counters
// posts. The service notices the silence within twice its idle time-out and
// from then on tries the backup first; once the backup has taken over, a post
// goes through it within 2 x idle_timeout + 5 s, and no post answered 204 is
// lost.
TEST_P(FrozenPrimaryTest, PrimaryFrozenUnderLoadTheServiceGoesThroughTheBackup) {
  if (!unknownKeys().empty()) GTEST_SKIP() << "the built service does not know amqp.failover_urls";
  pair_ = std::make_unique<tmxtest::OwnArtemisPair>((dir_ / "brokers").string());
  if (auto started = pair_->Start(); !started) {
    if (started.error().failure == tmxtest::OwnArtemisPair::StartFailure::kNoArtemis)
      GTEST_SKIP() << "no Artemis to run a primary/backup pair with:\n" << started.error().text;
    FAIL() << "the Artemis pair did not start:\n" << started.error().text;
  }
  constexpr auto kIdleTimeout = 4s;
  service_ = std::make_unique<tmxtest::ServiceProcess>(
      TMX_ORVEL_BINARY,
      std::vector<std::string>{"-config",
                               writeConfig(pair_->primaryUrl(), pair_->backupUrl(),
                                           "  idle_timeout: 4s\n  max_reconnect_delay: 2s\n")
                                   .string()},
      env());
  ASSERT_TRUE(service_->WaitForOutput("msg=\"Started tmx_orvel", 30s)) << service_->Output();
  ASSERT_EQ(post(httpPort_, "/orvel/3/specification/counters",
                 readFile(examples() / "specifications" / "counters.xml")),
            204)
      << service_->Output();
  const std::string countersAddress = builders::GetCountersAddress(rsn_);
  auto countersBefore = receiverOn(pair_->primaryUrl(), countersAddress);
  ASSERT_TRUE(countersBefore);

  std::mutex mu;
  std::vector<Post> posts;
  std::atomic<uint64_t> next{1};
  std::atomic<bool> loadOn{true};
  std::jthread poster([&] {
    while (loadOn) {
      const uint64_t value = next++;
      const auto start = Clock::now();
      const int status = post(httpPort_, "/orvel/3/counters", countersWith(value), 10s);
      {
        std::lock_guard lock(mu);
        posts.push_back({value, start, Clock::now(), status});
      }
      base::SleepFor({}, 50ms);  // a vendor's pace, not a wait for an event
    }
  });
  pid_t primary = 0;
  // Whatever ends the test: the load stops (before the poster is joined)
  // and the primary runs again, so that the pair's stop can end it.
  struct Cleanup {
    std::atomic<bool>& loadOn;
    pid_t& primary;
    ~Cleanup() {
      loadOn = false;
      if (primary > 0) ::kill(-primary, SIGCONT);
    }
  } cleanup{loadOn, primary};
  base::SleepFor({}, 2s);  // load through the primary for a while
  // The pair's PID files lie in the run directory it chose under its own.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "brokers")) {
    if (entry.path().filename() == "artemis-primary.pid") std::ifstream(entry.path()) >> primary;
  }
  ASSERT_GT(primary, 0) << "no artemis-primary.pid under " << (dir_ / "brokers");
  ASSERT_EQ(::kill(-primary, SIGSTOP), 0);

  // The backup takes over once it has given the primary up (its own
  // time-outs, about a minute).
  std::unique_ptr<tmxtest::AmqpTestReceiver> countersAfter;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto rx = tmxtest::AmqpTestReceiver::Open(
            {.url = pair_->backupUrl(), .address = countersAddress, .timeout = 1s});
        if (rx) countersAfter = std::move(*rx);
        return countersAfter != nullptr;
      },
      240s))
      << "the backup never took over";
  const auto backupActiveAt = Clock::now();
  const auto bound = (2 * kIdleTimeout + 5s) * base::testing::TimeScale();
  base::testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return std::any_of(posts.begin(), posts.end(), [&](const Post& p) {
          return p.status == 204 && p.start >= backupActiveAt;
        });
      },
      std::chrono::duration_cast<Clock::duration>(bound + 10s));
  base::SleepFor({}, 1s);
  loadOn = false;
  poster.join();
  ::kill(-primary, SIGCONT);  // so that the pair's stop ends it

  std::set<uint64_t> delivered;
  for (auto* rx : {countersBefore.get(), countersAfter.get()}) {
    while (auto m = rx->Receive(3s)) {
      if (auto v = firstCounter(*m)) delivered.insert(*v);
    }
  }
  std::optional<Clock::duration> firstAfter;
  std::vector<uint64_t> lost;
  for (const auto& p : posts) {
    if (p.status == 204 && !delivered.contains(p.value)) lost.push_back(p.value);
    if (p.status == 204 && p.start >= backupActiveAt &&
        (!firstAfter || p.end - backupActiveAt < *firstAfter))
      firstAfter = p.end - backupActiveAt;
  }
  ASSERT_TRUE(firstAfter.has_value()) << "no post answered 204 through the backup\n"
                                      << service_->Output();
  const auto firstAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(*firstAfter);
  std::cout << "first post answered 204 after the backup took over: " << firstAfterMs.count()
            << " ms\n";
  EXPECT_LE(firstAfterMs, bound) << service_->Output();
  EXPECT_TRUE(lost.empty()) << lost.size() << " posts answered 204 reached no broker, the first "
                            << lost.front();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0) << service_->Output();
}

INSTANTIATE_TEST_SUITE_P(Service, FrozenPrimaryTest,
                         ::testing::Values(FailoverCase{"WithoutOutbox", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The connection's attempts over its addresses, against in-process peers ----

// A loopback port that takes connections and never answers on them, as a
// frozen broker or a host gone behind a partition: the kernel completes the
// handshake, nothing more comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : taken_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // The connections taken so far (kept open, never answered).
  size_t Taken() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return taken_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

std::string urlOf(int port) { return fmt::format("amqp://127.0.0.1:{}", port); }

// Moves `clock` on by `step` whenever the connection's reconnection task
// sleeps on it, until `done` holds. An attempt in progress is no sleeper: its
// deadlines pass only when a test moves the clock on purpose.
bool driveUntil(base::testing::TestClock& clock, const std::function<bool()>& done,
                std::chrono::milliseconds step) {
  return base::testing::WaitUntil(
      [&] {
        if (done()) return true;
        if (clock.Sleepers() > 0) clock.Advance(step);
        return false;
      },
      30s);
}

class ConnectionFailoverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    scope_.Stop();
    scope_.Wait();
    if (conn_) (void)conn_->Close();
  }
  kxamqp::AMQPConnection& impl() { return dynamic_cast<kxamqp::AMQPConnection&>(*conn_); }

  base::testing::TestClock clock_;
  base::StopScope scope_;
  std::shared_ptr<kxamqp::Connection> conn_;
};

// An attempt whose first address is silent still tries the next one: every
// address has a share of time of its own. The first attempt finds the
// second address closing the connection at once; in the next, once the
// silent address has had its 5 s, the second one is reached within the same
// attempt. Each attempt at an address is counted by its result and timed on
// the connection's clock.
TEST_F(ConnectionFailoverTest, ASilentAddressLeavesTheNextItsShareOfTheAttempt) {
  auto& recorded = metrics::testing::CountingRecorder::Installed();
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  auto peer = tmxtest::AmqpLinkRecorder::Start();
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  auto proxy = tmxtest::TcpProxy::Start((*peer)->port());
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  (*proxy)->Refuse(true);
  kxamqp::Config config;
  config.Url = urlOf(silent.port());
  config.FailoverUrls = {urlOf((*proxy)->port())};
  auto made = std::async(std::launch::async, [&] {
    return kxamqp::NewAMQPConnection(scope_, config, {.clock = &clock_});
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return silent.Taken() == 1; }, 30s));
  clock_.Advance(5s);
  auto conn = made.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  conn_ = *conn;
  EXPECT_FALSE(conn_->IsOperational().has_value()) << "the second address refused";

  (*proxy)->Refuse(false);
  ASSERT_TRUE(driveUntil(
      clock_, [&] { return silent.Taken() == 2; }, 500ms))
      << "the next attempt never tried the silent address";
  clock_.Advance(5s);  // the silent address's share, and no more
  EXPECT_TRUE(base::testing::WaitUntil([&] { return conn_->IsOperational().has_value(); }, 30s))
      << "the attempt ended with the silent address";
  EXPECT_EQ(impl().endpoint(), urlOf((*proxy)->port()));

  const std::string silentUrl = urlOf(silent.port());
  const std::string otherUrl = urlOf((*proxy)->port());
  EXPECT_EQ(recorded.ConnectionAttempts(silentUrl, "timeout"), 2u);
  EXPECT_THAT(recorded.ConnectionAttemptSeconds(silentUrl), ::testing::ElementsAre(5.0, 5.0));
  EXPECT_EQ(recorded.ConnectionAttempts(otherUrl, "error"), 1u) << "closed during the open";
  EXPECT_EQ(recorded.ConnectionAttempts(otherUrl, "ok"), 1u);
}

// The address in use goes silent (its proxy stops forwarding): the loss is
// noticed by the idle time-out, and the next attempt starts with the next
// address, which answers at once; the silent one is not tried again first.
TEST_F(ConnectionFailoverTest, AnAddressThatWentSilentIsNotTriedFirst) {
  logging::testing::LogCapture logs({.level = "debug", .format = "text"});
  auto first = tmxtest::AmqpLinkRecorder::Start();
  auto second = tmxtest::AmqpLinkRecorder::Start();
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto proxy = tmxtest::TcpProxy::Start((*first)->port());
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  kxamqp::Config config;
  config.Url = urlOf((*proxy)->port());
  config.FailoverUrls = {urlOf((*second)->port())};
  config.IdleTimeout = 1s;
  auto conn = kxamqp::NewAMQPConnection(scope_, config, {.clock = &clock_});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  conn_ = *conn;
  ASSERT_TRUE(conn_->IsOperational().has_value());
  EXPECT_EQ(impl().endpoint(), config.Url);

  (*proxy)->Freeze(true);
  EXPECT_TRUE(driveUntil(
      clock_, [&] { return conn_->IsOperational().has_value() && impl().endpoint() != config.Url; },
      500ms))
      << "no attempt reached the second address";
  EXPECT_EQ(impl().endpoint(), config.FailoverUrls[0]);
  EXPECT_EQ(logs.CountMatching("amqp endpoint failed"), 0u)
      << "the silent address was tried before the next one\n"
      << logs.All();
}

// A connection given up while its broker is frozen (here: the N-th send
// time-out in a row) is rebuilt without waiting for the sends still in
// flight on it, nor for the broker's answer to the closing: they fail at
// once, and the next address is in use while their own deadlines (on the
// test clock, which no one moves) are still far off.
TEST_F(ConnectionFailoverTest, ARebuildWaitsForNoSendOfTheFrozenConnection) {
  auto first = tmxtest::AmqpLinkRecorder::Start();
  auto second = tmxtest::AmqpLinkRecorder::Start();
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto proxy = tmxtest::TcpProxy::Start((*first)->port());
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  kxamqp::Config config;
  config.Url = urlOf((*proxy)->port());
  config.FailoverUrls = {urlOf((*second)->port())};
  config.MaxTimeoutsUntilReconnect = 1;
  config.IdleTimeout = 120s;  // the transport's own end comes long after the test's bounds
  auto conn = kxamqp::NewAMQPConnection(scope_, config, {.clock = &clock_});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  conn_ = *conn;
  auto send = [&](const kxamqp::CallContext& ctx) {
    return conn_->SendWithOpts(ctx, "l", "q", tmxtest::SimpleMessage("q"), nullptr);
  };
  ASSERT_TRUE(send(kxamqp::CallContext::Background()).has_value());  // the link is attached

  (*proxy)->Freeze(true);
  std::promise<base::Status> inFlight;
  std::jthread stuck([&] { inFlight.set_value(send(kxamqp::CallContext::On(clock_))); });
  auto timedOut = send(kxamqp::CallContext::Background().WithTimeout(200ms));
  ASSERT_FALSE(timedOut.has_value());
  ASSERT_TRUE(timedOut.error().Is(kxamqp::ErrMaxTimeoutsHit)) << timedOut.error().Text();

  EXPECT_TRUE(driveUntil(
      clock_, [&] { return conn_->IsOperational().has_value() && impl().endpoint() != config.Url; },
      500ms))
      << "the rebuild waited for the send in flight on the frozen connection";
  auto flight = inFlight.get_future();
  ASSERT_EQ(flight.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(flight.get().has_value()) << "failed with its connection";
  EXPECT_TRUE(send(kxamqp::CallContext::Background()).has_value());
}

// The shared Artemis refuses the link of an address it does not create
// ("refused." addresses): that address waits alone. The connection stays
// up, another address flows meanwhile, a send to the waiting address fails
// at once with the broker's condition until its pause (on the connection's
// clock) is over, the state names it, and the log says it once; once its
// pause is over its link is tried again.
TEST_F(ConnectionFailoverTest, ARefusedLinkWaitsAloneWhileAnotherAddressFlows) {
  const auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  logging::testing::LogCapture logs({.level = "debug", .format = "text"});
  kxamqp::Config config;
  config.Url = broker->url;
  auto conn = kxamqp::NewAMQPConnection(scope_, config, {.clock = &clock_});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  conn_ = *conn;
  const std::string refused = "refused." + tmxtest::UniqueId();
  const std::string fine = "tmx.fine." + tmxtest::UniqueId();
  auto send = [&](const std::string& address) {
    return conn_->SendWithOpts(kxamqp::CallContext::Background().WithTimeout(10s), address, address,
                               tmxtest::SimpleMessage(address), nullptr);
  };

  auto first = send(refused);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(kxamqp::ErrLinkWaiting)) << first.error().Text();
  EXPECT_NE(first.error().Text().find("amqp:not-found"), std::string::npos) << first.error().Text();
  EXPECT_TRUE(conn_->IsOperational().has_value()) << "the connection stays up";
  EXPECT_TRUE(send(fine).has_value());
  for (int i = 0; i < 3; ++i) {
    auto again = send(refused);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(kxamqp::ErrLinkWaiting)) << again.error().Text();
    EXPECT_TRUE(send(fine).has_value()) << "another address flows meanwhile";
  }
  const auto state = conn_->State();
  EXPECT_TRUE(state.connected);
  ASSERT_EQ(state.waitingAddresses.count(refused), 1u);
  EXPECT_EQ(state.waitingAddresses.at(refused), "amqp:not-found");
  EXPECT_EQ(kxamqp::ToJSON(state)["waiting_addresses"][refused], "amqp:not-found");

  // After the pause (at most 0.5 s for the first) the link is tried again,
  // refused again: the address goes on waiting, logged once.
  clock_.Advance(501ms);
  auto retried = send(refused);
  ASSERT_FALSE(retried.has_value());
  EXPECT_TRUE(retried.error().Is(kxamqp::ErrLinkWaiting));
  EXPECT_EQ(logs.CountMatching("amqp link waiting"), 1u) << logs.All();
  EXPECT_EQ(logs.CountMatching("amqp connection lost"), 0u) << logs.All();
  EXPECT_TRUE(conn_->IsOperational().has_value());
}

}  // namespace
