// Messages per second through SendWithOpts to Artemis on loopback, from one
// and from four threads, beside a plain Proton C++ sender that keeps the
// same number of messages in flight and also waits for each settlement.
// Needs TMX_ARTEMIS_URL (scripts/brokers.sh start artemis).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/plain_sender.h"
#include "libs/kxamqp/message_builder.h"

namespace {

const char* kAddress = "bench.amqp.send";

// A measurements-like message: 40 values of mixed kinds, four properties.
kxamqp::Message benchMessage() {
  base::List values;
  for (int i = 0; i < 10; ++i) {
    values.push_back(uint16_t(i));
    values.push_back(int32_t(-i));
    values.push_back(double(i) / 3);
    values.push_back(std::string("state-") + std::to_string(i));
  }
  return *kxamqp::NewMessageBuilder()
              .WithTo(kAddress)
              .WithSubject(kAddress)
              .WithTTL(std::chrono::seconds(60))
              .WithPriority(4)
              .WithProperty("x-generated-by", "tmx_orvel")
              .WithProperty("sequence", int64_t{1})
              .WithProperty("designation", uint16_t{4711})
              .WithProperty("tmx-message-type", "measurements")
              .WithPayload(base::List{base::Value(std::move(values))})
              .Build();
}

void BM_SendWithOpts(benchmark::State& state) {
  if (bench::BrokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  const auto conn = bench::SharedConnection();
  if (!conn) return state.SkipWithError("cannot connect");
  const auto message = benchMessage();
  auto opts = kxamqp::SenderOptions{
      "bench", {}, kxamqp::Durability::kUnsettledState, kxamqp::Durability::kUnsettledState};
  std::vector<double> latencies;
  latencies.reserve(100000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto sent =
        conn->SendWithOpts(kxamqp::CallContext::Background(), "bench", kAddress, message, &opts);
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!sent) {
      state.SkipWithError(sent.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Per thread, averaged over the threads (counters are summed otherwise).
    state.counters["p50_us"] =
        benchmark::Counter(latencies[latencies.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_SendWithOpts)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3);

void BM_PlainProtonSender(benchmark::State& state) {
  if (bench::BrokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  constexpr int kBatch = 100;
  // The same message again and again, `window` of them in flight.
  bench::PlainSender sender({.url = bench::BrokerUrl(),
                             .addresses = {kAddress},
                             .window = static_cast<int>(state.range(0))});
  const std::string address = kAddress;
  const proton::message message = benchMessage().amqp;
  for (auto _ : state) {
    sender.Send(kBatch, [&](size_t) { return bench::PlainSender::Item{&address, &message}; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// 1 and 4 messages in flight: the same concurrency as 1 and 4 threads above.
BENCHMARK(BM_PlainProtonSender)->Arg(1)->Arg(4)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
