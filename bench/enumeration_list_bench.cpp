// MakeEnumerationList over a 1,000-field measurements file whose values come
// from an in-memory store, against a baseline that only does the lookups.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "libs/tmx_amqp/enumeration_files/payload.h"

namespace {

using enumeration_files::EnumerationV1;
using enumeration_files::Field;

struct Fixture {
  EnumerationV1 file;
  std::unordered_map<std::string, base::Value> store;
  size_t lookups = 0;  // lookups one list makes

  Fixture() {
    file.Version = "1.0.0";
    file.Header = {"train-status", "ORVEL", "1"};
    auto add = [&](std::string type, base::Value value) {
      Field f;
      f.Name = "signal_" + std::to_string(file.Fields.size());
      f.Type = std::move(type);
      store[f.Name] = std::move(value);
      file.Fields.push_back(std::move(f));
      ++lookups;
    };
    // A typical mix: mostly analogue values, some small integers and states,
    // and bitfields of four flags or two-bit states.
    for (int i = 0; i < 1000; ++i) {
      int kind = i % 20;
      if (kind < 12) {
        add("double", 12.5 + i);
      } else if (kind < 14) {
        add("float", 0.5f * static_cast<float>(i));
      } else if (kind < 16) {
        add("ubyte", static_cast<uint8_t>(i));
      } else if (kind == 16) {
        add("ushort", static_cast<uint16_t>(i));
      } else if (kind == 17) {
        add("enum", uint8_t{2});
      } else {
        Field bits;
        bits.Type = kind == 18 ? "booleans" : "antivalents";
        for (int s = 0; s < 4; ++s) {
          Field sub;
          sub.Name = "bit_" + std::to_string(i) + "_" + std::to_string(s);
          sub.Type = kind == 18 ? "boolean" : "antivalent";
          store[sub.Name] = kind == 18 ? base::Value(s % 2 == 0) : base::Value(uint8_t(s));
          bits.Fields.push_back(std::move(sub));
          ++lookups;
        }
        file.Fields.push_back(std::move(bits));
      }
    }
  }

  enumeration_files::RetrieveValue lookup() const {
    return [this](const std::string& name) -> base::Result<base::Value> {
      auto it = store.find(name);
      if (it == store.end()) return base::Value();
      return it->second;
    };
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Baseline: the same lookups, values copied into a list, no conversion.
void BM_LookupsOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  auto retrieve = f.lookup();
  for (auto _ : state) {
    base::List list;
    list.reserve(f.file.Fields.size());
    for (const Field& field : f.file.Fields) {
      if (field.Fields.empty()) {
        list.push_back(*retrieve(field.Name));
      } else {
        for (const Field& sub : field.Fields) benchmark::DoNotOptimize(retrieve(sub.Name));
        list.emplace_back(uint8_t{0});
      }
    }
    benchmark::DoNotOptimize(list);
  }
  state.counters["fields"] = static_cast<double>(f.file.Fields.size());
}
BENCHMARK(BM_LookupsOnly);

void BM_MakeEnumerationList(benchmark::State& state) {
  const Fixture& f = fixture();
  auto retrieve = f.lookup();
  for (auto _ : state) {
    auto list = enumeration_files::MakeEnumerationList(f.file, retrieve);
    if (list.Err) state.SkipWithError(list.Err->Text().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.counters["fields"] = static_cast<double>(f.file.Fields.size());
  state.counters["lookups"] = static_cast<double>(f.lookups);
}
BENCHMARK(BM_MakeEnumerationList);

}  // namespace

BENCHMARK_MAIN();
