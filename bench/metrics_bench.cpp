// Recording and scraping costs of the metrics facade.
//
// Baselines in the same run: a bare prometheus-cpp counter increment (the
// floor of any recording) and the uncached way of recording (Family::Add and
// a chain-monitoring find-or-create per call); for scrapes, collecting the
// registry without formatting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "libs/base/stop_scope.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/metrics/exposition.h"
#include "libs/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;

// Sets up a started facade over a registry of its own, so one benchmark's series don't show up in
// another's scrape. The members are initialised before the constructor body runs, so Start already
// finds the registry, the facade and the scope in place.
struct Configured {
  Configured(bool chainMonitoring = true) {
    // The chain-monitoring store is reached through a global accessor, not owned here, so it is
    // reset to keep entries of an earlier benchmark out of this one.
    chainmonitoring::storeInstance().Reset();
    auto ok = facade->Start(
        scope, metrics::Config{chainMonitoring, metrics::PrometheusConfig{1, true}}, std::nullopt);
    // Ends the whole run, since figures from a facade that failed to start would mean nothing.
    if (!ok) std::abort();
  }
  // Must stay declared before the facade, whose initialiser reads it.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::unique_ptr<metrics::Facade> facade =
      std::make_unique<metrics::Facade>(metrics::Facade::Options{registry, 1h});
  // Declared last and so destroyed first, while the facade started with it still exists.
  base::StopScope scope;
};

void BM_PrometheusCounterIncrement(benchmark::State& state) {
  prometheus::Registry registry;
  // The counter is looked up once, outside the loop, so that only the increment is timed.
  auto& counter = prometheus::BuildCounter().Name("c").Help("c").Register(registry).Add({});
  for (auto _ : state) counter.Increment();
}
BENCHMARK(BM_PrometheusCounterIncrement);

void BM_RecordUDPMetricsUncached(benchmark::State& state) {
  chainmonitoring::storeInstance().Reset();
  prometheus::Registry registry;
  auto& family = prometheus::BuildCounter().Name("udp_receive_count").Help("h").Register(registry);
  for (auto _ : state) {
    chainmonitoring::Rate(chainmonitoring::GetName(chainmonitoring::Prefix::FromRS, {"RCU"}),
                          "connection_0_rx_success")
        ->Increment();
    // Add returns the existing counter when the labels repeat, so the family stays at one series
    // and the loop pays for building and finding the labels.
    family
        .Add({{"device", "RCU"},
              {"address", "0.0.0.0:60300"},
              {"frame_name", "connection_0"},
              {"result", "success"}})
        .Increment();
  }
}
BENCHMARK(BM_RecordUDPMetricsUncached);

void BM_RecordUDPMetrics(benchmark::State& state) {
  // Static because each benchmark thread runs this function itself and all must see the one object
  // thread 0 creates.
  static Configured* configured = nullptr;
  if (state.thread_index() == 0) configured = new Configured();
  // Other threads wait for thread 0's setup at the first iteration.
  for (auto _ : state) {
    configured->facade->RecordUDPMetrics(metrics::Prefix::FromRS, "rx", "RCU", "0.0.0.0:60300",
                                         "connection_0", "success");
  }
  // The threads also wait for each other at the end of the loop, so none is still recording when
  // thread 0 deletes the object.
  if (state.thread_index() == 0) {
    delete configured;
    configured = nullptr;
  }
}
// With two threads both record the same label values, which shows the cost of sharing one series.
BENCHMARK(BM_RecordUDPMetrics)->Threads(1)->Threads(2);

void BM_RecordAMQPMetrics(benchmark::State& state) {
  Configured configured;
  // Taken once, so the loop doesn't include a clock read for it.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    configured.facade->RecordAMQPMetrics(metrics::Prefix::ToTAVI,
                                         "pubsub/tavi/toshore/1234/tmx/measurements.v1",
                                         "measurements", "sent_ok", "tx", start);
  }
}
BENCHMARK(BM_RecordAMQPMetrics);

// 200 series: 40 UDP frame names x 5 results.
Configured* withSeries() {
  // The caller owns the returned object; the benchmarks below hold it in a unique_ptr.
  auto* c = new Configured();
  for (int frame = 0; frame < 40; ++frame) {
    for (const char* result : {"success", "timeout", "error", "short", "long"}) {
      c->facade->RecordUDPMetrics(metrics::Prefix::FromRS, "rx", "RCU", "0.0.0.0:60300",
                                  "connection_" + std::to_string(frame), result);
    }
  }
  return c;
}

void BM_Collect200Series(benchmark::State& state) {
  std::unique_ptr<Configured> c(withSeries());
  for (auto _ : state) benchmark::DoNotOptimize(c->registry->Collect());
}
BENCHMARK(BM_Collect200Series);

void BM_Scrape200Series(benchmark::State& state) {
  std::unique_ptr<Configured> c(withSeries());
  // Collects and formats; the time above BM_Collect200Series is the formatting.
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Expose({c->registry}));
}
BENCHMARK(BM_Scrape200Series);

void BM_Scrape200SeriesGzip(benchmark::State& state) {
  std::unique_ptr<Configured> c(withSeries());
  for (auto _ : state) {
    // The text is produced anew in each iteration, so the compression alone is the difference from
    // BM_Scrape200Series.
    auto text = metrics::Expose({c->registry});
    benchmark::DoNotOptimize(metrics::gzipCompress(*text));
  }
}
BENCHMARK(BM_Scrape200SeriesGzip);

}  // namespace

BENCHMARK_MAIN();
