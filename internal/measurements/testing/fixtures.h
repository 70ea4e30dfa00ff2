// Test helpers of the measurement pipeline, for its own tests and for the
// tests and benchmarks that drive it from outside: a small measurement
// specification and frames for it, free UDP ports, a datagram sender and
// enumeration files from YAML text. The AMQP connection fake is
// kxamqp::testing::FakeConnection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/vendor/native_xml_document_parser.h"
#include "internal/vendor/signal_decoder.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace measurements::testing {

// Three connections. Connection 0 (10 bytes): version WORD@0, Speed UINT@2,
// CabActive BOOL@4.0, DoorLeft BOOL@4.1, Mode BYTE@5, Temp REAL@6.
// Connection 1 (4 bytes): version WORD@0, Pressure INT@2. Connection 2
// (6 bytes): version WORD@0, Counter UDINT@2.
inline std::string SpecificationXml(const std::string& version, bool withVersion1 = true) {
  // The version is pasted into the attribute without escaping, so it must hold no quote, ampersand
  // or "<".
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config name=\"test\" version=\"" +
                    version + "\" datum=\"2024-01-01\">\n<Signals>\n";
  // Appends one Signal element. Byte and bit offsets count from the start of the connection's
  // frame and must agree with what Frame0, Frame1 and Frame2 write: DoorLeft at byte 4, bit 1,
  // width 1 is the mask 2 in Frame0::Bytes.
  auto sig = [&](int id, const std::string& name, int con, int byte, int bit, int bits,
                 const std::string& type) {
    xml += "<Signal signalid=\"" + std::to_string(id) + "\" name=\"" + name + "\" conid=\"" +
           std::to_string(con) + "\" byteoffset=\"" + std::to_string(byte) + "\" bitoffset=\"" +
           std::to_string(bit) + "\" bitanzahl=\"" + std::to_string(bits) + "\" iectype=\"" + type +
           "\"/>\n";
  };
  sig(1, "Frame_Version_Header_0", 0, 0, 0, 16, "WORD");
  sig(2, "Speed", 0, 2, 0, 16, "UINT");
  sig(3, "CabActive", 0, 4, 0, 1, "BOOL");
  sig(4, "DoorLeft", 0, 4, 1, 1, "BOOL");
  sig(5, "Mode", 0, 5, 0, 8, "BYTE");
  sig(6, "Temp", 0, 6, 0, 32, "REAL");
  // Both branches describe the same id, place, width and type; only the name differs. With false,
  // connection 1 has no signal named like the version headers of the other two, while Pressure
  // keeps its offset.
  if (withVersion1) sig(7, "Frame_Version_Header_1", 1, 0, 0, 16, "WORD");
  else sig(7, "Spare_1", 1, 0, 0, 16, "WORD");
  sig(8, "Pressure", 1, 2, 0, 16, "INT");
  sig(9, "Frame_Version_Header_2", 2, 0, 0, 16, "WORD");
  sig(10, "Counter", 2, 2, 0, 32, "UDINT");
  xml += "</Signals>\n</Config>\n";
  return xml;
}

// Runs the generated XML through the real parser, so tests decode with the same signal list a
// configuration file would give. The connections argument is independent of the XML, which
// describes ids 0 to 2 whatever is passed.
inline std::shared_ptr<const vendor::SignalDecoder> Decoder(const std::string& version,
                                                            bool withVersion1 = true,
                                                            int64_t connections = 3) {
  std::istringstream in(SpecificationXml(version, withVersion1));
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(in);
  return vendor::NewSignalDecoder(config.value().Signals.Signal, connections, config->Version);
}

// Writes the low width bytes of value, least significant first: 0x0102 with width 2 becomes 02 01.
// The frame must already hold at + width bytes, since nothing grows it, and width may be at most
// 8.
inline void PutLE(std::vector<uint8_t>& frame, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) frame[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Values for one frame of connection 0, encoded only when Bytes is called. The default version 7
// matches specification_version in kEnumerationYaml.
struct Frame0 {
  uint16_t version = 7;
  uint16_t speed = 0;
  bool cabActive = false;
  bool doorLeft = false;
  uint8_t mode = 0;
  float temp = 0;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f(10);
    PutLE(f, 0, version, 2);
    PutLE(f, 2, speed, 2);
    // CabActive is bit 0 and DoorLeft bit 1, so both set give 3; the other six bits stay zero.
    f[4] = static_cast<uint8_t>((cabActive ? 1 : 0) | (doorLeft ? 2 : 0));
    f[5] = mode;
    uint32_t bits;
    // Copies the bit pattern of the float, where a cast would convert its value. 1.5 is 0x3FC00000
    // and goes out as 00 00 C0 3F.
    std::memcpy(&bits, &temp, 4);
    PutLE(f, 6, bits, 4);
    return f;
  }
};

// A negative pressure travels as its two's complement pattern: -2 is written as FE FF.
inline std::vector<uint8_t> Frame1(uint16_t version, int16_t pressure) {
  std::vector<uint8_t> f(4);
  PutLE(f, 0, version, 2);
  PutLE(f, 2, static_cast<uint16_t>(pressure), 2);
  return f;
}

// The counter fills bytes 2 to 5, so 258 is written as 02 01 00 00.
inline std::vector<uint8_t> Frame2(uint16_t version, uint32_t counter) {
  std::vector<uint8_t> f(6);
  PutLE(f, 0, version, 2);
  PutLE(f, 2, counter, 4);
  return f;
}

// A base port whose `count` consecutive UDP ports are free right now.
inline int FreeUdpPortBase(int count) {
  // Each attempt lets the kernel choose a port, then tests whether the ports following it are free
  // as well.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    // The port stays zero, which makes bind pick a free one; getsockname then reads back which it
    // was.
    a.sin_family = AF_INET;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(probe);
      continue;
    }
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    int base = ntohs(a.sin_port);
    // Keeps the whole range inside the valid port numbers. For count 3 the highest base accepted
    // is 65532, and 65533 leads to another attempt.
    if (base + count > 65535) continue;
    bool free = true;
    // The sockets stay open until the whole range has been tried, and the one whose bind failed is
    // in the list too, so the loop below closes them all.
    std::vector<int> fds;
    for (int i = 0; i < count && free; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_port = htons(static_cast<uint16_t>(base + i));
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    if (free) return base;
  }
  // Zero means that no attempt found a free range; callers check for it before using the base.
  return 0;
}

// Sends datagrams to 127.0.0.1.
class UdpSender {
 public:
  UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSender() { ::close(fd_); }
  // The object owns its descriptor, and a copy would close it a second time.
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  bool Send(int port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True means the kernel took the whole datagram, not that a listener received it.
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
};

// An enumeration file from YAML text (aborts the test binary if it is invalid).
inline enumeration_files::EnumerationPtr Enumeration(const std::string& yaml) {
  // The opener ignores the path it is given and serves the captured text, so "test.yaml" names no
  // file on disk.
  enumeration_files::EnumerationFilesReader reader(
      [yaml](const std::string&) -> base::Result<std::unique_ptr<std::istream>> {
        return std::make_unique<std::istringstream>(yaml);
      });
  auto file = reader.readFile("test.yaml");
  if (!file) {
    fprintf(stderr, "invalid test enumeration: %s\n", file.error().Text().c_str());
    abort();
  }
  return std::make_shared<const enumeration_files::EnumerationV1>(std::move(*file));
}

// Fields for every value of the test specification, two bitfields included.
inline constexpr const char* kEnumerationYaml = R"(version: 1.0.0
header:
  identifier: test-measurements
  rollingstock: ORVEL
  version: "3"
metadata:
  specification_version: "7"
fields:
  - name: Speed
    type: ushort
  - name: Temp
    type: float
  - name: Mode
    type: enum
  - name: Pressure
    type: short
  - name: Counter
    type: uint
  - name: Missing
    type: ushort
  - type: booleans
    fields:
      - name: CabActive
        type: boolean
      - name: DoorLeft
        type: boolean
  - name: Frame_Version_Header_0
    type: ushort
)";

}  // namespace measurements::testing
