// Socket: the TCP socket under one AMQP connection and its readiness: the
// non-blocking dial, waits for readable or writable data that a wake-up
// (an eventfd) can end early, and the copying of bytes between the socket
// and Proton's connection driver.
//
// Wake is safe from any thread. The other operations run under the owner's
// lock of the connection (io_ of ClientEngine), except Wait, which the
// reader holding the turn calls without it; the descriptor stays open until
// the Socket is destroyed, so a Wait in progress never sees it reused.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include <proton/io/connection_driver.hpp>

#include "libs/base/error.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/resolver.h"

namespace kxamqp {

struct Endpoint {
  std::string host;
  std::string port;
  bool tls = false;
};

// amqp[s]://host[:port]; the ports default to 5672 and 5671.
base::Result<Endpoint> ParseEndpoint(const std::string& url);

class Socket {
 public:
  // Wait and Dial poll on real steady time (base::RealClock).
  using Clock = std::chrono::steady_clock;

  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Creates the wake-up descriptor; before anything else.
  base::Status Init();
  // Resolves (through `resolver`, or getaddrinfo in this thread when none)
  // and connects within `ctx`; a stop of `ctx` wakes it.
  base::Status Dial(const CallContext& ctx, const Endpoint& endpoint, Resolver* resolver);

  bool open() const { return fd_ >= 0; }
  // Ends Waits in progress (from any thread).
  void Wake();

  struct Ready {
    bool input = false;  // readable, or the peer closed or failed
  };
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT), a
  // wake-up, or the earlier of `deadline` and `tick`.
  Ready Wait(short events, std::optional<Clock::time_point> deadline,
             std::optional<Clock::time_point> tick);

  // Writes what the driver has, as far as the socket takes it.
  void WriteFrom(proton::io::connection_driver& driver);
  // Reads what the socket has into the driver.
  void ReadInto(proton::io::connection_driver& driver);

  // Ends both directions: readers see the end at once. The descriptor
  // itself is closed with the Socket.
  void Shutdown();

 private:
  void drainWake(const pollfd& p);
  static int pollTimeout(std::optional<Clock::time_point> deadline,
                         std::optional<Clock::time_point> other);

  int fd_ = -1;
  int wakeFd_ = -1;
};

}  // namespace kxamqp
