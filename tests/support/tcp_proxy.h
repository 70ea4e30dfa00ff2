// TcpProxy: forwards loopback TCP connections to a target port and can
// freeze them: while frozen nothing is forwarded in either direction, as
// with a broker or network that stopped answering without closing the
// connection. It can also drop its connections and refuse new ones, as with
// a broker that went away. It forwards at most 256 connections at once; the
// destructor stops it and closes them all. One thread of its own; every method is
// thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "libs/base/error.h"

namespace tmxtest {

class TcpProxy {
 public:
  // Listens on an ephemeral loopback port and forwards to 127.0.0.1:target.
  static base::Result<std::unique_ptr<TcpProxy>> Start(int targetPort);
  ~TcpProxy();

  int port() const { return port_; }
  void Freeze(bool frozen);
  // Closes every forwarded connection (new ones are taken as before).
  void Drop();
  // While refusing, a new connection is closed as soon as it is accepted.
  void Refuse(bool refusing);

 private:
  TcpProxy() = default;
  void run(std::stop_token stop);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that wakes the poll loop
  int port_ = 0;
  int targetPort_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> drops_{0};
  std::jthread thread_;
};

}  // namespace tmxtest
