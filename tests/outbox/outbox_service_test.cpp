// The built service with an outbox directory, publishing measurements (a
// stored specification, frames sent as real datagrams) to Artemis: an outage
// made by a proxy that cuts the link, SIGKILL during an outage, a broker of
// the test's own stopped and started, and a watch on the outbox directory
// while the link is up.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/measurements/testing/fixtures.h"
#include "libs/base/testing/free_port.h"
#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/outbox/store.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/service_process.h"
#include "tests/support/tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
namespace mt = measurements::testing;
using namespace std::chrono_literals;
using tmxtest::ServiceProcess;

// A message as it reached the shore: its sequence and creation time.
struct Arrival {
  int64_t sequence = 0;
  int64_t createdMs = 0;
};

// What OutboxServiceTest::start varies.
struct StartOptions {
  std::string sendTimeout = "5s";
  std::string level = "info";
};

class OutboxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsn_ = tmxtest::UniqueId();
    address_ = builders::GetMeasurementsAddress(rsn_);
    dir_ = fs::temp_directory_path() / ("tmx_outbox_service_" + rsn_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "specs");
    fs::create_directories(dir_ / "spool");
    std::ofstream(dir_ / "specs" / "measurements.xml") << mt::SpecificationXml("7");
    std::ofstream(dir_ / "m.yaml") << mt::kEnumerationYaml;
    std::ofstream(dir_ / "c.yaml")
        << "version: 1.0.0\nheader:\n  identifier: c\n  rollingstock: ORVEL\n  version: \"1\"\n"
           "fields:\n  - {name: a, type: ushort}\n";
    udpBase_ = mt::FreeUdpPortBase(3);
  }
  void TearDown() override {
    sender_ = std::jthread();
    fs::remove_all(dir_);
  }

  fs::path outboxDir() const { return dir_ / "outbox"; }

  // Starts the service against `url` with the outbox on, publishing every 100 ms.
  std::unique_ptr<ServiceProcess> start(const std::string& url, const StartOptions& options = {}) {
    // clang-format off
    const std::string yaml =
        "udp_port_base: " + std::to_string(udpBase_) + "\nmax_connection_id: 3\n"
        "amqp:\n  url: " + url + "\n  send_timeout: " + options.sendTimeout + "\n"
        "specification_storage_location: " + (dir_ / "specs").string() + "\n"
        "chainmonitoring:\n  service: tmx_orvel\n  spool_directory: " + (dir_ / "spool").string() + "\n"
        "enumerations:\n  base_directory: " + dir_.string() + "\n  files:\n"
        "    - {name: m.yaml, tmx_type: measurements, frequency: 100ms}\n"
        "    - {name: c.yaml, tmx_type: counters}\n"
        "logging:\n  stdout_level: " + options.level + "\n"
        "http_port: " + std::to_string(httpPort_) + "\n"
        "outbox:\n  directory: " + outboxDir().string() + "\n  max_size_in_mb: 4\n  max_age: 1h\n";
    // clang-format on
    std::ofstream(dir_ / "tmx_orvel.yml") << yaml;
    auto service = std::make_unique<ServiceProcess>(
        TMX_ORVEL_BINARY, std::vector<std::string>{"-config", (dir_ / "tmx_orvel.yml").string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"TZ", "UTC"},
                                           {"TAVI_RSU_TYPE", "ORVEL"},
                                           {"TAVI_RSU_NR", rsn_}});
    EXPECT_TRUE(service->WaitForOutput("msg=\"Started tmx_orvel:", 20s))
        << service->out() << service->err();
    return service;
  }

  // Frames on every connection every 20 ms, so that the data stays fresh.
  void startFrames() {
    sender_ = std::jthread([this](const std::stop_token& stop) {
      mt::UdpSender udp;
      uint16_t n = 0;
      while (!stop.stop_requested()) {
        ++n;
        udp.Send(udpBase_, mt::Frame0{.version = 7, .speed = n, .mode = 4, .temp = 1.5f}.Bytes());
        udp.Send(udpBase_ + 1, mt::Frame1(7, -7));
        udp.Send(udpBase_ + 2, mt::Frame2(7, 42));
        std::this_thread::sleep_for(20ms);  // the sending pace, not a wait
      }
    });
  }

  // The "outbox" field of /infoz (null when it cannot be read).
  nlohmann::json outboxInfo() {
    const auto body = tmxtest::HttpBody(tmxtest::HttpGet(httpPort_, "/infoz"));
    auto info = nlohmann::json::parse(body, nullptr, false);
    if (info.is_discarded() || !info.contains("outbox")) return nullptr;
    return info["outbox"];
  }
  uint64_t storedMessages() {
    auto info = outboxInfo();
    return info.is_object() ? info.value("messages", uint64_t{0}) : 0;
  }

  // Everything that arrives on `rx` until `done` holds for it (or `timeout`).
  static std::vector<Arrival> receiveUntil(
      tmxtest::AmqpTestReceiver& rx, const std::function<bool(const std::vector<Arrival>&)>& done,
      std::chrono::seconds timeout, std::vector<Arrival> got = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
      auto m = rx.Receive(500ms);
      if (!m) continue;
      got.push_back({m->properties.at("sequence").as<int64_t>(), m->creationTimeMs});
    }
    return got;
  }
  static int64_t maxSequence(const std::vector<Arrival>& got) {
    int64_t most = 0;
    for (const auto& a : got) most = std::max(most, a.sequence);
    return most;
  }
  // The sequences 1..up-to that never arrived.
  static std::vector<int64_t> missing(const std::vector<Arrival>& got, int64_t upTo) {
    std::set<int64_t> seen;
    for (const auto& a : got) seen.insert(a.sequence);
    std::vector<int64_t> out;
    for (int64_t s = 1; s <= upTo; ++s) {
      if (!seen.contains(s)) out.push_back(s);
    }
    return out;
  }

  std::string rsn_, address_;
  fs::path dir_;
  int udpBase_ = 0;
  int httpPort_ = base::testing::FreePort();
  std::jthread sender_;
};

// A diagnostic-events report that lists the events `ids`, all open.
std::string eventsReport(const std::vector<std::string>& ids) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DiagnosticEvents>\n"
      "  <Header operator=\"ORVEL\" dType=\"RCU\" dId=\"1\" veh=\"1\" "
      "cTs=\"2026-03-07T09:00:00Z\" counter=\"1\"/>\n  <StatusInfo>\n";
  for (const auto& id : ids) {
    xml += "    <Status id=\"" + id +
           "\" lv=\"1\" tp=\"1\" veh=\"1\" st=\"1\" fTs=\"2026-03-07T08:00:30.250Z\" "
           "nb=\"1\"><EnvD id=\"1\"><Data id=\"1\" preval=\"0\" val=\"0\" "
           "postval=\"0\"/></EnvD></Status>\n";
  }
  return xml + "  </StatusInfo>\n</DiagnosticEvents>\n";
}

// The status code of an HTTP/1.0 POST of `body` to `path` (0: no answer).
int postStatus(int port, const std::string& path, const std::string& body) {
  const std::string answer = tmxtest::HttpExchange(
      port, "POST " + path + " HTTP/1.0\r\nContent-Type: application/xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  if (answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::unique_ptr<tmxtest::TcpProxy> proxyTo(const tmxtest::Broker& broker) {
  auto proxy = tmxtest::TcpProxy::Start(std::stoi(broker.url.substr(broker.url.rfind(':') + 1)));
  EXPECT_TRUE(proxy.has_value());
  return proxy ? std::move(*proxy) : nullptr;
}

// The link is cut for a while: the ticks of the outage wait in the outbox
// and reach the shore afterwards, every sequence, in order, with the time
// they were made; then the outbox is empty again.
TEST_F(OutboxServiceTest, AnOutageLosesNothingAndTheBacklogLeavesInOrder) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker->url, .address = address_});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  auto proxy = proxyTo(*broker);
  auto service = start(fmt::format("amqp://localhost:{}", proxy->port()));
  startFrames();
  auto before = receiveUntil(
      **rx, [](const auto& got) { return got.size() >= 5; }, 30s);
  ASSERT_GE(before.size(), 5u) << service->out();

  proxy->Refuse(true);
  proxy->Drop();
  // One more than the late ones counted below: the tick in flight at the cut
  // may have reached the shore already and is then kept as a repeat.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedMessages() >= 21; }, 30s))
      << outboxInfo().dump() << service->out();
  const auto info = outboxInfo();
  EXPECT_TRUE(info["oldest"].is_string()) << info.dump();
  EXPECT_GT(info.value("bytes", 0), 0) << info.dump();
  const auto cutAt = std::chrono::system_clock::now();
  proxy->Refuse(false);

  // Everything up to a sequence well past the outage.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedMessages() == 0; }, 60s))
      << outboxInfo().dump();
  auto all = receiveUntil(
      **rx, [&](const auto& got) { return maxSequence(got) >= maxSequence(before) + 40; }, 60s,
      before);
  const int64_t upTo = maxSequence(all);
  EXPECT_EQ(missing(all, upTo), std::vector<int64_t>{}) << "of " << upTo;
  // In order of sequence (a repeat of an unknown outcome aside), and each
  // with the creation time of its tick: the backlog's are before the link
  // came back and rise with the sequence.
  int64_t last = 0, lastCreated = 0;
  size_t late = 0;
  for (const auto& a : all) {
    if (a.sequence <= last) continue;  // a repeat, same sequence
    EXPECT_EQ(a.sequence, last + 1);
    EXPECT_GE(a.createdMs, lastCreated) << a.sequence;
    if (a.createdMs <
            std::chrono::duration_cast<std::chrono::milliseconds>(cutAt.time_since_epoch())
                .count() &&
        a.sequence > maxSequence(before)) {
      ++late;
    }
    last = a.sequence;
    lastCreated = a.createdMs;
  }
  EXPECT_GE(late, 20u) << "the backlog keeps its creation times";

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out();
}

// SIGKILL while the outbox holds an outage's ticks: after the restart they
// all reach the shore.
TEST_F(OutboxServiceTest, WhatWasStoredBeforeASigkillIsSentAfterTheRestart) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker->url, .address = address_});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  auto proxy = proxyTo(*broker);
  const std::string url = fmt::format("amqp://localhost:{}", proxy->port());
  auto service = start(url);
  startFrames();
  auto before = receiveUntil(
      **rx, [](const auto& got) { return got.size() >= 3; }, 30s);
  ASSERT_GE(before.size(), 3u) << service->out();

  proxy->Refuse(true);
  proxy->Drop();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedMessages() >= 15; }, 30s));
  // What the outbox counts now is on disk: the kill comes after this look.
  const uint64_t counted = storedMessages();
  const auto killedAt = std::chrono::system_clock::now();
  service->Signal(SIGKILL);
  service->Wait();
  // What the killed process left on disk: at least what it counted, whole.
  std::set<int64_t> kept;
  {
    auto store = outbox::Store::Open({outboxDir().string(), 4 << 20, std::chrono::hours(1)});
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    auto all = (*store)->Oldest(100'000);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    for (const auto& m : *all) {
      kept.insert(proton::get<int64_t>(m.message.message.amqp.properties().get("sequence")));
    }
  }
  ASSERT_GE(kept.size(), counted);
  const int64_t firstRun = *kept.rbegin();

  proxy->Refuse(false);
  service = start(url);
  // The first run's messages (made before the kill) arrive, whatever the
  // second run sends beside them: every one kept, and so no gap before them.
  const int64_t killedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(killedAt.time_since_epoch()).count();
  auto fromFirst = [&](const std::vector<Arrival>& got) {
    std::vector<Arrival> out = before;
    for (const auto& a : got) {
      if (a.createdMs < killedMs) out.push_back(a);
    }
    return out;
  };
  auto got = receiveUntil(
      **rx, [&](const auto& g) { return missing(fromFirst(g), firstRun).empty(); }, 60s);
  EXPECT_EQ(missing(fromFirst(got), firstRun), std::vector<int64_t>{})
      << kept.size() << " were kept at the kill, " << counted << " counted\n"
      << service->out();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedMessages() == 0; }, 60s));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out();
}

// While the link is up and nothing waits, the outbox directory sees no
// write at all: a train's flash is not worn by the normal path.
TEST_F(OutboxServiceTest, NothingIsWrittenWhileTheLinkIsUp) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker->url, .address = address_});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  auto service = start(broker->url);
  startFrames();
  // Flowing before the watch starts.
  ASSERT_GE(receiveUntil(
                **rx, [](const auto& got) { return got.size() >= 3; }, 30s)
                .size(),
            3u);
  ASSERT_EQ(storedMessages(), 0u) << outboxInfo().dump();

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, outboxDir().c_str(),
                              IN_MODIFY | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_CLOSE_WRITE |
                                  IN_MOVED_TO | IN_MOVED_FROM),
            0);
  auto during = receiveUntil(
      **rx, [](const auto& got) { return got.size() >= 30; }, 30s);
  EXPECT_GE(during.size(), 30u);
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = read(watch, buffer, sizeof buffer);
  std::string events;
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
    events += fmt::format("{:#x} {}\n", e->mask, e->len ? e->name : "");
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  close(watch);
  EXPECT_LE(n, 0) << "writes in the outbox directory while the link was up:\n" << events;

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out();
}

// A broker of the test's own stopped and started again: the ticks of the
// stop reach it once it is back.
TEST_F(OutboxServiceTest, ABrokerStoppedAndStartedGetsTheBacklog) {
  if (!tmxtest::Artemis()) GTEST_SKIP() << tmxtest::kNoArtemis;
  // Ports found free may be taken by another process before the broker
  // binds them: a few tries, each on new ports.
  std::unique_ptr<tmxtest::OwnBroker> owned;
  for (int attempt = 0; attempt < 3 && !owned; ++attempt) {
    owned = std::make_unique<tmxtest::OwnBroker>("artemis", base::testing::FreePortRange(6));
    if (!owned->Start()) owned.reset();
  }
  ASSERT_TRUE(owned) << "see the start.log of the own broker";
  tmxtest::OwnBroker& own = *owned;
  auto service = start(own.broker().url);
  startFrames();
  int64_t lastBefore = 0;
  {
    auto rx = tmxtest::AmqpTestReceiver::Open({.url = own.broker().url, .address = address_});
    ASSERT_TRUE(rx.has_value()) << rx.error().Text();
    auto got = receiveUntil(
        **rx, [](const auto& g) { return g.size() >= 3; }, 60s);
    ASSERT_GE(got.size(), 3u) << service->out();
    lastBefore = maxSequence(got);
  }
  own.Kill(SIGKILL);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedMessages() >= 20; }, 60s))
      << service->out();
  ASSERT_TRUE(own.Start());
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = own.broker().url, .address = address_});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  const int64_t target = lastBefore + 60;
  auto got = receiveUntil(
      **rx, [&](const auto& g) { return maxSequence(g) >= target; }, 90s);
  // Everything after the last one taken before the stop (the broker may
  // have lost what it held unconsumed when it was killed, but the outbox
  // lost nothing of the outage).
  std::set<int64_t> seen;
  for (const auto& a : got) seen.insert(a.sequence);
  ASSERT_FALSE(seen.empty()) << service->out();
  const int64_t first = *seen.begin();
  EXPECT_LE(first, lastBefore + 3);
  for (int64_t s = first; s <= maxSequence(got); ++s) EXPECT_TRUE(seen.contains(s)) << s;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out();
}

}  // namespace

namespace {

// A thousand event sends behind one that hangs on a frozen broker at
// SIGTERM: the process ends within a second, and every one of them reaches
// the shore after the restart.
TEST_F(OutboxServiceTest, AThousandEventSendsPendingAtSigtermAreKeptAndTheProcessEndsAtOnce) {
  auto broker = tmxtest::Artemis();
  if (!broker) GTEST_SKIP() << tmxtest::kNoArtemis;
  const std::string events = builders::GetEventsAddress(rsn_);
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker->url, .address = events});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  auto proxy = proxyTo(*broker);
  const std::string url = fmt::format("amqp://localhost:{}", proxy->port());
  // A send waits for its outcome far longer than the test runs.
  auto service = start(url, {.sendTimeout = "5m", .level = "debug"});
  ASSERT_EQ(postStatus(httpPort_, "/orvel/3/diagevents", eventsReport({"1"})), 204)
      << service->out();
  ASSERT_TRUE((*rx)->Receive(30s).has_value()) << "the link is up";

  proxy->Freeze(true);
  std::vector<std::string> ids{"1"};
  for (int i = 0; i < 1000; ++i) ids.push_back(std::to_string(1000 + i));
  std::jthread poster(
      [&] { (void)postStatus(httpPort_, "/orvel/3/diagevents", eventsReport(ids)); });
  // The first of the new events is on its way to the frozen broker.
  ASSERT_TRUE(service->WaitForOutput("New event OPEN with id 1000,", 30s)) << service->out();
  const auto stoppedAt = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->out();
  EXPECT_LT(service->exitedAt() - stoppedAt, 1s * base::testing::TimeScale()) << service->out();
  poster.join();

  proxy->Freeze(false);
  service = start(url);
  // Every event of the report arrives (a send whose outcome was unknown may
  // arrive twice); the second run sends no event of its own.
  std::set<int64_t> sequences;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (sequences.size() < 1000 && std::chrono::steady_clock::now() < deadline) {
    if (auto m = (*rx)->Receive(1s)) sequences.insert(m->properties.at("sequence").as<int64_t>());
  }
  EXPECT_EQ(sequences.size(), 1000u) << service->out();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedMessages() == 0; }, 60s));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->out();
}

}  // namespace
