// The health endpoint handlers: liveness, readiness and the information page.
//
// Stateless apart from the service name; safe to call concurrently.
#pragma once

#include <string>

#include "libs/async/http.h"

namespace kx_health {

class handler {
 public:
  explicit handler(std::string serviceName) : serviceName_(std::move(serviceName)) {}

  // 200, JSON {"service_name":...,"readiness_conditions":{...}}.
  void getInfo(async::Request& request, async::Response& response) const;
  // 200, empty body.
  void getLive(async::Request& request, async::Response& response) const;
  // 200 when every condition in the request is ready, else 500; empty body.
  void getReady(async::Request& request, async::Response& response) const;

 private:
  std::string serviceName_;
};

}  // namespace kx_health
