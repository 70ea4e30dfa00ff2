// TcpProxy: forwards loopback TCP connections to a target port and can
// freeze them: while frozen nothing is forwarded in either direction, as
// with a broker or network that stopped answering without closing the
// connection. It can also drop its connections and refuse new ones, as with
// a broker that went away, and shape the link like a slow network: a
// one-way delay (half the round trip each way) and a rate cap per direction
// (a token bucket), both changeable while it runs. Unshaped, bytes go on as
// soon as they are read. Shaping keeps the byte order of each direction; a
// direction waiting for its time never holds up the other direction or
// another connection. It forwards at most 256 connections at once; the
// destructor stops it and closes them all. One thread of its own; every
// method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "libs/base/error.h"

namespace tmxtest {

// The link between the two sides of the proxy.
struct LinkShape {
  // Added to every round trip: each direction delays its bytes by half.
  std::chrono::microseconds roundTrip{0};
  // Bytes per second in each direction; 0 = unbounded.
  int64_t bytesPerSecond = 0;
};

struct TcpProxyOptions {
  int targetPort = 0;  // forwards to 127.0.0.1:targetPort
  int listenPort = 0;  // 0: an ephemeral loopback port
  LinkShape link;
};

class TcpProxy {
 public:
  // Bytes a rate-capped direction may send at once after it was idle (the
  // depth of its token bucket).
  static constexpr int64_t kBurstBytes = 1500;

  static base::Result<std::unique_ptr<TcpProxy>> Start(TcpProxyOptions options);
  // Listens on an ephemeral loopback port and forwards to 127.0.0.1:target.
  static base::Result<std::unique_ptr<TcpProxy>> Start(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void Freeze(bool frozen);
  // Closes every forwarded connection (new ones are taken as before).
  void Drop();
  // While refusing, a new connection is closed as soon as it is accepted.
  void Refuse(bool refusing);
  // Applies to the bytes read from now on, on every connection.
  void SetLink(LinkShape link);
  // Bytes forwarded so far over all connections, client to target (up) and
  // back (down).
  struct Traffic {
    int64_t up = 0;
    int64_t down = 0;
  };
  Traffic traffic() const { return {bytesUp_.load(), bytesDown_.load()}; }

 private:
  TcpProxy() = default;
  void run(std::stop_token stop);
  void wake();

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that wakes the poll loop
  int port_ = 0;
  int targetPort_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> drops_{0};
  std::atomic<int64_t> roundTripMicros_{0};
  std::atomic<int64_t> bytesPerSecond_{0};
  std::atomic<int64_t> bytesUp_{0};
  std::atomic<int64_t> bytesDown_{0};
  std::jthread thread_;
};

}  // namespace tmxtest
