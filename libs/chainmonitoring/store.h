// Store: the chain-monitoring metrics of every monitoring check.
//
// Metrics are filed per check name and kept in ascending byte order of their
// title field ("A_x" before "B_a"), whatever the order of creation. Gauge()
// and Rate() find the metric of a check by type, title and subtitle or create
// it; callers keep the returned metric and record through it. Metrics are
// never removed while the program runs (Reset is for a fresh store).
// Thread-safe. Lock order: metricsLock, then a metric's own lock; visitors of
// ForEachMetric/ForEachStat run under the map's lock and must not call back
// into the store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/chainmonitoring/metrics.h"
#include "libs/chainmonitoring/metrics_rate.h"

namespace chainmonitoring {

class Store {
 public:
  using Visitor = std::function<base::Status(const std::string& check, const Identifiable& metric)>;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The gauge (rate) of `check` with this title and subtitle, created on
  // first use. Null when the names break the name rule (logged at error
  // level) or when the identity is taken by a metric of another class.
  std::shared_ptr<GaugeMetric> Gauge(const std::string& check, const std::string& title,
                                     const std::string& subtitle);
  std::shared_ptr<RateMetric> Rate(const std::string& check, const std::string& title,
                                   const std::string& subtitle);

  // Calls `visit` for every metric (statistics record) of every check, in
  // list order within a check; returns every error of `visit` joined, or
  // success.
  base::Status ForEachMetric(const Visitor& visit) const EXCLUDES(metricsLock_);
  base::Status ForEachStat(const Visitor& visit) const EXCLUDES(statsLock_);

  // Empties both maps.
  void Reset() EXCLUDES(metricsLock_, statsLock_);

 private:
  using Lists = std::unordered_map<std::string, std::vector<std::shared_ptr<Identifiable>>>;

  template <typename M>
  std::shared_ptr<M> findOrCreate(MetricType type, const std::string& check,
                                  const std::string& title, const std::string& subtitle);
  // Appends `metric` to the list of `check` and re-sorts it.
  void addVariable(const std::string& check, std::shared_ptr<Identifiable> metric)
      REQUIRES(metricsLock_);
  static base::Status forEach(const Lists& lists, const Visitor& visit);

  mutable base::Mutex metricsLock_;
  Lists metrics_ GUARDED_BY(metricsLock_);
  mutable base::Mutex statsLock_;
  Lists stats_ GUARDED_BY(statsLock_);
};

}  // namespace chainmonitoring
