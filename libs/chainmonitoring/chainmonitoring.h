// The process-wide chain-monitoring store and its find-or-create operations.
//
// Gauge/Rate file new metrics under the spooler's check name (GetService:
// the configured service, or "{{.Service}}" before the spooler is
// configured; the spooler writes the configured name in its place). Callers
// keep the returned metric and record through it; null means the names break
// the rule (already logged) and nothing is to be recorded.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "libs/chainmonitoring/metrics.h"
#include "libs/chainmonitoring/metrics_rate.h"
#include "libs/chainmonitoring/store.h"

namespace chainmonitoring {

// The one store of the process, empty at start, alive until the process ends.
Store& storeInstance();

std::shared_ptr<GaugeMetric> Gauge(const std::string& title, const std::string& subtitle);
std::shared_ptr<RateMetric> Rate(const std::string& title, const std::string& subtitle);
std::shared_ptr<GaugeMetric> GaugeWithCheck(const std::string& check, const std::string& title,
                                            const std::string& subtitle);
std::shared_ptr<RateMetric> RateWithCheck(const std::string& check, const std::string& title,
                                          const std::string& subtitle);

}  // namespace chainmonitoring
