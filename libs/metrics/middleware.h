// RecordStatsMiddleware: the HTTP middleware that records every request of
// the routes it wraps (record.h: RecordHTTPMetrics), apart from record.h so
// that recording components need no HTTP types.
//
// Thread-safe: the middleware and its handlers run on any server thread.
#pragma once

#include <map>
#include <string>

#include "libs/async/http.h"

namespace metrics {

// Counts every request under the metric path that `knownEndpoints` gives
// for its target (path plus query) or "unknown", the source from
// `endpointSources` or `defaultSource`, the method and the final status,
// and observes its duration.
async::Middleware RecordStatsMiddleware(std::map<std::string, std::string> knownEndpoints,
                                        std::map<std::string, std::string> endpointSources,
                                        std::string defaultSource);

}  // namespace metrics
