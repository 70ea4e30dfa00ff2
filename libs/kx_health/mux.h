// Mux: the HTTP router underneath the health Router.
//
// Routes by method and pattern. A pattern begins with "/" and is split into
// "/"-separated segments; a segment "{name}" matches exactly one non-empty
// path segment and captures it, any other segment matches itself. Each path
// segment is percent-decoded once before matching; a decoded segment that
// contains "/" never matches a placeholder. Literal segments win over
// placeholders at the first segment where two patterns differ. A path that
// cannot be decoded is answered 400, a path no pattern matches 404, a path
// whose pattern has no route for the method 405 (with an "Allow" header).
// The method "*" (MethodAny) registers a route for every method.
//
// Middlewares: Use() on the Mux adds router-wide middlewares that run before
// routing. Routes scopes (Group(), With()) are inline groups: they share the
// Mux's route table, inherit their parent's middleware chain, accept more,
// and wrap each route they register, so their middlewares run after the
// route matched and see Request::RoutePattern().
//
// Thread-safety: all registration must finish before the first ServeHTTP;
// afterwards ServeHTTP may run concurrently from any number of threads.
// The Mux must outlive every Routes scope made from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/async/http.h"

namespace kx_health {

inline constexpr std::string_view MethodAny = "*";

class Mux;

// An inline group of a Mux: a middleware chain over the Mux's route table.
class Routes {
 public:
  // Adds middlewares to this scope's chain (routes registered later see them).
  Routes& Use(async::Middleware middleware);
  // A copy of this scope with `middleware` appended (the per-route "with").
  Routes With(async::Middleware middleware) const;
  // A child inline group that starts with this scope's chain.
  Routes Group() const { return *this; }
  // Registers `handler` for `method` and `pattern`, wrapped in this scope's
  // chain. A later registration of the same method and pattern replaces it.
  void Handle(std::string_view method, std::string_view pattern, async::Handler handler);
  void HandleFunc(std::string_view method, std::string_view pattern, async::Handler handler) {
    Handle(method, pattern, std::move(handler));
  }

 private:
  friend class Mux;
  explicit Routes(Mux* mux) : mux_(mux) {}
  Mux* mux_;
  std::vector<async::Middleware> chain_;
};

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Router-wide middleware, run for every request before routing.
  void Use(async::Middleware middleware);
  // An inline group (empty chain of its own).
  Routes Group() { return Routes(this); }
  Routes With(async::Middleware middleware) { return Routes(this).With(std::move(middleware)); }
  void Handle(std::string_view method, std::string_view pattern, async::Handler handler) {
    Routes(this).Handle(method, pattern, std::move(handler));
  }
  void HandleFunc(std::string_view method, std::string_view pattern, async::Handler handler) {
    Handle(method, pattern, std::move(handler));
  }
  // Replaces the 404 / 405 answers.
  void NotFound(async::Handler handler);
  void MethodNotAllowed(async::Handler handler);

  // Dispatches one request.
  void ServeHTTP(async::Request& request, async::Response& response) const;
  // This Mux as a handler (the Mux must outlive it).
  async::Handler AsHandler() const;

 private:
  friend class Routes;
  struct Table;
  void addRoute(std::string_view method, std::string_view pattern, async::Handler handler);
  void route(async::Request& request, async::Response& response) const;

  std::unique_ptr<Table> table_;
  std::vector<async::Middleware> middlewares_;
  async::Handler entry_;  // middlewares_ around route(); rebuilt by Use()
};

}  // namespace kx_health
