// RouteGroup: a set of routes with shared middlewares that a service builds
// and registers on a Router in one step (Router::RegisterGroup), after
// Validate.
//
// Not thread-safe: build it in one thread, then hand it over.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libs/async/http.h"
#include "libs/base/error.h"

namespace kx_health {

// Every validation error of a route group wraps this ("route group validation
// error").
extern const base::Error ErrRouteGroupValidation;

struct handlerRoute {
  std::string name;                           // empty: the name key "pattern-method" serves as name
  async::Handler handler;                     // the handler object; used when present
  async::Handler handlerFunc;                 // used when `handler` is absent
  std::vector<async::Middleware> middleware;  // applied after the group's
};

class RouteGroup {
 public:
  // Appends group middlewares (applied in order, after the name middleware).
  RouteGroup& WithMiddleware(std::vector<async::Middleware> middleware);
  RouteGroup& WithMiddleware(async::Middleware middleware) {
    return WithMiddleware(std::vector<async::Middleware>{std::move(middleware)});
  }
  // Stores a route by handler function (replacing an earlier one for the same
  // pattern and method); does nothing when `handlerFunc` is empty.
  RouteGroup& WithHandlerFunc(std::string pattern, std::string method, std::string name,
                              async::Handler handlerFunc,
                              std::vector<async::Middleware> middleware = {});
  // Stores a route by handler object, as given (Validate refuses an empty one).
  RouteGroup& WithHandler(std::string pattern, std::string method, std::string name,
                          async::Handler handler, std::vector<async::Middleware> middleware = {});

  // First failure wins: "route group validation error: no routes supplied",
  // "... : no handler or handlerFunc for route[<pattern> - <method>]".
  base::Status Validate() const;

  const std::map<std::string, std::map<std::string, handlerRoute>>& handlerRoutes() const {
    return handlerRoutes_;
  }
  const std::vector<async::Middleware>& middleware() const { return middleware_; }

 private:
  std::map<std::string, std::map<std::string, handlerRoute>> handlerRoutes_;
  std::vector<async::Middleware> middleware_;
};

inline RouteGroup NewRouteGroup() { return RouteGroup(); }

// Validate of a possibly missing group: "route group validation error: nil
// object" for null.
base::Status Validate(const RouteGroup* group);

}  // namespace kx_health
