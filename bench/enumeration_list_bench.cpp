// MakeEnumerationList over a 1,000-field measurements enumeration file.
//
// Store benchmarks: the values come from a real measurement store holding
// decoded frames of 5 connections of 300 signals each (a version signal, the
// file's 1,300 names spread over the connections, filler signals), as the
// measurements publisher finds it on every tick.
//   BM_StoreLookupsOnly        baseline: every name looked up by
//                              GetMeasurementByName, values into a list
//   BM_StorePerNameLookupList  MakeEnumerationList with a lookup that calls
//                              GetMeasurementByName per name (one lock and
//                              one name search per lookup)
//   BM_StoreEnumerationList    Store::MakeEnumerationList, what the
//                              publisher calls
//   BM_StoreFirstList          the same when the file has to be prepared and
//                              its names found again (every call switches
//                              between two copies of the file): the cost of
//                              the first list after start or after a
//                              specification change
// Map benchmarks: the generic lookup path (as the counters service uses it)
// over an unordered_map of the same values.
//   BM_MapLookupsOnly          baseline: the lookups alone, values into a list
//   BM_MapEnumerationList      MakeEnumerationList of the file
//   BM_MapPreparedList         MakeEnumerationList of the prepared file
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/measurements/measurementstore/store.h"
#include "internal/vendor/signal_decoder.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"
#include "libs/tmx_amqp/enumeration_files/prepared_enumeration.h"

namespace {

using enumeration_files::EnumerationV1;
using enumeration_files::Field;

constexpr int kConnections = 5;
constexpr int kSignalsPerConnection = 300;
constexpr int kFields = 1000;

struct Fixture {
  std::shared_ptr<EnumerationV1> file = std::make_shared<EnumerationV1>();
  std::vector<std::string> names;  // every name the file looks up, in order
  std::unique_ptr<measurementstore::Store> store =
      std::make_unique<measurementstore::Store>(kConnections);
  std::unordered_map<std::string, base::Value> map;

  Fixture() {
    std::vector<vendor::Signal> signals;
    std::vector<int64_t> nextOffset(kConnections, 0);
    auto addSignal = [&](int conn, std::string name, std::string iecType, int64_t bits) {
      vendor::Signal s;
      s.SignalId = static_cast<int64_t>(signals.size()) + 1;
      s.Name = std::move(name);
      s.ConId = conn;
      s.ByteOffset = nextOffset[conn];
      s.BitCount = bits;
      s.IECType = std::move(iecType);
      nextOffset[conn] += 4;  // one 4-byte slot per signal
      signals.push_back(std::move(s));
    };
    for (int c = 0; c < kConnections; ++c) {
      addSignal(c, fmt::format("Frame_Version_Header_{}", c), "WORD", 16);
    }
    // Names go to the connections in turn, so a lookup by name finds its
    // value on any of the five.
    int assigned = 0;
    auto addName = [&](const std::string& prefix, const std::string& iecType, int64_t bits) {
      std::string name = fmt::format("RCU_{}_{:04}_Value", prefix, assigned);
      addSignal(assigned % kConnections, name, iecType, bits);
      names.push_back(name);
      ++assigned;
      return name;
    };
    auto addField = [&](std::string type, const std::string& iecType, int64_t bits) {
      Field f;
      f.Type = std::move(type);
      f.Name = addName(f.Type, iecType, bits);
      file->Fields.push_back(std::move(f));
    };

    file->Version = "1.0.0";
    file->Header = {"orvel-measurements", "ORVEL", "1"};
    // A typical mix: mostly analogue values, some counters and small
    // integers, states as enums, and bitfields of four flags or four
    // two-bit states.
    for (int i = 0; i < kFields; ++i) {
      int kind = i % 20;
      if (kind < 6) {
        addField("float", "REAL", 32);
      } else if (kind < 8) {
        addField("ushort", "UINT", 16);
      } else if (kind == 8) {
        addField("short", "INT", 16);
      } else if (kind == 9) {
        addField("uint", "UDINT", 32);
      } else if (kind == 10) {
        addField("int", "DINT", 32);
      } else if (kind < 13) {
        addField("ubyte", "USINT", 8);
      } else if (kind == 13) {
        addField("boolean", "BOOL", 1);
      } else if (kind < 18) {
        addField("enum", "BYTE", 8);
      } else {
        Field bits;
        bool flags = kind == 18;
        bits.Type = flags ? "booleans" : "antivalents";
        for (int s = 0; s < 4; ++s) {
          Field sub;
          sub.Type = flags ? "boolean" : "antivalent";
          sub.Name = addName(sub.Type, flags ? "BOOL" : "USINT", flags ? 1 : 8);
          bits.Fields.push_back(std::move(sub));
        }
        file->Fields.push_back(std::move(bits));
      }
    }
    // Filler signals that the file does not name, up to 300 per connection.
    std::vector<int> perConnection(kConnections, 0);
    for (const vendor::Signal& s : signals) ++perConnection[s.ConId];
    for (int c = 0; c < kConnections; ++c) {
      while (perConnection[c] < kSignalsPerConnection) {
        addSignal(c, fmt::format("RCU_Spare_{}_{:03}", c, perConnection[c]), "DWORD", 32);
        ++perConnection[c];
      }
    }

    // One decoded frame per connection, from random bytes (two-bit states
    // kept small, as the vendor sends them).
    auto decoder = vendor::NewSignalDecoder(signals, kConnections, "1");
    std::mt19937 rng(42);
    for (int c = 0; c < kConnections; ++c) {
      std::vector<uint8_t> frame(static_cast<size_t>(decoder->calculatePacketSize(c)));
      for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
      for (const vendor::Signal& s : signals) {
        if (s.ConId == c && s.IECType == "USINT") frame[s.ByteOffset] &= 0x03;
        if (s.ConId == c && s.IECType == "BYTE") frame[s.ByteOffset] &= 0x07;
      }
      auto values = decoder->Decode(c, frame, frame.size());
      if (!values) {
        std::fprintf(stderr, "decoding the bench frame failed: %s\n",
                     values.error().Text().c_str());
        std::abort();
      }
      store->UpdateMeasurements(c, std::move(*values));
    }
    for (const std::string& name : names) map[name] = store->GetMeasurementByName(name)->Value;
  }

  enumeration_files::RetrieveValue storeLookup() const {
    return [this](const std::string& name) -> base::Result<base::Value> {
      auto measurement = store->GetMeasurementByName(name);
      if (!measurement) return base::Value();
      return std::move(measurement->Value);
    };
  }

  enumeration_files::RetrieveValue mapLookup() const {
    return [this](const std::string& name) -> base::Result<base::Value> {
      auto it = map.find(name);
      if (it == map.end()) return base::Value();
      return it->second;
    };
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void counters(benchmark::State& state, const Fixture& f) {
  state.counters["fields"] = static_cast<double>(f.file->Fields.size());
  state.counters["lookups"] = static_cast<double>(f.names.size());
  // Time per field (seconds, shown with an SI prefix: 15n is 15 ns).
  state.counters["per_field"] = benchmark::Counter(
      static_cast<double>(f.file->Fields.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void checkList(benchmark::State& state, const enumeration_files::EnumerationList& list) {
  if (list.Err) state.SkipWithError(list.Err->Text().c_str());
  if (enumeration_files::CountEnumeratedValues(list.Values) != list.Values.size()) {
    state.SkipWithError("a field has no value");
  }
}

void BM_StoreLookupsOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    base::List list;
    list.reserve(f.names.size());
    for (const std::string& name : f.names) {
      auto measurement = f.store->GetMeasurementByName(name);
      list.push_back(measurement ? std::move(measurement->Value) : base::Value());
    }
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_StoreLookupsOnly);

void BM_StorePerNameLookupList(benchmark::State& state) {
  const Fixture& f = fixture();
  auto retrieve = f.storeLookup();
  for (auto _ : state) {
    auto list = enumeration_files::MakeEnumerationList(*f.file, retrieve);
    checkList(state, list);
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_StorePerNameLookupList);

void BM_StoreEnumerationList(benchmark::State& state) {
  const Fixture& f = fixture();
  const enumeration_files::EnumerationPtr file = f.file;
  for (auto _ : state) {
    auto list = f.store->MakeEnumerationList(file);
    checkList(state, list);
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_StoreEnumerationList);

void BM_StoreFirstList(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::array<enumeration_files::EnumerationPtr, 2> files = {
      f.file, std::make_shared<const EnumerationV1>(*f.file)};
  size_t n = 0;
  for (auto _ : state) {
    auto list = f.store->MakeEnumerationList(files[n++ % 2]);
    checkList(state, list);
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_StoreFirstList);

void BM_MapLookupsOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  auto retrieve = f.mapLookup();
  for (auto _ : state) {
    base::List list;
    list.reserve(f.names.size());
    for (const std::string& name : f.names) list.push_back(*retrieve(name));
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_MapLookupsOnly);

void BM_MapEnumerationList(benchmark::State& state) {
  const Fixture& f = fixture();
  auto retrieve = f.mapLookup();
  for (auto _ : state) {
    auto list = enumeration_files::MakeEnumerationList(*f.file, retrieve);
    checkList(state, list);
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_MapEnumerationList);

void BM_MapPreparedList(benchmark::State& state) {
  const Fixture& f = fixture();
  auto retrieve = f.mapLookup();
  auto prepared = enumeration_files::PreparedEnumeration::Prepare(f.file);
  for (auto _ : state) {
    auto list = enumeration_files::MakeEnumerationList(*prepared, retrieve);
    checkList(state, list);
    benchmark::DoNotOptimize(list);
  }
  counters(state, f);
}
BENCHMARK(BM_MapPreparedList);

}  // namespace

BENCHMARK_MAIN();
