// FreePort: a loopback port that was free a moment ago, for tests that start
// a server or need a port where nothing listens; FreePortRange: several in a
// row (a broker of a test's own takes several).
//
// The ports lie outside the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), from which the kernel takes the
// source port of every outgoing connection on the machine: a port in there
// can be taken between the choice and the bind by any program that connects
// anywhere. They also lie outside the ports kept for given services
// (ip_local_reserved_ports). The choice is random, so that test processes
// running side by side rarely try the same port, and a port is handed out
// once per process. Another process may still take a port before the test
// binds it.
//
//   const int port = base::testing::FreePort();
//   const int udpBase = base::testing::FreePortRange(5, SOCK_DGRAM);
//
// Thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::testing {

// Binds a socket of `type` to loopback `port` (0: the kernel's pick) and
// returns the port it got, or 0 when the bind failed; the socket is closed.
inline int BindLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

// What the kernel does with local ports: the range it takes source ports of
// outgoing connections from, and the ports it keeps out of that range for
// given services. Ranges are inclusive.
struct LocalPorts {
  static constexpr int kFirstUnprivileged = 1024;
  static constexpr int kLast = 65535;
  // Without a readable range: everything from Linux's default first port up.
  std::pair<int, int> ephemeral{32768, kLast};
  std::vector<std::pair<int, int>> reserved;

  // An unprivileged port outside the ephemeral range and the reserved ports.
  bool Allows(int port) const {
    if (port < kFirstUnprivileged || port > kLast) return false;
    if (port >= ephemeral.first && port <= ephemeral.second) return false;
    return std::none_of(reserved.begin(), reserved.end(),
                        [&](const auto& r) { return port >= r.first && port <= r.second; });
  }
};

namespace internal {

inline bool ParsePort(std::string_view text, int& port) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 0 &&
         port <= LocalPorts::kLast;
}

}  // namespace internal

// `range`: the text of ip_local_port_range ("32768\t60999\n"); `reserved`:
// that of ip_local_reserved_ports ("8080,9000-9010\n", may be empty). A range
// that cannot be read leaves the fallback; a reserved entry that cannot be
// read is left out.
inline LocalPorts ParseLocalPorts(std::string_view range, std::string_view reserved) {
  LocalPorts ports;
  std::istringstream in{std::string(range)};
  int first = 0, last = 0;
  if (in >> first >> last && first > 0 && first <= last && last <= LocalPorts::kLast) {
    ports.ephemeral = {first, last};
  }
  std::string text(reserved);
  std::erase_if(text, [](char c) { return c == '\n' || c == ' ' || c == '\t'; });
  for (std::string_view rest = text; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t dash = entry.find('-');
    int lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      if (internal::ParsePort(entry, lo)) ports.reserved.emplace_back(lo, lo);
    } else if (internal::ParsePort(entry.substr(0, dash), lo) &&
               internal::ParsePort(entry.substr(dash + 1), hi) && lo <= hi) {
      ports.reserved.emplace_back(lo, hi);
    }
  }
  return ports;
}

// Reads the two files from `dir` (another directory: a fake machine).
inline LocalPorts ReadLocalPorts(const std::filesystem::path& dir = "/proc/sys/net/ipv4") {
  auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return ParseLocalPorts(read("ip_local_port_range"), read("ip_local_reserved_ports"));
}

namespace internal {

// The ports this process handed out, and the random source of the choice.
struct PortChoice {
  std::mutex mu;
  std::set<int> given;
  std::mt19937 random{static_cast<std::mt19937::result_type>(
      std::random_device{}() ^ static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()))};
};

inline PortChoice& Choice() {
  static PortChoice choice;
  return choice;
}

}  // namespace internal

// The first of `count` consecutive ports of socket `type` (SOCK_STREAM or
// SOCK_DGRAM) that `ports` allows, that this process has not handed out
// before and that could all be bound a moment ago; 0 when none was found.
inline int FreePortRange(int count, int type = SOCK_STREAM,
                         const LocalPorts& ports = ReadLocalPorts()) {
  if (count < 1) return 0;
  auto& choice = internal::Choice();
  const std::lock_guard lock(choice.mu);
  std::uniform_int_distribution<int> pick(LocalPorts::kFirstUnprivileged,
                                          LocalPorts::kLast - count + 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int first = pick(choice.random);
    bool usable = true;
    for (int p = first; p < first + count && usable; ++p) {
      usable = ports.Allows(p) && !choice.given.contains(p);
    }
    for (int p = first; p < first + count && usable; ++p) usable = BindLoopback(type, p) == p;
    if (!usable) continue;
    for (int p = first; p < first + count; ++p) choice.given.insert(p);
    return first;
  }
  return 0;
}

// TCP by default, UDP with SOCK_DGRAM.
inline int FreePort(int type = SOCK_STREAM) { return FreePortRange(1, type); }

}  // namespace base::testing
