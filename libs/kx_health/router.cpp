/*
 * Builds a router whose health pages are ordinary routes, added through the same RegisterGroup
 * that a service uses for its own. Registration fills the route table and routeNames_; at request
 * time the name middleware looks the route up there, and the readiness middleware hands on the
 * conditions. Both middlewares hold plain pointers into the Router, so it must outlive every
 * handler built from them and must not be moved.
 */
#include "libs/kx_health/router.h"

#include "libs/kx_health/handler.h"

namespace kx_health {
namespace {

// Used both when a name is stored and when it is looked up; the two must build the same key or
// requests fall back to the key as their name.
std::string getNameKey(std::string_view pattern, std::string_view method) {
  std::string key(pattern);
  key += '-';
  key += method;
  return key;
}

// "infoz" becomes "/infoz", "/health/live" stays as it is, and an empty path becomes "/".
std::string preparePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

std::string TEST_RouteNameKey(std::string_view pattern, std::string_view method) {
  return getNameKey(pattern, method);
}

Router::Router(std::string serviceName) : serviceName_(std::move(serviceName)) {}

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  auto condition = std::make_shared<ReadinessCondition>(name);
  // Whoever holds a replaced condition can still set it, but this router no longer looks at it.
  readinessConditions_.conditions[name] = condition;
  return condition;
}

async::Middleware Router::ReadinessMiddleware() {
  // A pointer and not a copy: conditions created after the middleware was built must be seen by
  // later requests.
  const ReadinessConditions* conditions = &readinessConditions_;
  return [conditions](async::Handler next) -> async::Handler {
    return
        [conditions, next = std::move(next)](async::Request& request, async::Response& response) {
          request.SetValue(kReadinessConditionsKey, conditions);
          next(request, response);
        };
  };
}

async::Middleware Router::nameMiddleware() {
  // The map is still without this group's names when the middleware is built, so it has to be read
  // through a pointer on each request.
  const auto* names = &routeNames_;
  return [names](async::Handler next) -> async::Handler {
    return [names, next = std::move(next)](async::Request& request, async::Response& response) {
      if (request.HasRoute()) {
        std::string key = getNameKey(request.RoutePattern(), request.method);
        auto it = names->find(key);
        request.SetValue(kRouteNameKey, it != names->end() ? it->second : key);
      }
      next(request, response);
    };
  };
}

base::Status Router::RegisterGroup(const RouteGroup& group) {
  // The whole group is checked before the first route is added, so a bad one leaves the router
  // unchanged.
  if (auto valid = group.Validate(); !valid) return valid;
  Routes routes = Group();
  // Must come before the group's middlewares, which may read the route name.
  routes.Use(nameMiddleware());
  for (const auto& m : group.middleware()) routes.Use(m);
  for (const auto& [pattern, methods] : group.handlerRoutes()) {
    for (const auto& [method, route] : methods) {
      // Each route starts again from the group's scope; otherwise the middlewares of one route
      // would also run for the next.
      Routes scope = routes;
      for (const auto& m : route.middleware) scope = scope.With(m);
      scope.Handle(method, pattern, route.handler ? route.handler : route.handlerFunc);
      const std::string key = getNameKey(pattern, method);
      routeNames_[key] = route.name.empty() ? key : route.name;
    }
  }
  return {};
}

void Router::AddInfoField(std::string name, InfoProvider provider) {
  infoFields_->emplace_back(std::move(name), std::move(provider));
}

base::Result<std::shared_ptr<Router>> NewRouter(std::string serviceName) {
  return NewRouterWithConfig(std::move(serviceName),
                             HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

base::Result<std::shared_ptr<Router>> NewRouterWithConfig(std::string serviceName,
                                                          const HealthEndpointsConfig& config) {
  auto router = std::make_shared<Router>(serviceName);
  // The endpoints share the router's field list, so a field added later with AddInfoField still
  // appears on the page.
  auto endpoints = std::make_shared<const handler>(std::move(serviceName), router->infoFields());
  RouteGroup group = NewRouteGroup();
  group.WithMiddleware(router->ReadinessMiddleware());
  // Each bound function holds the shared pointer, which keeps the endpoints alive as long as their
  // routes.
  auto bind = [endpoints](void (handler::*op)(async::Request&, async::Response&) const) {
    return [endpoints, op](async::Request& request, async::Response& response) {
      ((*endpoints).*op)(request, response);
    };
  };
  // The path gets its slash, while the name stays as configured. Paths that become equal overwrite
  // each other in the group: with InfoPath "x" and LivenessPath "/x", only liveness is left.
  group.WithHandlerFunc(preparePath(config.InfoPath), "GET", config.InfoPath,
                        bind(&handler::getInfo));
  group.WithHandlerFunc(preparePath(config.LivenessPath), "GET", config.LivenessPath,
                        bind(&handler::getLive));
  group.WithHandlerFunc(preparePath(config.ReadinessPath), "GET", config.ReadinessPath,
                        bind(&handler::getReady));
  if (auto registered = router->RegisterGroup(group); !registered) {
    return base::Fail(base::Errorf(registered.error(), "failed to setup health routes: {}",
                                   registered.error().Text()));
  }
  return router;
}

}  // namespace kx_health
