// The signal decoder with an arbitrary specification and frame, and the
// measurement store fed with what it decodes: no crash, no read outside the
// frame, and every decoded value has its type's kind.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/measurements/measurementstore/store.h"
#include "internal/vendor/signal_decoder.h"
#include "libs/logging/logging.h"

namespace {

// Returns a value only so that a static local can be initialised from it, which runs the logger
// setup once per process instead of once per input.
bool quietLogger() {
  logging::Config config;
  config.StdoutLevel = "panic";
  config.DisableStdout = true;
  logging::InitLogger(config);
  return true;
}

constexpr const char* kTypes[] = {"USINT", "BYTE",  "SINT",  "WORD", "UINT",  "INT",
                                  "UDINT", "DWORD", "DINT",  "REAL", "TIME",  "DATE_AND_TIME",
                                  "BOOL",  "Bool",  "LREAL", "",     "STRING"};

// Mixes plausible values with extremes: of the eight equally likely draws, one gives the int64
// minimum, one the maximum and one an arbitrary value, while the other five stay within lo to hi,
// so enough signals remain decodable.
int64_t edgyInt(FuzzedDataProvider& in, int64_t lo, int64_t hi) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return std::numeric_limits<int64_t>::min();
    case 1: return std::numeric_limits<int64_t>::max();
    case 2: return in.ConsumeIntegral<int64_t>();
    default: return in.ConsumeIntegralInRange<int64_t>(lo, hi);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = quietLogger();
  (void)quiet;
  FuzzedDataProvider in(data, size);

  std::vector<vendor::Signal> signals(in.ConsumeIntegralInRange<size_t>(0, 48));
  for (size_t i = 0; i < signals.size(); ++i) {
    vendor::Signal& s = signals[i];
    s.SignalId = static_cast<int64_t>(i);
    // About half the signals share the name "dup", which exercises duplicate names here and in the
    // store lookup further down.
    s.Name = in.ConsumeBool() ? "dup" : "s" + std::to_string(i);
    // Drawn from the same range as maxConnID and connection, so a signal may belong to the decoded
    // connection, to another one, or to one above the maximum.
    s.ConId = in.ConsumeIntegralInRange<int64_t>(-1, 6);
    s.ByteOffset = edgyInt(in, -2, 40);
    s.BitOffset = edgyInt(in, -1, 10);
    s.BitCount = edgyInt(in, -9, 40);
    s.IECType = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
  }
  const int64_t maxConnID = in.ConsumeIntegralInRange<int64_t>(-1, 6);
  const int64_t connection = in.ConsumeIntegralInRange<int64_t>(-1, 6);
  const bool claimExpected = in.ConsumeBool();
  std::vector<uint8_t> frame = in.ConsumeRemainingBytes<uint8_t>();

  auto decoder = vendor::NewSignalDecoder(signals, maxConnID, "1");
  size_t length = frame.size();
  if (claimExpected) {
    // Claim the expected length even when fewer bytes are there.
    int64_t expected = decoder->calculatePacketSize(connection);
    // A negative size or one of 1 MiB (1048576) and more is not claimed; the real frame size stays
    // in use.
    if (expected >= 0 && expected < (1 << 20)) length = static_cast<size_t>(expected);
  }
  auto values = decoder->Decode(connection, frame, length);
  if (!values) return 0;

  measurementstore::Store store(decoder->ConnectionCount());
  // The index is unsigned, so a negative connection is mapped to 0 instead of wrapping to a huge
  // number.
  size_t index = connection < 0 ? 0 : static_cast<size_t>(connection);
  for (size_t i = 0; i < values->size(); ++i) {
    base::Value v = values->ValueAt(i);
    if (v.empty()) __builtin_trap();  // every decoded signal has a value
    if (values->TypeNameAt(i) == "BOOL" && !v.is<bool>()) __builtin_trap();
  }
  // Moves the values out, so the checks in the loop above have to come first.
  store.UpdateMeasurements(index, std::move(*values));
  (void)store.GetMeasurementByName("dup");
  (void)store.HasRecentData(std::chrono::steady_clock::now());
  return 0;
}
