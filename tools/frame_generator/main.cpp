// tmx_frame_generator: sends measurement frames for a specification as UDP
// datagrams, one port per connection, at a fixed rate, for a fixed time.
//
//   tmx_frame_generator --spec examples/specifications/measurements.xml
//       [--connections 5] [--host 127.0.0.1] [--port-base 60300]
//       [--rate 10] [--duration 10]
//   tmx_frame_generator --synthetic 300 --write-spec /tmp/spec.xml ...
//
// --rate is frames per second per connection; --duration in seconds. Prints
// "sent <n> frames" at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/vendor/native_xml_document_parser.h"
#include "tools/frame_generator/frame_encoder.h"

int main(int argc, char** argv) {
  std::string specPath, writeSpec, host = "127.0.0.1";
  int synthetic = 0, connections = 5, portBase = 60300;
  double rate = 10, duration = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--spec") specPath = v;
    else if (a == "--synthetic") synthetic = std::stoi(v);
    else if (a == "--write-spec") writeSpec = v;
    else if (a == "--connections") connections = std::stoi(v);
    else if (a == "--host") host = v;
    else if (a == "--port-base") portBase = std::stoi(v);
    else if (a == "--rate") rate = std::stod(v);
    else if (a == "--duration") duration = std::stod(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::string xml;
  if (synthetic > 0) {
    xml = framegen::SyntheticSpecification(synthetic, connections, "1");
  } else {
    std::ifstream in(specPath, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", specPath.c_str());
      return 2;
    }
    xml.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!writeSpec.empty()) std::ofstream(writeSpec, std::ios::binary) << xml;
  std::istringstream in(xml);
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(in);
  if (!config) {
    std::fprintf(stderr, "invalid specification: %s\n", config.error().Text().c_str());
    return 2;
  }
  framegen::FrameEncoder encoder(*config, connections);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<sockaddr_in> targets(static_cast<size_t>(connections));
  for (int c = 0; c < connections; ++c) {
    targets[static_cast<size_t>(c)].sin_family = AF_INET;
    targets[static_cast<size_t>(c)].sin_port = htons(static_cast<uint16_t>(portBase + c));
    if (::inet_pton(AF_INET, host.c_str(), &targets[static_cast<size_t>(c)].sin_addr) != 1) {
      std::fprintf(stderr, "invalid IPv4 address %s\n", host.c_str());
      return 2;
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(duration);
  uint64_t rounds = 0, sent = 0;
  std::vector<uint8_t> frame;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    const auto due = static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * rate);
    while (rounds < due) {
      ++rounds;
      for (int c = 0; c < connections; ++c) {
        encoder.Encode(c, rounds, frame);
        if (::sendto(fd, frame.data(), frame.size(), 0,
                     reinterpret_cast<const sockaddr*>(&targets[static_cast<size_t>(c)]),
                     sizeof(sockaddr_in)) == static_cast<ssize_t>(frame.size())) {
          ++sent;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(fd);
  std::printf("sent %llu frames\n", static_cast<unsigned long long>(sent));
  return 0;
}
