// Cost of the measurement hot path (decode a frame and store its values)
// beside a plain memcpy of the same frame, and of parsing a large
// measurement specification.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <expat.h>
#include <fmt/format.h>

#include "internal/measurements/measurementstore/store.h"
#include "internal/vendor/native_xml_document_parser.h"
#include "internal/vendor/signal_decoder.h"

namespace {

constexpr int kFrameSignals = 300;
constexpr const char* kTypes[] = {"WORD", "DWORD", "REAL", "BOOL", "BYTE", "INT", "UDINT", "SINT"};
constexpr int kBits[] = {16, 32, 32, 1, 8, 16, 32, 8};

// A measurement specification: `count` signals in 4-byte slots over `connections`.
std::string specification(int count, int connections) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config name=\"bench\" version=\"7\">"
      "<Signals>\n";
  for (int i = 0; i < count; ++i) {
    int t = i % 8;
    xml += fmt::format(
        "<Signal signalid=\"{}\" name=\"Signal_{}_with_a_longer_name\" conid=\"{}\" "
        "byteoffset=\"{}\" bitoffset=\"{}\" bitanzahl=\"{}\" desc=\"description {}\" scale=\"1\" "
        "unit=\"V\" display=\"dec\" group=\"g\" iectype=\"{}\" offset=\"0\"/>\n",
        i, i, i % connections, 4 * (i / connections), i % 8, kBits[t], i, kTypes[t]);
  }
  xml += "</Signals></Config>\n";
  return xml;
}

std::vector<vendor::Signal> frameSignals() {
  std::istringstream in(specification(kFrameSignals, 1));
  return vendor::NativeXMLDocumentParser().ParseConfig(in).value().Signals.Signal;
}

// A frame of the length the decoder expects: 4 bytes per signal, the last
// one (a BOOL) ending after its first byte.
std::vector<uint8_t> frameBytes() {
  std::vector<uint8_t> frame(4 * (kFrameSignals - 1) + 1);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + 7);
  return frame;
}

void BM_MemcpyFrame(benchmark::State& state) {
  auto frame = frameBytes();
  std::vector<uint8_t> copy(frame.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_MemcpyFrame);

void BM_DecodeFrame(benchmark::State& state) {
  auto decoder = vendor::NewSignalDecoder(frameSignals(), 1, "7");
  auto frame = frameBytes();
  auto check = decoder->Decode(0, frame, frame.size());
  if (!check || check->size() != kFrameSignals) {
    state.SkipWithError(check ? "wrong value count" : check.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto values = decoder->Decode(0, frame, frame.size());
    benchmark::DoNotOptimize(values);
  }
  state.counters["signals"] = kFrameSignals;
  state.counters["ns_per_signal"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSignals,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeFrame);

void BM_DecodeAndStoreFrame(benchmark::State& state) {
  auto decoder = vendor::NewSignalDecoder(frameSignals(), 1, "7");
  auto frame = frameBytes();
  measurementstore::Store store(1);
  for (auto _ : state) {
    auto values = decoder->Decode(0, frame, frame.size());
    store.UpdateMeasurements(0, std::move(*values));
  }
  state.counters["ns_per_signal"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSignals,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeAndStoreFrame);

void BM_LookupByName(benchmark::State& state) {
  auto decoder = vendor::NewSignalDecoder(frameSignals(), 1, "7");
  auto frame = frameBytes();
  measurementstore::Store store(5);
  for (size_t c = 0; c < 5; ++c)
    store.UpdateMeasurements(c, *decoder->Decode(0, frame, frame.size()));
  std::string name = "Signal_150_with_a_longer_name";
  for (auto _ : state) benchmark::DoNotOptimize(store.GetMeasurementByName(name));
}
BENCHMARK(BM_LookupByName);

// Baseline: expat tokenizing the same document with empty handlers, handed
// over in one call.
void BM_ExpatTokenizeOnly3000(benchmark::State& state) {
  std::string xml = specification(3000, 5);
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    benchmark::DoNotOptimize(XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1));
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ExpatTokenizeOnly3000)->Unit(benchmark::kMillisecond);

// Second baseline: bare expat fed from a stream as the parser feeds it. With
// step 0, the stream's whole content in one buffer parsed as final (the
// parser's way for a document held in memory); with a step of n bytes, n-byte
// buffers parsed as non-final until the stream ends (the parser's way for a
// stream that does not tell what it holds). A non-final buffer costs expat a
// line and column count over each of its bytes.
void BM_ExpatTokenizeStreamed3000(benchmark::State& state) {
  std::string xml = specification(3000, 5);
  const auto step = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::istringstream in(xml);
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    for (;;) {
      size_t want = step != 0 ? step : static_cast<size_t>(in.rdbuf()->in_avail()) + 1;
      void* buf = XML_GetBuffer(p, static_cast<int>(want));
      in.read(static_cast<char*>(buf), static_cast<std::streamsize>(want));
      auto got = static_cast<size_t>(in.gcount());
      bool last = got < want;
      if (XML_ParseBuffer(p, static_cast<int>(got), last) != XML_STATUS_OK) {
        state.SkipWithError("expat rejected the document");
        break;
      }
      if (last) break;
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ExpatTokenizeStreamed3000)
    ->Arg(0)
    ->Arg(int64_t{16} * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_ParseSpecification3000(benchmark::State& state) {
  std::string xml = specification(3000, 5);
  vendor::NativeXMLDocumentParser parser;
  for (auto _ : state) {
    std::istringstream in(xml);
    auto config = parser.ParseConfig(in);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ParseSpecification3000)->Unit(benchmark::kMillisecond);

void BM_ParseAndBuildDecoder3000(benchmark::State& state) {
  std::string xml = specification(3000, 5);
  vendor::NativeXMLDocumentParser parser;
  for (auto _ : state) {
    std::istringstream in(xml);
    auto config = parser.ParseConfig(in);
    auto decoder = vendor::NewSignalDecoder(config->Signals.Signal, 5, config->Version);
    benchmark::DoNotOptimize(decoder);
  }
}
BENCHMARK(BM_ParseAndBuildDecoder3000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
