/*
 * Turns the signals of a measurement specification into binary frames with the lowest byte first.
 * The constructor asks the signal decoder for each connection's frame length and signals and keeps
 * both as a layout. Encode walks that layout for a round number n and writes one value per signal,
 * taken from a running counter or from plausibleValue. Nothing random is involved, so the same n
 * gives the same frame. SyntheticSpecification stands apart and writes specification text with a
 * version signal named as Encode expects.
 */
#include "tools/frame_generator/frame_encoder.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

namespace framegen {

namespace {

// Centre and amplitude of the wave a measured quantity follows, by unit.
struct Wave {
  const char* unit;
  double centre;
  double amplitude;
};
// A value swings between centre minus amplitude and centre plus amplitude: km/h from 0 to 160, kN
// from -150 to 150.
constexpr Wave kWaves[] = {
    {"km/h", 80, 80}, {"kN", 0, 150},  {"V", 15000, 400}, {"kPa", 400, 100},
    {"degC", 12, 8},  {"A", 300, 200}, {"%", 50, 50},     {"bar", 5, 1},
};

}  // namespace

FrameEncoder::FrameEncoder(const vendor::Config& config, int64_t connections, ValueModel model)
    : model_(std::move(model)) {
  auto decoder = vendor::NewSignalDecoder(config.Signals.Signal, connections, config.Version);
  // Reading stops at the first character that is no digit: "4.2" gives 4, and text without leading
  // digits gives 0.
  version_ = std::strtoull(config.Version.c_str(), nullptr, 10);
  for (int64_t c = 0; c < static_cast<int64_t>(decoder->ConnectionCount()); ++c) {
    Layout layout;
    layout.length = static_cast<size_t>(decoder->calculatePacketSize(c));
    layout.signals = decoder->Signals()[static_cast<size_t>(c)]->Signals();
    layouts_.push_back(std::move(layout));
  }
}

// connectionId indexes the layouts unchecked and must lie in 0 to connections() - 1.
void FrameEncoder::Encode(int64_t connectionId, uint64_t n, std::vector<uint8_t>& out) const {
  const Layout& layout = layouts_[static_cast<size_t>(connectionId)];
  // Clearing the frame first matters because BOOL signals only set their bit and gaps are not
  // written.
  out.assign(layout.length, 0);
  const std::string versionName = fmt::format("Frame_Version_Header_{}", connectionId);
  for (size_t i = 0; i < layout.signals.size(); ++i) {
    const vendor::Signal& s = layout.signals[i];
    if (s.ByteOffset < 0) continue;
    const auto at = static_cast<size_t>(s.ByteOffset);
    uint64_t value = n + i;
    double real = static_cast<double>(value % 100000) / 10.0;
    if (s.Name == versionName) {
      value = version_;
    } else if (model_.plausible) {
      real = plausibleValue(s, i, n);
      // The step through a signed integer keeps negative values in two's complement: -150 in a
      // two-byte field becomes FF6A. Converting a negative double straight to unsigned is
      // undefined.
      value = static_cast<uint64_t>(static_cast<int64_t>(std::llround(real)));
    }
    // Bytes beyond the frame's end are dropped.
    auto put = [&](uint64_t v, size_t width) {
      for (size_t b = 0; b < width && at + b < out.size(); ++b)
        out[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    const std::string& t = s.IECType;
    if (t == "BOOL") {
      if (at < out.size() && s.BitOffset >= 0 && s.BitOffset < 8 && (value & 1)) {
        out[at] = static_cast<uint8_t>(out[at] | (1u << s.BitOffset));
      }
    } else if (t == "USINT" || t == "BYTE" || t == "SINT") {
      put(value, 1);
    } else if (t == "WORD" || t == "UINT" || t == "INT") {
      put(value, 2);
    } else if (t == "REAL") {
      float f = static_cast<float>(real);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put(bits, 4);
    } else {
      put(value, 4);
    }
  }
}

double FrameEncoder::plausibleValue(const vendor::Signal& s, size_t index, uint64_t n) const {
  const auto i = static_cast<uint64_t>(index);
  // Listed choices win over type and unit. The value moves on every 50 rounds, shifted by the
  // index.
  if (auto it = model_.choices.find(s.Name); it != model_.choices.end() && !it->second.empty()) {
    const auto& values = it->second;
    return static_cast<double>(values[(n / 50 + i) % values.size()]);
  }
  if (s.IECType == "BOOL") return static_cast<double>((n / (30 + 7 * i) + i) % 2);
  for (const Wave& w : kWaves) {
    if (s.Unit == w.unit) {
      // The index lengthens the period, so signals of one unit drift apart. At index 0, km/h peaks
      // at 160 in round 75.
      const double period = 300.0 + 37.0 * static_cast<double>(i);
      return w.centre +
             w.amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(n) / period);
    }
  }
  // Totals rise slowly from a plausible start; a date stays fixed.
  // Whole steps: the totals rise once every few frames.
  const auto steps = n / (5 + i % 7);
  // At index 1 the total starts at 60000 and rises every 6 rounds, reaching 60010 at round 60.
  if (s.Unit == "kWh")
    return 120000.0 / static_cast<double>(1 + i % 3) + static_cast<double>(steps);
  if (s.IECType == "TIME") return 3600000.0 + static_cast<double>(n * 100);
  if (s.IECType == "DATE_AND_TIME") return 1709799330.0;
  const auto twentieths = n / 20;
  return static_cast<double>(twentieths);
}

std::string SyntheticSpecification(int signalsPerConnection, int connections,
                                   const std::string& version) {
  static constexpr const char* kTypes[] = {"WORD", "DWORD", "REAL",  "BOOL",
                                           "BYTE", "INT",   "UDINT", "SINT"};
  // Runs parallel to kTypes, so both must change together.
  static constexpr int kBits[] = {16, 32, 32, 1, 8, 16, 32, 8};
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config name=\"synthetic\" "
      "version=\"{}\">\n<Signals>\n",
      version);
  int id = 0;
  for (int c = 0; c < connections; ++c) {
    xml += fmt::format(
        "<Signal signalid=\"{}\" name=\"Frame_Version_Header_{}\" conid=\"{}\" byteoffset=\"0\" "
        "bitoffset=\"0\" bitanzahl=\"16\" iectype=\"WORD\"/>\n",
        ++id, c, c);
    for (int i = 1; i < signalsPerConnection; ++i) {
      // Signal 9 gets type 1, DWORD, at byte 36. No type is wider than its 4-byte slot, so signals
      // cannot overlap.
      const int t = i % 8;
      xml += fmt::format(
          "<Signal signalid=\"{}\" name=\"C{}_Signal_{}\" conid=\"{}\" byteoffset=\"{}\" "
          "bitoffset=\"{}\" "
          "bitanzahl=\"{}\" iectype=\"{}\"/>\n",
          ++id, c, i, c, 4 * i, i % 8, kBits[t], kTypes[t]);
    }
  }
  return xml + "</Signals>\n</Config>\n";
}

}  // namespace framegen
