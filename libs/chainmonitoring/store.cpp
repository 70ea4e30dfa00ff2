/*
 * Finds or creates metrics under a check name and hands them out as shared pointers, so callers
 * record through them without coming back to the store. Gauge() and Rate() share one template that
 * searches and inserts under a single hold of the lock; the visiting methods walk the same lists
 * under that lock. Metrics and statistics live in two maps, each with a lock of its own.
 */
#include "libs/chainmonitoring/store.h"

#include <algorithm>
#include <optional>

#include "libs/logging/logging.h"

namespace chainmonitoring {
namespace {

// A metric without a subtitle has an identifier of one part, so ("T", "") matches {"T"} but not
// {"T", "s"}. The type counts too: a gauge and a rate may share their names.
bool sameIdentity(const Identifiable& metric, MetricType type, const std::string& title,
                  const std::string& subtitle) {
  if (metric.GetMetricType() != type) return false;
  auto id = metric.GetIdentifier();
  if (subtitle.empty()) return id.size() == 1 && id[0] == title;
  return id.size() == 2 && id[0] == title && id[1] == subtitle;
}

template <typename M>
base::Result<std::shared_ptr<M>> newMetricOf(const std::string& title, const std::string& subtitle);
template <>
base::Result<std::shared_ptr<GaugeMetric>> newMetricOf<GaugeMetric>(const std::string& title,
                                                                    const std::string& subtitle) {
  return NewGauge(title, subtitle);
}
template <>
base::Result<std::shared_ptr<RateMetric>> newMetricOf<RateMetric>(const std::string& title,
                                                                  const std::string& subtitle) {
  return NewRate(title, subtitle);
}

}  // namespace

// Search and insertion stay under one lock, so two threads asking for the same new metric get the
// same object. The search uses find(), so names that are refused leave no empty list behind for
// the check.
template <typename M>
std::shared_ptr<M> Store::findOrCreate(MetricType type, const std::string& check,
                                       const std::string& title, const std::string& subtitle) {
  std::shared_ptr<M> created;
  std::optional<base::Error> failure;
  {
    base::MutexLock l(metricsLock_);
    if (auto list = metrics_.find(check); list != metrics_.end()) {
      for (const auto& metric : list->second) {
        if (sameIdentity(*metric, type, title, subtitle)) {
          // Yields null when the stored object is not an M, although its type and names match.
          return std::dynamic_pointer_cast<M>(metric);
        }
      }
    }
    auto made = newMetricOf<M>(title, subtitle);
    if (made) {
      created = *made;
      addVariable(check, created);
    } else {
      failure = made.error();
    }
  }
  // Logged after the store is unlocked.
  bool isGauge = type == MetricType::kGauge;
  if (failure) {
    if (isGauge) {
      logging::WithError(*failure).Error("Cannot add Chain monitoring gauge metric");
    } else {
      logging::WithError(*failure).Error("Cannot add Chain Monitoring rate metric");
    }
    return nullptr;
  }
  logging::Debug("Added Chain Monitoring {} metric {}", isGauge ? "gauge" : "rate",
                 created->GetTitle());
  return created;
}

std::shared_ptr<GaugeMetric> Store::Gauge(const std::string& check, const std::string& title,
                                          const std::string& subtitle) {
  return findOrCreate<GaugeMetric>(MetricType::kGauge, check, title, subtitle);
}

std::shared_ptr<RateMetric> Store::Rate(const std::string& check, const std::string& title,
                                        const std::string& subtitle) {
  return findOrCreate<RateMetric>(MetricType::kRate, check, title, subtitle);
}

void Store::addVariable(const std::string& check, std::shared_ptr<Identifiable> metric) {
  auto& list = metrics_[check];
  list.push_back(std::move(metric));
  // The sort is stable, so metrics with equal titles keep their order of creation.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->GetTitle() < b->GetTitle(); });
}

base::Status Store::forEach(const Lists& lists, const Visitor& visit) {
  std::vector<base::Error> errors;
  for (const auto& [check, list] : lists) {
    for (const auto& metric : list) {
      // An error does not end the walk; the remaining metrics are still visited.
      if (auto ok = visit(check, *metric); !ok) errors.push_back(ok.error());
    }
  }
  if (errors.empty()) return {};
  return base::Fail(base::Join(std::move(errors)));
}

base::Status Store::ForEachMetric(const Visitor& visit) const {
  base::MutexLock l(metricsLock_);
  return forEach(metrics_, visit);
}

base::Status Store::ForEachStat(const Visitor& visit) const {
  base::MutexLock l(statsLock_);
  return forEach(stats_, visit);
}

// Holds both locks, so no visitor sees one map emptied and the other not yet. Metrics still held
// by callers live on, but are no longer visited.
void Store::Reset() {
  base::MutexLock ml(metricsLock_);
  base::MutexLock sl(statsLock_);
  metrics_ = {};
  stats_ = {};
}

}  // namespace chainmonitoring
