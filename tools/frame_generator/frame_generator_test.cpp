// The frame generator: plausible frames decode to values inside the ranges
// a reader expects (enum states, antivalent pairs, waves around their unit's
// centre), and the command line refuses what it cannot use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/vendor/native_xml_document_parser.h"
#include "internal/vendor/signal_decoder.h"
#include "libs/base/testing/free_port.h"
#include "tools/frame_generator/frame_encoder.h"

namespace {

namespace fs = std::filesystem;

// TMX_SOURCE_DIR has to be a string literal macro, because the path is joined to it by literal
// concatenation at compile time.
vendor::Config exampleSpecification() {
  std::ifstream in(TMX_SOURCE_DIR "/examples/specifications/measurements.xml", std::ios::binary);
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(in);
  EXPECT_TRUE(config.has_value());
  return *config;
}

TEST(FrameEncoderTest, PlausibleValuesStayInTheirRanges) {
  const vendor::Config config = exampleSpecification();
  // The choices are written out by hand here, so this test does not depend on the enumeration
  // files that main.cpp reads.
  framegen::ValueModel model{
      .plausible = true,
      .choices = {{"TrainMode", {0, 1, 2}}, {"BrakeStateA", {1, 2}}, {"BrakeStateB", {1, 2}}}};
  // Encoder and decoder are built from the same specification and for the same five connections; a
  // difference in either would make them disagree on the frame layout. The loop below uses
  // connections 0 and 1 of the five.
  const framegen::FrameEncoder encoder(config, 5, model);
  auto decoder = vendor::NewSignalDecoder(config.Signals.Signal, 5, config.Version);
  // Both sets collect over all rounds and both connections and are judged only after the loop.
  std::set<double> modes, speeds;
  std::vector<uint8_t> frame;
  // Rounds start at 1, as they do in the generator's own sending loop.
  for (uint64_t n = 1; n <= 600; ++n) {
    for (int64_t c = 0; c < 2; ++c) {
      encoder.Encode(c, n, frame);
      auto values = decoder->Decode(c, frame, frame.size());
      // An ASSERT, not an EXPECT: the loop below reads the values, and a failed decode has none.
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
          // The type is unsigned, so the upper limit is enough. A value that slipped below zero
          // would wrap to something near 65535 and fail here too.
          EXPECT_LE(s, 160) << "km/h";
          speeds.insert(s);
        } else if (name == "TractionEffort") {
          // The effort is signed; std::abs works on the value promoted to int, so even -32768 has
          // a proper magnitude.
          EXPECT_LE(std::abs(v.as<int16_t>()), 150) << "kN";
        } else if (name == "LineVoltage") {
          // Accepts 14599.5 to 15400.5.
          EXPECT_NEAR(v.as<float>(), 15000.0f, 400.5f) << "V";
        }
      }
    }
  }
  EXPECT_EQ(modes, (std::set<double>{0, 1, 2})) << "every state shows up, none beyond";
  // With whole numbers from 0 to 160 there are at most 161 different speeds, and at least 51 of
  // them have to turn up in the 600 rounds.
  EXPECT_GT(speeds.size(), 50u) << "the values change";
}

TEST(FrameEncoderTest, CounterModeKeepsCountingEverySignal) {
  const vendor::Config config = exampleSpecification();
  // No model is passed, so the encoder runs with its default one.
  const framegen::FrameEncoder encoder(config, 5);
  std::vector<uint8_t> a, b;
  encoder.Encode(0, 1, a);
  encoder.Encode(0, 2, b);
  EXPECT_EQ(a.size(), b.size());
  // Whole frames are compared: two successive rounds have the same length but must differ in
  // content.
  EXPECT_NE(a, b);
}

// Runs the generator through the shell with `args` pasted in unquoted, so spaces separate
// arguments. Standard error is folded into the output because the generator prints its refusals
// there. A process that did not exit by itself gives -1, which matches neither of the expected
// statuses 0 and 2.
int run(const std::string& args, std::string* output = nullptr) {
  const std::string cmd = std::string(TMX_FRAME_GENERATOR) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the process to end, so a caller knows that the generator has finished sending once
  // this function returns.
  const int status = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command tests run in a directory of their own; every run names its
// destination (a port of the test's own on loopback), so that no frame goes
// to a service listening on the default ports.
class FrameGeneratorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("frame_generator_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left behind by an earlier process with the same id would otherwise bring its
    // files into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A UDP socket on loopback, bound to a port the kernel picked: the
  // destination of a run; its port in `port`.
  static int BindUdp(int& port) {
    // The caller owns the returned descriptor and closes it; -1 means failure. SOCK_CLOEXEC keeps
    // the generator started by run() from inheriting the socket.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The braces zero the port as well, and binding to port 0 is what asks the kernel to pick a
    // free one. getsockname then reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
  }

  fs::path dir_;
};

TEST_F(FrameGeneratorCommandTest, RefusesBadOptions) {
  const std::string specArg =
      std::string("--spec ") + TMX_SOURCE_DIR "/examples/specifications/measurements.xml";
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // run looks at it.
  std::ofstream(dir_ / "plainfile") << "x";
  // Never created: it serves as a missing directory and, with ".xml" added, as a missing
  // specification.
  const std::string missing = (dir_ / "missing").string();
  const std::string plainfile = (dir_ / "plainfile").string();
  struct Case {
    std::string args;
    std::string message;
  };
  // Each case follows the destination options on the command line, and a later option replaces an
  // earlier one. So "--connections 2" overrides the destination's 1, and the last port becomes
  // 65535 + 2 - 1 = 65536, one too high.
  const std::vector<Case> cases = {
      {specArg + " --rate", "option --rate needs a value"},
      {specArg + " --rate 0", "bad value for --rate: '0'"},
      {specArg + " --rate ten", "bad value for --rate: 'ten'"},
      {specArg + " --duration -1", "bad value for --duration: '-1'"},
      {specArg + " --connections 0", "bad value for --connections: '0'"},
      {specArg + " --connections 5x", "bad value for --connections: '5x'"},
      {specArg + " --port-base 70000", "bad value for --port-base: '70000'"},
      {specArg + " --port-base 65535 --connections 2",
       "--port-base + --connections exceeds port 65535"},
      {specArg + " --values random", "bad value for --values: 'random'"},
      {specArg + " --frobnicate 1", "unknown option --frobnicate"},
      {"", "give exactly one of --spec and --synthetic"},
      {specArg + " --synthetic 10", "give exactly one of --spec and --synthetic"},
      {"--spec " + missing + ".xml", "cannot read " + missing + ".xml"},
      {specArg + " --host localhost --duration 0.01", "--host: not an IPv4 address: localhost"},
      {specArg + " --enumerations " + missing, "--enumerations: " + missing},
      {specArg + " --enumerations " + plainfile, "--enumerations: " + plainfile},
  };
  // Should a case get past its problem, its frames go to a port of its own.
  const std::string destination = "--host 127.0.0.1 --connections 1 --port-base " +
                                  std::to_string(base::testing::FreePort(SOCK_DGRAM)) + " ";
  for (const Case& c : cases) {
    std::string out;
    // Every refusal exits with 2, so only the message shows that the run was refused for the
    // intended reason.
    EXPECT_EQ(run(destination + c.args, &out), 2) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
  }
}

TEST_F(FrameGeneratorCommandTest, HelpAndAShortRun) {
  std::string out;
  EXPECT_EQ(run("--help", &out), 0);
  EXPECT_NE(out.find("--enumerations DIR"), std::string::npos);
  int port = 0;
  // Bound before the run starts, so that the frames queue up in the socket until they are read
  // below.
  const int receiver = BindUdp(port);
  ASSERT_GE(receiver, 0);
  const std::string args = std::string("--spec ") +
                           TMX_SOURCE_DIR "/examples/specifications/measurements.xml" +
                           " --enumerations " TMX_SOURCE_DIR "/examples/enumerations" +
                           " --host 127.0.0.1 --connections 1 --port-base " + std::to_string(port) +
                           " --rate 100 --duration 0.1";
  // At 100 rounds per second the tenth falls due at 0.1 s, when sending stops, so about nine
  // frames go out.
  EXPECT_EQ(run(args, &out), 0) << out;
  // Every frame it counts is waiting at the test's own port.
  unsigned long long sent = 0;
  // Searches from the end, because the count is the last thing the generator prints.
  const size_t line = out.rfind("sent ");
  ASSERT_NE(line, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + line, "sent %llu frames", &sent), 1) << out;
  EXPECT_GT(sent, 0u) << out;
  // The generator has already exited, so the loop need not wait: MSG_DONTWAIT makes recv fail on
  // an empty queue, and that ends it.
  unsigned long long received = 0;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so any frame fits.
  char frame[65536];
  while (::recv(receiver, frame, sizeof frame, MSG_DONTWAIT) > 0) ++received;
  ::close(receiver);
  EXPECT_EQ(received, sent) << out;
}

}  // namespace
