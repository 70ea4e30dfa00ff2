// StartServer: serves an HTTP handler on a thread group of its own and hands
// back the operation that shuts it down gracefully.
//
// HTTP/1.1 with keep-alive and pipelining (answered in order). I/O threads
// read, run each complete request's handler and write the answer. Handlers
// may block: when every I/O thread has been held by one handler for
// blockedHandlerCheck, another I/O thread is started (at most maxThreads in
// all), so other connections go on being served. Limits: the request line and headers
// must arrive within the header deadline (10 s) and fit in
// maxHeaderBytes (431 otherwise); bodies larger than maxBodyBytes, chunked
// or not, are answered 413; malformed requests 400; every such answer
// closes the connection. A header or body that does not arrive within its
// deadline (headerTimeout, bodyTimeout) and an idle keep-alive connection
// (idleTimeout) are closed without an answer. The header deadline runs from
// the accept for a connection's first request and from the first byte for
// later ones.
//
// Shutdown: stops accepting, closes idle connections, requests the stop of
// every running handler's Request::stop (handlers blocked on it return and
// answer 503), lets running requests finish within shutdownLimit (10 s),
// then closes what is left. The serving task ends once every I/O and handler
// thread has been joined.
//
// The shutdown operation may be called from any thread, more than once
// (later calls only log). StartServer itself never fails: binding happens in
// the serving task, which logs a failure and ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "libs/async/http.h"
#include "libs/base/error.h"
#include "libs/base/stop_scope.h"

namespace async {

inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;  // 16 MiB

// The reason serving ended after a graceful shutdown.
extern const base::Error ErrServerClosed;

struct ServerOptions {
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::size_t maxHeaderBytes = 16u << 10;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds shutdownLimit{10'000};
  int ioThreads = 1;    // I/O threads started with the server
  int maxThreads = 32;  // I/O threads at most, counting those held by handlers
  std::chrono::milliseconds blockedHandlerCheck{5};
  // Called from the serving task once the socket listens, with the bound
  // port (useful with port 0).
  std::function<void(int port)> onListening;
};

using ShutdownFunc = std::function<void()>;

// Listens on "host:port" (empty host: all interfaces) and serves `handler`
// in a task of `group` until the returned shutdown operation runs.
ShutdownFunc StartServer(base::TaskGroup& group, std::string_view host, int port, Handler handler,
                         std::size_t maxBodyBytes = kDefaultMaxBodyBytes);
ShutdownFunc StartServerWithOptions(base::TaskGroup& group, std::string_view host, int port,
                                    Handler handler, ServerOptions options);

}  // namespace async
