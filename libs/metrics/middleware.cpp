/*
 * Wraps an HTTP handler so that each request is recorded once the handler returns, under names
 * looked up by exact request target. The lookup tables are built once, then shared read-only by
 * the wrapped handlers, so concurrent requests need no lock.
 */
#include "libs/metrics/middleware.h"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "libs/metrics/record.h"

namespace metrics {

async::Middleware RecordStatsMiddleware(std::map<std::string, std::string> knownEndpoints,
                                        std::map<std::string, std::string> endpointSources,
                                        std::string defaultSource) {
  using Table = std::unordered_map<std::string, std::string>;
  // Shared ownership keeps the tables alive as long as a handler exists, and copying a handler
  // copies no table.
  auto known = std::make_shared<const Table>(knownEndpoints.begin(), knownEndpoints.end());
  auto sources = std::make_shared<const Table>(endpointSources.begin(), endpointSources.end());
  auto fallback = std::make_shared<const std::string>(std::move(defaultSource));
  return [known, sources, fallback](async::Handler next) -> async::Handler {
    return [known, sources, fallback, next = std::move(next)](async::Request& request,
                                                              async::Response& response) {
      auto start = std::chrono::steady_clock::now();
      // The target as received: path plus any query.
      auto path = known->find(request.target);
      auto source = sources->find(request.target);
      next(request, response);
      // Runs after `next` because the status is final only then; if `next` throws, nothing is
      // recorded.
      RecordHTTPMetrics(
          path != known->end() ? std::string_view(path->second) : "unknown", request.method,
          source != sources->end() ? std::string_view(source->second) : std::string_view(*fallback),
          std::to_string(response.status), start);
    };
  };
}

}  // namespace metrics
