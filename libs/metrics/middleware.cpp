#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "libs/metrics/metrics.h"

namespace metrics {

async::Middleware Facade::RecordStatsMiddleware(std::map<std::string, std::string> knownEndpoints,
                                                std::map<std::string, std::string> endpointSources,
                                                std::string defaultSource) {
  using Table = std::unordered_map<std::string, std::string>;
  auto known = std::make_shared<const Table>(knownEndpoints.begin(), knownEndpoints.end());
  auto sources = std::make_shared<const Table>(endpointSources.begin(), endpointSources.end());
  auto fallback = std::make_shared<const std::string>(std::move(defaultSource));
  return [this, known, sources, fallback](async::Handler next) -> async::Handler {
    return [this, known, sources, fallback, next = std::move(next)](async::Request& request,
                                                                    async::Response& response) {
      auto start = std::chrono::steady_clock::now();
      // The target as received: path plus any query.
      auto path = known->find(request.target);
      auto source = sources->find(request.target);
      next(request, response);
      recordHTTPMetrics(
          path != known->end() ? std::string_view(path->second) : "unknown", request.method,
          source != sources->end() ? std::string_view(source->second) : std::string_view(*fallback),
          std::to_string(response.status), start);
    };
  };
}

async::Middleware RecordStatsMiddleware(std::map<std::string, std::string> knownEndpoints,
                                        std::map<std::string, std::string> endpointSources,
                                        std::string defaultSource) {
  return metricsInstance().RecordStatsMiddleware(
      std::move(knownEndpoints), std::move(endpointSources), std::move(defaultSource));
}

}  // namespace metrics
