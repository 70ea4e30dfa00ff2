// The frame generator: plausible frames decode to values inside the ranges
// a reader expects (enum states, antivalent pairs, waves around their unit's
// centre), and the command line refuses what it cannot use.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/vendor/native_xml_document_parser.h"
#include "internal/vendor/signal_decoder.h"
#include "tools/frame_generator/frame_encoder.h"

namespace {

vendor::Config exampleSpecification() {
  std::ifstream in(TMX_SOURCE_DIR "/examples/specifications/measurements.xml", std::ios::binary);
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(in);
  EXPECT_TRUE(config.has_value());
  return *config;
}

TEST(FrameEncoderTest, PlausibleValuesStayInTheirRanges) {
  const vendor::Config config = exampleSpecification();
  framegen::ValueModel model{
      .plausible = true,
      .choices = {{"TrainMode", {0, 1, 2}}, {"BrakeStateA", {1, 2}}, {"BrakeStateB", {1, 2}}}};
  const framegen::FrameEncoder encoder(config, 5, model);
  auto decoder = vendor::NewSignalDecoder(config.Signals.Signal, 5, config.Version);
  std::set<double> modes, speeds;
  std::vector<uint8_t> frame;
  for (uint64_t n = 1; n <= 600; ++n) {
    for (int64_t c = 0; c < 2; ++c) {
      encoder.Encode(c, n, frame);
      auto values = decoder->Decode(c, frame, frame.size());
      ASSERT_TRUE(values.has_value()) << values.error().Text();
      for (size_t i = 0; i < values->size(); ++i) {
        const std::string name(values->NameAt(i));
        const base::Value v = values->ValueAt(i);
        if (name == "TrainMode") {
          modes.insert(static_cast<double>(v.as<uint8_t>()));
        } else if (name == "BrakeStateA" || name == "BrakeStateB") {
          const auto s = v.as<uint8_t>();
          EXPECT_TRUE(s == 1 || s == 2) << name << "=" << int(s);
        } else if (name == "Speed") {
          const auto s = v.as<uint16_t>();
          EXPECT_LE(s, 160) << "km/h";
          speeds.insert(s);
        } else if (name == "TractionEffort") {
          EXPECT_LE(std::abs(v.as<int16_t>()), 150) << "kN";
        } else if (name == "LineVoltage") {
          EXPECT_NEAR(v.as<float>(), 15000.0f, 400.5f) << "V";
        }
      }
    }
  }
  EXPECT_EQ(modes, (std::set<double>{0, 1, 2})) << "every state shows up, none beyond";
  EXPECT_GT(speeds.size(), 50u) << "the values change";
}

TEST(FrameEncoderTest, CounterModeKeepsCountingEverySignal) {
  const vendor::Config config = exampleSpecification();
  const framegen::FrameEncoder encoder(config, 5);
  std::vector<uint8_t> a, b;
  encoder.Encode(0, 1, a);
  encoder.Encode(0, 2, b);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
}

int run(const std::string& args, std::string* output = nullptr) {
  const std::string cmd = std::string(TMX_FRAME_GENERATOR) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FrameGeneratorCommandTest, RefusesBadOptions) {
  const std::string specArg =
      std::string("--spec ") + TMX_SOURCE_DIR "/examples/specifications/measurements.xml";
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {specArg + " --rate", "option --rate needs a value"},
      {specArg + " --rate 0", "bad value for --rate: '0'"},
      {specArg + " --rate ten", "bad value for --rate: 'ten'"},
      {specArg + " --duration -1", "bad value for --duration: '-1'"},
      {specArg + " --connections 0", "bad value for --connections: '0'"},
      {specArg + " --connections 5x", "bad value for --connections: '5x'"},
      {specArg + " --port-base 70000", "bad value for --port-base: '70000'"},
      {specArg + " --port-base 65535", "--port-base + --connections exceeds port 65535"},
      {specArg + " --values random", "bad value for --values: 'random'"},
      {specArg + " --frobnicate 1", "unknown option --frobnicate"},
      {"", "give exactly one of --spec and --synthetic"},
      {specArg + " --synthetic 10", "give exactly one of --spec and --synthetic"},
      {"--spec /nonexistent.xml", "cannot read /nonexistent.xml"},
      {specArg + " --host localhost --duration 0.01", "--host: not an IPv4 address: localhost"},
      {specArg + " --enumerations /nonexistent", "--enumerations: /nonexistent"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, &out), 2) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
  }
}

TEST(FrameGeneratorCommandTest, HelpAndAShortRun) {
  std::string out;
  EXPECT_EQ(run("--help", &out), 0);
  EXPECT_NE(out.find("--enumerations DIR"), std::string::npos);
  const std::string args = std::string("--spec ") +
                           TMX_SOURCE_DIR "/examples/specifications/measurements.xml" +
                           " --enumerations " TMX_SOURCE_DIR "/examples/enumerations" +
                           " --port-base 9 --rate 100 --duration 0.1";
  EXPECT_EQ(run(args, &out), 0) << out;
  EXPECT_NE(out.find("sent "), std::string::npos) << out;
}

}  // namespace
