// The health endpoint handlers: liveness, readiness and the information page.
//
// Stateless apart from the service name; safe to call concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/async/http.h"

namespace kx_health {

// A field of the information page after the fixed ones, computed for each
// request by its provider (which must be thread-safe).
using InfoProvider = std::function<nlohmann::ordered_json()>;
using InfoFields = std::vector<std::pair<std::string, InfoProvider>>;

class handler {
 public:
  explicit handler(std::string serviceName, std::shared_ptr<const InfoFields> extra = nullptr)
      : serviceName_(std::move(serviceName)), extra_(std::move(extra)) {}

  // 200, JSON {"service_name":...,"readiness_conditions":{...}} and then the
  // extra fields in the order they were added.
  void getInfo(async::Request& request, async::Response& response) const;
  // 200, empty body.
  void getLive(async::Request& request, async::Response& response) const;
  // 200 when every condition in the request is ready, else 500; empty body.
  void getReady(async::Request& request, async::Response& response) const;

 private:
  std::string serviceName_;
  std::shared_ptr<const InfoFields> extra_;
};

}  // namespace kx_health
