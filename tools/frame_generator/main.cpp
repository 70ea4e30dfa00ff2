// tmx_frame_generator: sends measurement frames for a specification as UDP
// datagrams, one port per connection, at a fixed rate, for a fixed time or
// until SIGINT/SIGTERM. See kUsage for the options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/vendor/native_xml_document_parser.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"
#include "tools/frame_generator/frame_encoder.h"

namespace {

// Goes to standard output for --help and to standard error after an option problem. The defaults
// and ranges are repeated by hand from Options and parseOptions, so a change there has to be made
// here too.
constexpr const char* kUsage = R"(usage: tmx_frame_generator (--spec FILE | --synthetic N) [options]

Sends measurement frames in the vendor's bit layout as UDP datagrams to a
running tmx_orvel, connection i to port PORT_BASE + i.

  --spec FILE          the measurement specification (XML) to encode
  --synthetic N        a made-up specification of N signals per connection
  --write-spec FILE    also write the specification used to FILE
  --enumerations DIR   measurement enumeration files: enum fields only take
                       their declared states, antivalent subfields 1 or 2
  --values MODE        plausible (default): slowly changing values by unit;
                       counter: every signal counts up each frame (load tests)
  --connections N      connections 0 to N-1 (default 5, 1 to 256)
  --host ADDRESS       IPv4 address of the service (default 127.0.0.1)
  --port-base PORT     UDP port of connection 0 (default 60300)
  --rate R             frames per second per connection (default 10, > 0)
  --duration S         seconds to send; 0 until SIGINT/SIGTERM (default 10)
  --help               this text

Prints "sent <n> frames" at the end. Exit status 0, or 2 for a bad option or
an unreadable or invalid specification.
)";

// A volatile sig_atomic_t is a type that a signal handler may write portably.
volatile std::sig_atomic_t gStop = 0;
// Only sets the flag; the sending loop notices it and leaves in the normal way, so the final count
// is still printed.
extern "C" void onSignal(int) { gStop = 1; }

// An empty `spec` and a `synthetic` of 0 mean "not given", which is how parseOptions tells whether
// exactly one was chosen. A `duration` of 0 means no time limit.
struct Options {
  std::string spec, writeSpec, enumerations, host = "127.0.0.1";
  int synthetic = 0, connections = 5, portBase = 60300;
  double rate = 10, duration = 10;
  bool plausible = true;
};

// The whole text must be one decimal number within min and max, both included. For "5x" strtol
// stops at the x, so *end is not the terminator and the text is refused.
std::optional<long> parseInt(const std::string& text, long min, long max) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then returns 0 with `end` at the terminator.
  // errno catches numbers too large for a long, which strtol would otherwise clamp.
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return std::nullopt;
  return v;
}

// Like parseInt, for decimals, with `min` included and no upper limit.
std::optional<double> parseReal(const std::string& text, double min) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan". A NaN would pass `v < min`, since comparisons with it are
  // false, so isfinite has to refuse it.
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < min)
    return std::nullopt;
  return v;
}

// The options, or the text of the first problem.
std::optional<std::string> parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option handled here takes a value; main deals with --help before calling. The test
    // comes before the name is looked at, so an unknown last option is also reported as needing a
    // value.
    if (i + 1 >= argc) return fmt::format("option {} needs a value", a);
    const std::string v = argv[++i];
    auto bad = [&] { return fmt::format("bad value for {}: '{}'", a, v); };
    if (a == "--spec") {
      o.spec = v;
    } else if (a == "--write-spec") {
      o.writeSpec = v;
    } else if (a == "--enumerations") {
      o.enumerations = v;
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--values") {
      if (v != "plausible" && v != "counter") return bad();
      o.plausible = v == "plausible";
    } else if (a == "--synthetic") {
      auto n = parseInt(v, 1, 100000);
      if (!n) return bad();
      o.synthetic = static_cast<int>(*n);
    } else if (a == "--connections") {
      auto n = parseInt(v, 1, 256);
      if (!n) return bad();
      o.connections = static_cast<int>(*n);
    } else if (a == "--port-base") {
      auto n = parseInt(v, 1, 65535);
      if (!n) return bad();
      o.portBase = static_cast<int>(*n);
    } else if (a == "--rate") {
      auto r = parseReal(v, 0);
      // parseReal includes its minimum, but a rate of 0 would never make a round due.
      if (!r || *r == 0) return bad();
      o.rate = *r;
    } else if (a == "--duration") {
      auto d = parseReal(v, 0);
      if (!d) return bad();
      o.duration = *d;
    } else {
      return fmt::format("unknown option {}", a);
    }
  }
  // The two sides are equal both when neither option was given (true, true) and when both were
  // (false, false).
  if (o.spec.empty() == (o.synthetic == 0))
    return std::string("give exactly one of --spec and --synthetic");
  // Checked after the loop, since the two options may come in any order. The last port used is
  // base + connections - 1: 65535 with one connection passes, with two it does not.
  if (o.portBase + o.connections - 1 > 65535)
    return std::string("--port-base + --connections exceeds port 65535");
  return std::nullopt;
}

// Enum fields take their states; antivalent subfields 1 or 2 (a valid pair).
std::optional<std::string> loadChoices(const std::string& dir, framegen::ValueModel& model) {
  std::error_code ec;
  // With an error code the constructor does not throw for a missing directory or a plain file. It
  // gives an end iterator instead, the loop is skipped, and the error is returned below.
  // Subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".yaml" && ext != ".yml")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    auto file = enumeration_files::Parse(in);
    if (!file) return fmt::format("{}: {}", entry.path().string(), file.error().Text());
    for (const auto& field : file->Fields) {
      if (field.Type == "enum") {
        // States are appended, so a field described in two files gets the states of both. The
        // antivalent branch below assigns instead and gives the same pair however often it runs.
        auto& values = model.choices[field.Name];
        for (const auto& state : field.Enum) values.push_back(state.Value);
      } else if (field.Type == "antivalents") {
        for (const auto& sub : field.Fields) model.choices[sub.Name] = {1, 2};
      }
    }
  }
  if (ec) return fmt::format("{}: {}", dir, ec.message());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for among all arguments first, so that help is shown even next to options that would be
  // refused.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options o;
  if (auto err = parseOptions(argc, argv, o)) {
    std::fprintf(stderr, "tmx_frame_generator: %s\n\n%s", err->c_str(), kUsage);
    return 2;
  }
  framegen::ValueModel model{.plausible = o.plausible};
  if (!o.enumerations.empty()) {
    if (auto err = loadChoices(o.enumerations, model)) {
      std::fprintf(stderr, "tmx_frame_generator: --enumerations: %s\n", err->c_str());
      return 2;
    }
  }
  // Both sources end up as XML text. A synthetic specification thus passes through the same parser
  // as a file, and --write-spec can save exactly the text that was used.
  std::string xml;
  if (o.synthetic > 0) {
    xml = framegen::SyntheticSpecification(o.synthetic, o.connections, "1");
  } else {
    std::ifstream in(o.spec, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tmx_frame_generator: cannot read %s\n", o.spec.c_str());
      return 2;
    }
    xml.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Written before parsing, so the text can be looked at even when it turns out to be invalid. The
  // temporary stream is closed at the end of the statement.
  if (!o.writeSpec.empty()) std::ofstream(o.writeSpec, std::ios::binary) << xml;
  std::istringstream in(xml);
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(in);
  if (!config) {
    std::fprintf(stderr, "tmx_frame_generator: invalid specification: %s\n",
                 config.error().Text().c_str());
    return 2;
  }
  // `model` is moved from here and must not be used afterwards.
  framegen::FrameEncoder encoder(*config, o.connections, std::move(model));

  // One destination per connection, indexed by connection number. parseOptions has already made
  // sure that the highest port fits into 16 bits.
  std::vector<sockaddr_in> targets(static_cast<size_t>(o.connections));
  for (int c = 0; c < o.connections; ++c) {
    targets[static_cast<size_t>(c)].sin_family = AF_INET;
    targets[static_cast<size_t>(c)].sin_port = htons(static_cast<uint16_t>(o.portBase + c));
    // inet_pton takes dotted addresses only and looks up no names, so "localhost" is refused. It
    // returns 1 only on success.
    if (::inet_pton(AF_INET, o.host.c_str(), &targets[static_cast<size_t>(c)].sin_addr) != 1) {
      std::fprintf(stderr, "tmx_frame_generator: --host: not an IPv4 address: %s\n",
                   o.host.c_str());
      return 2;
    }
  }
  // One socket serves all connections; each sendto names its destination.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 4 MiB, as room for the burst when several rounds are due at once; the kernel may grant less.
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  using Clock = std::chrono::steady_clock;
  // The steady clock does not jump when the system time is set, so neither the rate nor the end is
  // disturbed.
  const auto start = Clock::now();
  const bool forever = o.duration == 0;
  const auto end = start + std::chrono::duration<double>(o.duration);
  uint64_t rounds = 0, sent = 0;
  std::vector<uint8_t> frame;
  while (gStop == 0) {
    const auto now = Clock::now();
    if (!forever && now >= end) break;
    // Counted from the start rather than from the last round, so that late wake-ups do not add up.
    // At rate 10, after 0.35 s, 3 rounds are due; if only 1 has been sent, the loop below sends
    // rounds 2 and 3 at once. The first round is due after 1/rate seconds, not immediately.
    const auto due =
        static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * o.rate);
    while (rounds < due) {
      // Raised before use, so the first frame is number 1, and all connections share the number of
      // the round.
      ++rounds;
      for (int c = 0; c < o.connections; ++c) {
        encoder.Encode(c, rounds, frame);
        // Only datagrams accepted in full are counted. A failed send is not repeated, and its
        // round still counts as done.
        if (::sendto(fd, frame.data(), frame.size(), 0,
                     reinterpret_cast<const sockaddr*>(&targets[static_cast<size_t>(c)]),
                     sizeof(sockaddr_in)) == static_cast<ssize_t>(frame.size())) {
          ++sent;
        }
      }
    }
    // Pacing only: the next round is due at a fixed time.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(fd);
  // The command test reads this line with sscanf, so its wording has to stay in step with the
  // test.
  std::printf("sent %llu frames\n", static_cast<unsigned long long>(sent));
  return 0;
}
