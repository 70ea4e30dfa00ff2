// Measurement pipeline figures:
//  - BM_Intake: 5 connections of 300-signal frames (~1.2 KB) sent by the
//    frame generator (a process of its own) at a rate per connection, through
//    the listeners' receiving task and decoding into the store, with a
//    1,000-field enumeration published every 100 ms: frames sent, stored and
//    lost, and the CPU of this process in % of one core.
//  - BM_PlainRecv: the same datagrams into a plain recv() loop per port, the
//    baseline for the highest loss-free rate.
//  - BM_Publish: one measurements message of a 1,000-field enumeration file
//    every 100 ms to Artemis (TMX_ARTEMIS_URL): tick to broker accept, p50 and
//    p99; BM_PlainSend: a one-value message on the same connection to the
//    same address, baseline.
// Each reports VmRSS at its end. Runs are short and bounded.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/measurements/handler.h"
#include "internal/measurements/testing/fixtures.h"
#include "internal/measurements/udp_listeners.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "tools/frame_generator/frame_encoder.h"

namespace {

using namespace std::chrono_literals;
constexpr int kConnections = 5;
constexpr int kSignals = 300;
constexpr double kSeconds = 2.0;

double rssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs the generator for kSeconds at `rate` frames/s in total (spread over
// the connections); the number of frames it sent.
uint64_t generate(int portBase, int64_t rate) {
  std::string cmd =
      fmt::format("{} --synthetic {} --connections {} --port-base {} --rate {} --duration {}",
                  TMX_FRAME_GENERATOR, kSignals, kConnections, portBase,
                  static_cast<double>(rate) / kConnections, kSeconds);
  FILE* p = ::popen(cmd.c_str(), "r");
  unsigned long long sent = 0;
  if (p) {
    if (std::fscanf(p, "sent %llu frames", &sent) != 1) sent = 0;
    ::pclose(p);
  }
  return sent;
}

std::shared_ptr<const vendor::SignalDecoder> syntheticDecoder(vendor::Config* out = nullptr) {
  std::istringstream in(framegen::SyntheticSpecification(kSignals, kConnections, "1"));
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(in).value();
  if (out) *out = config;
  return vendor::NewSignalDecoder(config.Signals.Signal, kConnections, config.Version);
}

std::string enumerationYaml(int fields) {
  std::string yaml =
      "version: 1.0.0\nheader: {identifier: bench, rollingstock: R, version: \"1\"}\nfields:\n";
  static constexpr const char* kAmqp[] = {"ushort", "uint",  "float", "boolean",
                                          "ubyte",  "short", "uint",  "byte"};
  for (int n = 0; n < fields; ++n) {
    int c = n % kConnections, i = 1 + n / kConnections;
    yaml += fmt::format("  - {{name: C{}_Signal_{}, type: {}}}\n", c, i, kAmqp[i % 8]);
  }
  return yaml;
}

void BM_Intake(benchmark::State& state) {
  const int64_t rate = state.range(0);
  for (auto _ : state) {
    const int base = measurements::testing::FreeUdpPortBase(kConnections);
    auto conn = std::make_shared<kxamqp::testing::FakeConnection>();
    // Publishing every 100 ms of a 1,000-field enumeration file runs beside
    // the intake, as in the service.
    auto handler = measurements::NewHandler(
                       kConnections, {measurements::testing::Enumeration(enumerationYaml(1000))},
                       100ms, outbox::NewDirectDispatcher(conn), {}, "1")
                       .value();
    handler->UpdateSignalDecoder(syntheticDecoder());
    base::StopScope mainScope, udpScope;
    auto listeners =
        measurements::SetupUDPListeners(udpScope, *handler, kConnections, base).value();
    handler->Start(mainScope);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t sent = generate(base, rate);
    std::this_thread::sleep_for(100ms);  // let the last frames through
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    state.counters["rss_mb"] = rssMb();
    udpScope.Stop();
    udpScope.Wait();
    mainScope.Stop();
    mainScope.Wait();
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["stored"] = static_cast<double>(handler->framesStored());
    state.counters["dropped"] = static_cast<double>(handler->framesDropped());
    state.counters["lost"] =
        static_cast<double>(sent) - static_cast<double>(handler->framesStored());
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_frame"] =
        1e6 * cpu / std::max<double>(1, static_cast<double>(handler->framesStored()));
  }
}
// Frames per second in total: the three rates of the CPU comparison, then
// higher ones for the highest loss-free rate.
#define TMX_INTAKE_RATES \
  Arg(2000)->Arg(10000)->Arg(20000)->Arg(30000)->Arg(40000)->Arg(50000)->Arg(60000)->Arg(80000)
BENCHMARK(BM_Intake)->TMX_INTAKE_RATES->Iterations(1)->Unit(benchmark::kSecond);

void BM_PlainRecv(benchmark::State& state) {
  const int64_t rate = state.range(0);
  for (auto _ : state) {
    const int base = measurements::testing::FreeUdpPortBase(kConnections);
    std::atomic<uint64_t> received{0};
    std::vector<std::jthread> readers;
    std::vector<int> fds;
    for (int c = 0; c < kConnections; ++c) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(base + c));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        state.SkipWithError("cannot bind");
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      fds.push_back(fd);
      readers.emplace_back([fd, &received](std::stop_token stop) {
        std::vector<uint8_t> buf(2048);
        while (!stop.stop_requested()) {
          if (::recv(fd, buf.data(), buf.size(), 0) > 0)
            received.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t sent = generate(base, rate);
    std::this_thread::sleep_for(100ms);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    readers.clear();
    for (int fd : fds) ::close(fd);
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["stored"] = static_cast<double>(received.load());
    state.counters["lost"] = static_cast<double>(sent) - static_cast<double>(received.load());
    state.counters["cpu_pct_one_core"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_frame"] =
        1e6 * cpu / std::max<double>(1, static_cast<double>(received.load()));
  }
}
BENCHMARK(BM_PlainRecv)->TMX_INTAKE_RATES->Iterations(1)->Unit(benchmark::kSecond);

std::shared_ptr<kxamqp::Connection> artemis(base::StopScope& scope) {
  const char* url = std::getenv("TMX_ARTEMIS_URL");
  if (!url) return nullptr;
  kxamqp::Config config;
  config.Url = url;
  auto conn = kxamqp::NewAMQPConnection(scope, config);
  return conn ? *conn : nullptr;
}

void reportPercentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["rss_mb"] = rssMb();
}

// 300 ticks: the p99 is then the third-highest time, not the highest.
constexpr int kRounds = 300;

void BM_Publish(benchmark::State& state) {
  base::StopScope scope;
  auto conn = artemis(scope);
  if (!conn) {
    state.SkipWithError("TMX_ARTEMIS_URL not set");
    return;
  }
  auto handler =
      measurements::NewHandler(
          kConnections, {measurements::testing::Enumeration(enumerationYaml(1000))}, 100ms,
          outbox::NewDirectDispatcher(conn), {}, fmt::format("bench{}", ::getpid()))
          .value();
  vendor::Config config;
  handler->UpdateSignalDecoder(syntheticDecoder(&config));
  framegen::FrameEncoder encoder(config, kConnections);
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    std::vector<double> ms;
    auto next = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (int64_t c = 0; c < kConnections; ++c) {
        encoder.Encode(c, static_cast<uint64_t>(r), frame);
        handler->handleMessage({c, frame, static_cast<int64_t>(frame.size())});
      }
      next += 100ms;
      std::this_thread::sleep_until(next);
      const auto tick = std::chrono::steady_clock::now();
      if (!handler->sendMeasurements(scope.token())) state.SkipWithError("publishing failed");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tick)
              .count());
    }
    reportPercentiles(state, std::move(ms));
  }
  scope.Stop();
  scope.Wait();
  (void)conn->Close();
}
BENCHMARK(BM_Publish)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainSend(benchmark::State& state) {
  base::StopScope scope;
  auto conn = artemis(scope);
  if (!conn) {
    state.SkipWithError("TMX_ARTEMIS_URL not set");
    return;
  }
  // The address BM_Publish sends to, so that the broker does the same work.
  const std::string address = builders::GetMeasurementsAddress(fmt::format("bench{}", ::getpid()));
  const kxamqp::SenderOptions opts{
      "bench-plain", {}, kxamqp::Durability::kUnsettledState, kxamqp::Durability::kUnsettledState};
  for (auto _ : state) {
    std::vector<double> ms;
    auto next = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      next += 100ms;
      std::this_thread::sleep_until(next);
      const auto tick = std::chrono::steady_clock::now();
      auto m = kxamqp::NewMessageBuilder()
                   .WithTo(address)
                   .WithSubject(address)
                   .WithPayload(uint16_t{1})
                   .Build();
      if (!conn->SendWithOpts(kxamqp::CallContext{scope.token(), std::nullopt}, "bench-plain",
                              address, std::move(*m), &opts)) {
        state.SkipWithError("send failed");
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tick)
              .count());
    }
    reportPercentiles(state, std::move(ms));
  }
  scope.Stop();
  scope.Wait();
  (void)conn->Close();
}
BENCHMARK(BM_PlainSend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
