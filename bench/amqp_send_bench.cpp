// Messages per second through SendWithOpts to Artemis on loopback, from one
// and from four threads, beside a plain Proton C++ sender that keeps the
// same number of messages in flight and also waits for each settlement.
// Needs TMX_ARTEMIS_URL (scripts/brokers.sh start artemis).
#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <proton/connection.hpp>
#include <proton/container.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include "libs/base/stop_scope.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/kxamqp/message_builder.h"

namespace {

const char* kAddress = "bench.amqp.send";

std::string brokerUrl() {
  const char* url = std::getenv("TMX_ARTEMIS_URL");
  return url ? url : "";
}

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

// The connection under test, shared by all benchmark threads.
struct Shared {
  base::StopScope scope;
  std::shared_ptr<kxamqp::Connection> conn;
};

Shared* shared() {
  static Shared* s = [] {
    auto* out = new Shared();
    kxamqp::Config config;
    config.Url = brokerUrl();
    auto conn = kxamqp::NewAMQPConnection(out->scope, config);
    if (conn) out->conn = *conn;
    return out;
  }();
  return s;
}

void BM_SendWithOpts(benchmark::State& state) {
  if (brokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  auto* s = shared();
  const auto message = benchMessage();
  auto opts = kxamqp::SenderOptions{
      "bench", {}, kxamqp::Durability::kUnsettledState, kxamqp::Durability::kUnsettledState};
  std::vector<double> latencies;
  latencies.reserve(100000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto sent =
        s->conn->SendWithOpts(kxamqp::CallContext::Background(), "bench", kAddress, message, &opts);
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

// The baseline: one Proton container and connection driven from its own
// thread, `window` messages in flight, the next sent as each is accepted.
class PlainSender : public proton::messaging_handler {
 public:
  PlainSender(std::string url, int window)
      : url_(std::move(url)), window_(window), container_(*this) {
    message_ = benchMessage().amqp;
    thread_ = std::jthread([this] { container_.run(); });
    ready_.get_future().wait();
  }
  ~PlainSender() override {
    wq_->add([this] { conn_.close(); });
    thread_.join();
  }
  // Sends `count` messages and returns when every one was accepted.
  void Send(int count) {
    std::promise<void> done;
    auto f = done.get_future();
    wq_->add([this, count, &done] {
      remaining_ = count;
      inFlight_ = 0;
      done_ = &done;
      pump();
    });
    f.wait();
  }

  void on_container_start(proton::container& c) override { c.connect(url_); }
  void on_connection_open(proton::connection& conn) override {
    conn_ = conn;
    wq_ = &conn.work_queue();
    sender_ = conn.open_sender(kAddress, proton::sender_options().name("plain-bench"));
  }
  void on_sender_open(proton::sender&) override { ready_.set_value(); }
  void on_tracker_accept(proton::tracker&) override {
    --inFlight_;
    pump();
  }
  void on_sendable(proton::sender&) override { pump(); }

 private:
  void pump() {
    if (done_ == nullptr) return;
    while (remaining_ > 0 && inFlight_ < window_ && sender_.credit() > 0) {
      sender_.send(message_);
      --remaining_;
      ++inFlight_;
    }
    if (remaining_ == 0 && inFlight_ == 0) {
      auto* d = std::exchange(done_, nullptr);
      d->set_value();
    }
  }

  std::string url_;
  int window_;
  proton::container container_;
  proton::message message_;
  proton::connection conn_;
  proton::sender sender_;
  proton::work_queue* wq_ = nullptr;
  std::promise<void> ready_;
  std::promise<void>* done_ = nullptr;
  int remaining_ = 0;
  int inFlight_ = 0;
  std::jthread thread_;
};

void BM_PlainProtonSender(benchmark::State& state) {
  if (brokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  constexpr int kBatch = 100;
  PlainSender sender(brokerUrl(), static_cast<int>(state.range(0)));
  for (auto _ : state) sender.Send(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// 1 and 4 messages in flight: the same concurrency as 1 and 4 threads above.
BENCHMARK(BM_PlainProtonSender)->Arg(1)->Arg(4)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
