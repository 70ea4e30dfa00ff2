// Chain-monitoring metrics: the interfaces, the common record and gauges.
//
// A metric has an identity fixed at creation (type, title, subtitle) and a
// value that turns into one agent line once it has been recorded:
//   "multi,gauge FromRS_RCU,trainmode_x 1.0"   (title and subtitle)
//   "rate Title 5"                             (title only)
// Titles and subtitles follow the name rule of util.h; the subtitle may be
// empty. A metric is created through Store::Gauge/Rate (store.h) or the
// process-wide Gauge/Rate (chainmonitoring.h) and shared by reference.
// Thread-safe: every operation takes the metric's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/chainmonitoring/formatter.h"
#include "libs/chainmonitoring/metrics_units.h"

namespace chainmonitoring {

class Identifiable {
 public:
  virtual ~Identifiable() = default;
  // The title, followed by the subtitle when it is not empty.
  virtual std::vector<std::string> GetIdentifier() const = 0;
  virtual MetricType GetMetricType() const = 0;
  // The title, or "title,subtitle" when the subtitle is not empty.
  virtual std::string GetTitle() const = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  // The agent lines of the metric: none until a value is recorded.
  virtual std::vector<std::string> MarshalLines() const = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Increment() = 0;
  virtual void IncrementBy(int64_t n) = 0;
};

template <typename V>
class Metric : public Identifiable, public Marshaler {
 public:
  virtual V GetValue() const = 0;
  virtual void SetValue(V value) = 0;
};

// The record every metric shares; V is double (gauges) or uint64_t (rates).
template <typename V>
class GenericMetric : public Metric<V> {
 public:
  GenericMetric(MetricType type, std::string title, std::string subtitle);

  std::vector<std::string> GetIdentifier() const override;
  MetricType GetMetricType() const override { return metricType_; }
  std::string GetTitle() const override;
  bool IsMulti() const { return !subtitle_.empty(); }
  std::vector<std::string> MarshalLines() const override;

  V GetValue() const override;
  void SetValue(V value) override;

  // Line options; metrics made by the store have none. 0 / kNone / null
  // means unset.
  V GetThreshold() const;
  void SetThreshold(V threshold);
  void SetUnit(Unit unit);
  void SetRate(UnitRate rate);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);

 protected:
  // The first field of the line: "multi,rate:kB/m", "gauge:ms", "rate".
  std::string getTypeUnit(Unit unit, UnitRate rate) const;

  mutable base::Mutex lock_;
  V value_ GUARDED_BY(lock_){};
  bool valueSet_ GUARDED_BY(lock_) = false;
  V threshold_ GUARDED_BY(lock_){};
  Unit unit_ GUARDED_BY(lock_) = Unit::kNone;
  UnitRate rate_ GUARDED_BY(lock_) = UnitRate::kNone;
  std::shared_ptr<const Formatter> formatter_ GUARDED_BY(lock_);

 private:
  const std::string title_;
  const std::string subtitle_;
  const MetricType metricType_;
};

extern template class GenericMetric<double>;
extern template class GenericMetric<uint64_t>;

// A metric of real values under any type.
class SimpleMetric : public GenericMetric<double> {
 public:
  using GenericMetric<double>::GenericMetric;
};

// A real metric of type gauge: SetValue records the current value.
class GaugeMetric : public SimpleMetric {
 public:
  GaugeMetric(std::string title, std::string subtitle)
      : SimpleMetric(MetricType::kGauge, std::move(title), std::move(subtitle)) {}
};

// Checks the name rule for a new metric: the error "invalid title, contains
// spaces or special characters: title '<title>', subtitle '<subtitle>'".
base::Status validateNames(const std::string& title, const std::string& subtitle);

// A new gauge without value, unit, threshold or formatter.
base::Result<std::shared_ptr<GaugeMetric>> NewGauge(std::string title, std::string subtitle);

}  // namespace chainmonitoring
