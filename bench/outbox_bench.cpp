// The outbox against Artemis on loopback, each figure beside its baseline:
//   BM_OutboxDrain       the drain of one hour of a 1,000-field train kept
//                        while the link was down (3,600 measurements, 60
//                        counters and 120 events messages), messages/s;
//   BM_PlainProtonDrain  the same messages from a plain Proton C++ sender,
//                        one in flight, each waited for;
//   BM_OutboxAppend      the write of one measurements message while down
//                        (durable before it returns);
//   BM_FileAppendSync    its floor: the same bytes appended to a file and
//                        fdatasync'ed;
//   BM_DispatchUp / BM_DirectUp  a send with the link up and the outbox
//                        empty, through the outbox and straight.
// Needs TMX_ARTEMIS_URL for all but the write rows; TMX_BENCH_DIR (default:
// the temporary directory) for the files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/plain_sender.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/outbox/outbox.h"

namespace {

namespace fs = std::filesystem;

fs::path benchDir(const std::string& name) {
  const char* dir = std::getenv("TMX_BENCH_DIR");
  fs::path out = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                 (name + "." + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

// A message as a sender builds it: `fields` values of mixed kinds.
outbox::Outgoing makeMessage(const std::string& address, int64_t sequence, int fields) {
  base::List values;
  values.reserve(static_cast<size_t>(fields));
  for (int i = 0; i < fields; ++i) {
    switch (i % 4) {
      case 0: values.emplace_back(uint16_t(i)); break;
      case 1: values.emplace_back(int32_t(-i)); break;
      case 2: values.emplace_back(double(i) / 3); break;
      default: values.emplace_back(std::string("state-") + std::to_string(i)); break;
    }
  }
  auto built = kxamqp::NewMessageBuilder()
                   .WithTo(address)
                   .WithSubject(address)
                   .WithTTL(std::chrono::hours(72))
                   .WithProperty("x-generated-by", "tmx_orvel")
                   .WithProperty("sequence", sequence)
                   .WithProperty("designation", uint16_t{4711})
                   .WithPayload(base::List{base::Value(std::move(values))})
                   .Build();
  return {address, std::move(*built), kxamqp::UnsettledSenderOptions(address + "-bench")};
}

// One hour of a 1,000-field train: a measurements message a second, a
// counters message a minute, an event report every 30 s.
std::vector<outbox::Outgoing> backlog() {
  std::vector<outbox::Outgoing> out;
  out.reserve(3600 + 60 + 120);
  for (int64_t s = 1; s <= 3600; ++s) {
    out.push_back(makeMessage("bench.outbox.measurements", s, 1000));
    if (s % 60 == 0) out.push_back(makeMessage("bench.outbox.counters", s / 60, 200));
    if (s % 30 == 0) out.push_back(makeMessage("bench.outbox.events", s / 30, 20));
  }
  return out;
}

void BM_OutboxDrain(benchmark::State& state) {
  if (bench::BrokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  const auto messages = backlog();
  const fs::path dir = benchDir("outbox_drain");
  auto box = outbox::NewOutbox({dir.string(), int64_t{1} << 30, std::chrono::hours(3)},
                               bench::SharedConnection());
  if (!box) return state.SkipWithError(box.error().Text().c_str());
  std::stop_source stopped;
  stopped.request_stop();
  size_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Kept as while down (the link is up, but a stopped context keeps them
    // without a send).
    for (const auto& m : messages) {
      if (!(*box)->Dispatch({stopped.get_token(), std::nullopt}, m)) {
        return state.SkipWithError("cannot keep the backlog");
      }
    }
    state.ResumeTiming();
    while (!(*box)->store().Empty()) {
      auto taken = (*box)->drainOnce({});
      if (!taken) return state.SkipWithError(taken.error().Text().c_str());
      sent += *taken;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  fs::remove_all(dir);
}
BENCHMARK(BM_OutboxDrain)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainProtonDrain(benchmark::State& state) {
  if (bench::BrokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  const auto messages = backlog();
  // The same messages, one in flight, the next sent as each is accepted.
  bench::PlainSender sender(
      {.url = bench::BrokerUrl(),
       .addresses = {"bench.outbox.measurements", "bench.outbox.counters", "bench.outbox.events"}});
  for (auto _ : state) {
    sender.Send(messages.size(), [&](size_t i) {
      return bench::PlainSender::Item{&messages[i].address, &messages[i].message.amqp};
    });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_PlainProtonDrain)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OutboxAppend(benchmark::State& state) {
  const fs::path dir = benchDir("outbox_append");
  auto store = outbox::Store::Open({dir.string(), int64_t{1} << 30, std::chrono::hours(3)});
  if (!store) return state.SkipWithError(store.error().Text().c_str());
  const auto message = makeMessage("bench.outbox.measurements", 1, 1000);
  for (auto _ : state) {
    if (!(*store)->Append(message)) return state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(message.message.amqp.encode().size());
  store->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_OutboxAppend)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FileAppendSync(benchmark::State& state) {
  const fs::path dir = benchDir("outbox_file");
  const auto bytes = makeMessage("bench.outbox.measurements", 1, 1000).message.amqp.encode();
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0) {
      return state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_FileAppendSync)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void sendUp(benchmark::State& state, outbox::Dispatcher& dispatcher) {
  const auto message = makeMessage("bench.outbox.measurements", 1, 1000);
  for (auto _ : state) {
    auto handed = dispatcher.Dispatch(kxamqp::CallContext::Background(), message);
    if (!handed || *handed != outbox::Handed::kAccepted) {
      return state.SkipWithError("not accepted");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DispatchUp(benchmark::State& state) {
  if (bench::BrokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  const fs::path dir = benchDir("outbox_up");
  auto box = outbox::NewOutbox({dir.string(), int64_t{1} << 30, std::chrono::hours(3)},
                               bench::SharedConnection());
  if (!box) return state.SkipWithError(box.error().Text().c_str());
  sendUp(state, **box);
  fs::remove_all(dir);
}
BENCHMARK(BM_DispatchUp)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DirectUp(benchmark::State& state) {
  if (bench::BrokerUrl().empty()) return state.SkipWithError("TMX_ARTEMIS_URL not set");
  auto direct = outbox::NewDirectDispatcher(bench::SharedConnection());
  sendUp(state, *direct);
}
BENCHMARK(BM_DirectUp)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
