// FreePort: a loopback port that was free a moment ago (the kernel's pick for
// port 0), for tests that start a server or need a port where nothing
// listens; FreePortRange: several in a row. Another process may take a port
// before the test binds it; tests that run side by side rely on the kernel
// handing out different ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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

// TCP by default, UDP with SOCK_DGRAM.
inline int FreePort(int type = SOCK_STREAM) { return BindLoopback(type, 0); }

// The first of `count` consecutive TCP ports that were all free a moment ago
// (a broker of a test's own takes several), 0 when none was found.
inline int FreePortRange(int count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = FreePort();
    if (first <= 0 || first + count > 65535) continue;
    bool free = true;
    for (int p = first; p < first + count && free; ++p) free = BindLoopback(SOCK_STREAM, p) == p;
    if (free) return first;
  }
  return 0;
}

}  // namespace base::testing
