/*
 * Collects routes by pattern and then method, together with the middlewares they share, and checks
 * the result before it is used. The With... methods return the group itself so that calls can be
 * chained, and therefore report no error. A missing handler shows up only when Validate walks the
 * table, which Router::RegisterGroup does before it adds a route.
 */
#include "libs/kx_health/route_group.h"

namespace kx_health {

const base::Error ErrRouteGroupValidation = base::Error::New("route group validation error");

RouteGroup& RouteGroup::WithMiddleware(std::vector<async::Middleware> middleware) {
  for (auto& m : middleware) middleware_.push_back(std::move(m));
  return *this;
}

RouteGroup& RouteGroup::WithHandlerFunc(std::string pattern, std::string method, std::string name,
                                        async::Handler handlerFunc,
                                        std::vector<async::Middleware> middleware) {
  // Returns before operator[] can create an entry, so a group built only from empty functions
  // still counts as having no routes.
  if (!handlerFunc) return *this;
  handlerRoutes_[std::move(pattern)][std::move(method)] =
      handlerRoute{std::move(name), nullptr, std::move(handlerFunc), std::move(middleware)};
  return *this;
}

RouteGroup& RouteGroup::WithHandler(std::string pattern, std::string method, std::string name,
                                    async::Handler handler,
                                    std::vector<async::Middleware> middleware) {
  handlerRoutes_[std::move(pattern)][std::move(method)] =
      handlerRoute{std::move(name), std::move(handler), nullptr, std::move(middleware)};
  return *this;
}

base::Status RouteGroup::Validate() const {
  if (handlerRoutes_.empty()) {
    return base::Fail(base::Errorf(ErrRouteGroupValidation, "{}: no routes supplied",
                                   ErrRouteGroupValidation.Text()));
  }
  // Both maps are sorted, so the failure reported does not depend on the order of the With...
  // calls: a broken "/a" is named before a broken "/b".
  for (const auto& [pattern, methods] : handlerRoutes_) {
    for (const auto& [method, route] : methods) {
      if (!route.handler && !route.handlerFunc) {
        return base::Fail(base::Errorf(ErrRouteGroupValidation,
                                       "{}: no handler or handlerFunc for route[{} - {}]",
                                       ErrRouteGroupValidation.Text(), pattern, method));
      }
    }
  }
  return {};
}

base::Status Validate(const RouteGroup* group) {
  // Tested here because calling the member Validate through a null pointer would be undefined.
  if (group == nullptr) {
    return base::Fail(
        base::Errorf(ErrRouteGroupValidation, "{}: nil object", ErrRouteGroupValidation.Text()));
  }
  return group->Validate();
}

}  // namespace kx_health
