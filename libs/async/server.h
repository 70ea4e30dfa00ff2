// StartServer: serves an HTTP handler in a task of the caller's stop scope
// and hands back the operation that shuts it down gracefully.
//
// HTTP/1.1 with keep-alive and pipelining (answered in order). I/O threads
// read, run each complete request's handler and write the answer. Requests
// that `blocking` selects (those that may wait on a slow peer) run on a
// bounded worker pool of their own instead, so that they never hold the I/O
// threads that serve the rest (health); when the pool already holds
// blockingPool.maxPending of them, a new one is answered 503 with
// Retry-After at once. Other handlers may block too: when every I/O thread has been held by one
// handler for blockedHandlerCheck, another I/O thread is started (at most
// maxThreads in all), so other connections go on being served. Framing is
// strict: a request with a Transfer-Encoding other than "chunked" alone,
// with both Transfer-Encoding and Content-Length, or with differing
// Content-Length values is answered 400. Limits: the request line and headers
// must arrive within the header deadline (10 s) and fit in
// maxHeaderBytes (431 otherwise); bodies larger than maxBodyBytes, chunked
// or not, are answered 413; malformed requests 400; every such answer
// closes the connection. A header or body that does not arrive within its
// deadline (headerTimeout, bodyTimeout) and an idle keep-alive connection
// (idleTimeout) are closed without an answer. The header deadline runs from
// the accept for a connection's first request and from the first byte for
// later ones.
//
// Shutdown: stops accepting, closes idle connections and answers new
// requests 503, lets running requests finish within shutdownLimit (10 s)
// and returns at once when none runs. When the limit passes it requests the
// stop of every running handler's Request::stop (handlers blocked on it
// return and answer 503), gives them stopGrace to write that answer, then
// closes what is left. The serving task ends once every I/O and handler
// thread has been joined.
//
// Time: the shutdown limit and grace and the worker pool's idle time-out are
// measured and waited for on the options' clock. Real time: the socket
// deadlines (header, body, write, idle), which are Asio's own steady timers
// inside the Beast stream and cannot take another clock, and the
// blocked-handler check, which watches real threads held by handlers.
//
// The shutdown operation may be called from any thread, more than once
// (later calls only log). StartServerWithOptions binds before it returns and
// fails when it cannot; StartServer logs such a failure ("http server
// stopped unexpectedly") and returns a shutdown operation that does nothing,
// for servers the program can do without.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "libs/async/http.h"
#include "libs/async/worker_pool.h"
#include "libs/base/clock.h"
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
  std::chrono::milliseconds stopGrace{1'000};
  int ioThreads = 1;    // I/O threads started with the server
  int maxThreads = 32;  // I/O threads at most, counting those held by handlers
  std::chrono::milliseconds blockedHandlerCheck{5};
  // Selects the requests that run on the worker pool; none: every request
  // runs on the I/O threads. Called on an I/O thread; must not block.
  std::function<bool(const Request&)> blocking;
  WorkerPoolOptions blockingPool;
  // Fills the answer to a request refused because the pool is full; the
  // server sets the status 503 and Retry-After. None: a plain-text answer.
  std::function<void(const Request&, Response&)> busyResponse;
  std::chrono::seconds retryAfter{1};
  // Called from the serving task once the socket listens, with the bound
  // port (useful with port 0).
  std::function<void(int port)> onListening;
  // See "Time" above; RealClock() when null. The worker pool takes it too
  // unless blockingPool has a clock of its own.
  base::Clock* clock = nullptr;
};

using ShutdownFunc = std::function<void()>;

// Listens on "host:port" (empty host: all interfaces) and serves `handler`
// in a task of `scope` until the returned shutdown operation runs. The
// scope's stop does not end serving (the caller shuts the server down in
// its own order, before stopping the scope); its Wait joins the serving
// task once the shutdown operation has run.
ShutdownFunc StartServer(base::StopScope& scope, std::string_view host, int port, Handler handler,
                         std::size_t maxBodyBytes = kDefaultMaxBodyBytes);
base::Result<ShutdownFunc> StartServerWithOptions(base::StopScope& scope, std::string_view host,
                                                  int port, Handler handler, ServerOptions options);

}  // namespace async
