// Router: an HTTP router (Mux) with the health endpoints already on it —
// liveness, readiness and an information page — plus the service's named
// readiness conditions and named route groups.
//
// Every Mux operation is available on the Router unchanged. Route groups
// registered with RegisterGroup run: name middleware → group middlewares →
// route middlewares → handler; the name middleware stores the route's name
// as the request-scoped value kRouteNameKey.
//
// Thread-safety: NewRouter*, RegisterGroup and NewReadinessCondition must all
// finish before the server starts serving (no lock on the route table and the
// maps); ServeHTTP is then safe from any number of threads, and conditions
// may be flipped at any time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "libs/async/http.h"
#include "libs/base/error.h"
#include "libs/kx_health/condition.h"
#include "libs/kx_health/handler.h"
#include "libs/kx_health/mux.h"
#include "libs/kx_health/route_group.h"

namespace kx_health {

struct HealthEndpointsConfig {
  std::string InfoPath;
  std::string LivenessPath;
  std::string ReadinessPath;
};

class Router : public Mux {
 public:
  explicit Router(std::string serviceName);

  // Validates and registers `group` in an inline group of its own.
  base::Status RegisterGroup(const RouteGroup& group);
  // Creates a condition (not ready) under `name`, replacing any of that name.
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name);
  // Adds the field `name` to the information page, after the fixed ones and
  // those added before it.
  void AddInfoField(std::string name, InfoProvider provider);
  // Stores this router's conditions as the request-scoped value
  // kReadinessConditionsKey and passes the request on.
  async::Middleware ReadinessMiddleware();

  const ReadinessConditions& readinessConditions() const { return readinessConditions_; }
  const std::map<std::string, std::string>& routeNames() const { return routeNames_; }
  const std::string& serviceName() const { return serviceName_; }
  std::shared_ptr<const InfoFields> infoFields() const { return infoFields_; }

 private:
  async::Middleware nameMiddleware();

  std::string serviceName_;
  std::map<std::string, std::string> routeNames_;
  ReadinessConditions readinessConditions_;
  std::shared_ptr<InfoFields> infoFields_ = std::make_shared<InfoFields>();
};

// A router with the health paths "infoz", "livez" and "readyz".
base::Result<std::shared_ptr<Router>> NewRouter(std::string serviceName);
// On failure: "failed to setup health routes: <cause>", keeping the cause.
base::Result<std::shared_ptr<Router>> NewRouterWithConfig(std::string serviceName,
                                                          const HealthEndpointsConfig& config);

// The key of a route in routeNames(): "<pattern>-<method>". For tests only.
std::string TEST_RouteNameKey(std::string_view pattern, std::string_view method);

}  // namespace kx_health
