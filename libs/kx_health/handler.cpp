/*
 * Answers the health endpoints from the readiness conditions that the request carries. The
 * information page is built as one complete JSON text before the response is written, while the
 * live and ready answers set just a status.
 */
#include "libs/kx_health/handler.h"

#include <nlohmann/json.hpp>

#include "libs/kx_health/condition.h"

namespace kx_health {

void handler::getInfo(async::Request& request, async::Response& response) const {
  const ReadinessConditions conditions = GetReadinessConditionsFromCtx(request);
  std::string body;
  try {
    nlohmann::ordered_json info;
    info["service_name"] = serviceName_;
    // An explicit object makes an empty set print as {}; a default json value would print as null.
    nlohmann::ordered_json states = nlohmann::ordered_json::object();
    for (const auto& [name, ready] : conditions.getState()) states[name] = ready;
    info["readiness_conditions"] = std::move(states);
    if (extra_) {
      // A name already present has its value replaced, and a std::exception from a provider ends
      // in the 500 below.
      for (const auto& [name, provider] : *extra_) info[name] = provider();
    }
    body = info.dump();
  } catch (const std::exception&) {
    // Text that is not valid UTF-8 cannot be encoded.
    response.Write(async::StatusInternalServerError);
    return;
  }
  response.Write(async::StatusOK, std::move(body), "application/json");
}

void handler::getLive(async::Request&, async::Response& response) const {
  response.status = async::StatusOK;
}

void handler::getReady(async::Request& request, async::Response& response) const {
  const ReadinessConditions conditions = GetReadinessConditionsFromCtx(request);
  response.status = conditions.AllReady() ? async::StatusOK : async::StatusInternalServerError;
}

}  // namespace kx_health
